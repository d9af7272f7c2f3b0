// The dongle connection's frame reader and writer under bytes from a hostile or broken dongle.
//
// Input: byte 0 picks the mode (bit 0: framed under a fixed key, else pass-through; bit 1: the
// last bytes arrive together with end of stream; bits 2-7: the largest piece one TCP read
// returns, 0 for any), byte 1 is the length n of a script, the next n bytes are the script, and
// the rest is what the dongle sends. The script's operations are piecewise reads of chosen
// sizes, writes of chosen lengths, injected read and write failures, a close, and whole
// exchanges as the Modbus transporter runs them; once it is used up, exchanges run until the
// dongle's bytes are.
//
// Besides the sanitizers, every call is checked against a model of the framing: a Read that
// reaches the network consumes exactly one frame (header plus whole payload) or fails, hands
// out the deciphered message with the id of the message written last, and a Read served from
// the buffer never touches the network; every frame written deciphers to "hh", the message and
// FF padding.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "dongle/aes_cipher.h"
#include "dongle/sungrow_conn.h"
#include "fuzz_conn.h"

namespace inverter::fuzz {
namespace {

using dongle::AesCipher;
using dongle::sungrowConn;

constexpr std::array<std::uint8_t, 16> kKey = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                               0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
constexpr std::size_t kBlock = 16;
constexpr int kMaxSteps = 256;

std::unique_ptr<AesCipher> NewCipher() {
  auto c = AesCipher::New(kKey);
  FUZZ_CHECK(c.ok());
  return std::move(c).value();
}

class Harness {
 public:
  Harness(std::span<const std::uint8_t> dongleBytes, bool framed)
      : tcp_(std::make_shared<FuzzConn>(dongleBytes)),
        framed_(framed),
        conn_(framed ? std::make_unique<sungrowConn>(tcp_, NewCipher()) : std::make_unique<sungrowConn>(tcp_)),
        peer_(NewCipher()) {
    FUZZ_CHECK(conn_->Framed() == framed);
  }

  FuzzConn& tcp() { return *tcp_; }

  // A message of `len` bytes whose transaction id the dongle's reply must come back with.
  void Write(std::size_t len, std::uint8_t salt) {
    std::vector<std::uint8_t> msg(len);
    for (std::size_t i = 0; i < len; ++i) msg[i] = static_cast<std::uint8_t>(i * 31 + salt);
    if (len >= 2) {
      ++writes_;
      msg[0] = static_cast<std::uint8_t>(writes_ >> 8);
      msg[1] = static_cast<std::uint8_t>(writes_ ^ salt);
    }
    const std::size_t before = tcp_->Writes().size();
    const bool tcpFails = tcp_->Closed() || static_cast<bool>(tcp_->failNextWrite);
    net::IoResult r = conn_->Write(msg);

    if (!framed_) {
      FUZZ_CHECK(tcp_->Writes().size() == before + 1 && tcp_->Writes().back() == msg);
      FUZZ_CHECK(static_cast<bool>(r.err) == tcpFails);
      FUZZ_CHECK(r.n == (tcpFails ? 0 : len));
      return;
    }
    if (len < sungrowConn::kMinMessage || len > sungrowConn::kMaxMessage) {
      // Refused: there is no id to replace, or the length does not fit the header.
      FUZZ_CHECK(r.err && r.n == 0 && tcp_->Writes().size() == before);
      return;
    }
    txid_ = static_cast<std::uint16_t>(msg[0] << 8 | msg[1]);
    fifo_.clear();
    taken_ = 0;

    FUZZ_CHECK(tcp_->Writes().size() == before + 1);
    const std::vector<std::uint8_t>& frame = tcp_->Writes().back();
    const std::size_t pad = len % kBlock == 0 ? 0 : kBlock - len % kBlock;
    FUZZ_CHECK(frame.size() == 4 + len + pad);
    FUZZ_CHECK(frame[0] == 0x01 && frame[1] == 0x00 && frame[2] == len && frame[3] == pad);
    std::vector<std::uint8_t> plain(frame.begin() + 4, frame.end());
    FUZZ_CHECK(!peer_->Decrypt(plain));
    FUZZ_CHECK(plain[0] == 0x68 && plain[1] == 0x68);
    FUZZ_CHECK(std::equal(msg.begin() + 2, msg.end(), plain.begin() + 2));
    FUZZ_CHECK(std::all_of(plain.begin() + static_cast<std::ptrdiff_t>(len), plain.end(),
                           [](std::uint8_t b) { return b == 0xFF; }));
    FUZZ_CHECK(static_cast<bool>(r.err) == tcpFails);
    if (!tcpFails) FUZZ_CHECK(r.n == len);
    FUZZ_CHECK(r.n <= len);
  }

  net::IoResult Read(std::span<std::uint8_t> out) {
    const std::size_t before = tcp_->Pos();
    net::IoResult r = conn_->Read(out);
    const std::size_t after = tcp_->Pos();
    FUZZ_CHECK(r.n <= out.size());
    std::span<const std::uint8_t> got = tcp_->Between(before, after);

    if (!framed_) {
      FUZZ_CHECK(r.n == got.size() && std::equal(got.begin(), got.end(), out.begin()));
      return r;
    }

    if (const std::size_t unread = fifo_.size() - taken_; unread > 0) {
      // Served from what is left of the last frame: the network is not touched.
      FUZZ_CHECK(after == before && !r.err);
      FUZZ_CHECK(r.n == std::min(out.size(), unread));
      FUZZ_CHECK(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(r.n),
                            fifo_.begin() + static_cast<std::ptrdiff_t>(taken_)));
      taken_ += r.n;
      return r;
    }

    if (r.err) {
      FUZZ_CHECK(r.n == 0);
      if (got.size() >= 4) {
        const std::size_t len = got[2], pad = got[3], total = len + pad;
        if (total % kBlock != 0 || total == 0) {
          // The header is refused before any payload is read.
          FUZZ_CHECK(got.size() == 4);
        } else if (got.size() == 4 + total) {
          // A whole frame and still an error: only an empty message gives one.
          FUZZ_CHECK(len == 0 && !out.empty() && r.err.IsEndOfStream());
        } else {
          FUZZ_CHECK(got.size() < 4 + total);
        }
      }
      return r;
    }

    // One whole frame came off the network.
    FUZZ_CHECK(got.size() >= 4);
    const std::size_t len = got[2], pad = got[3], total = len + pad;
    FUZZ_CHECK(total % kBlock == 0 && total > 0 && got.size() == 4 + total);
    std::vector<std::uint8_t> payload(got.begin() + 4, got.end());
    FUZZ_CHECK(!peer_->Decrypt(payload));
    payload[0] = static_cast<std::uint8_t>(txid_ >> 8);
    payload[1] = static_cast<std::uint8_t>(txid_);
    fifo_.assign(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(len));
    if (len == 0) FUZZ_CHECK(out.empty());
    FUZZ_CHECK(r.n == std::min(out.size(), len));
    FUZZ_CHECK(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(r.n), fifo_.begin()));
    taken_ = r.n;
    return r;
  }

  // Read-exactly through the checked Read, as the transporter's reads do.
  bool ReadFull(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
      net::IoResult r = Read(out.subspan(got));
      got += r.n;
      if (r.err) return got == out.size();
      FUZZ_CHECK(r.n > 0);  // a reader that gets nothing and no error would spin for ever
    }
    return true;
  }

  // One request and its reply, the way the Modbus transporter reads it: 7 bytes of header,
  // then the length field's worth less the unit id.
  void Exchange(std::uint8_t salt) {
    Write(12, salt);
    std::array<std::uint8_t, 260> reply{};
    if (!ReadFull(std::span(reply).first(7))) return;
    const auto length = static_cast<std::size_t>(reply[4] << 8 | reply[5]);
    if (length == 0 || length > 254) return;
    (void)ReadFull(std::span(reply).subspan(7, length - 1));
  }

  void Close() {
    const bool wasClosed = tcp_->Closed();
    Error e = conn_->Close();
    FUZZ_CHECK(static_cast<bool>(e) == wasClosed && tcp_->Closed());
  }

  bool Drained() const { return tcp_->Remaining() == 0 && taken_ == fifo_.size(); }

 private:
  std::shared_ptr<FuzzConn> tcp_;
  const bool framed_;
  std::unique_ptr<sungrowConn> conn_;
  std::unique_ptr<AesCipher> peer_;  // the dongle's half of the cipher
  unsigned writes_ = 0;

  // The model: the deciphered message of the last frame, how much of it has been handed out,
  // and the id that the next frame's message must carry.
  std::vector<std::uint8_t> fifo_;
  std::size_t taken_ = 0;
  std::uint16_t txid_ = 0;
};

}  // namespace
}  // namespace inverter::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace inverter::fuzz;
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::size_t scriptLen = std::min<std::size_t>(data[1], size - 2);
  std::span<const std::uint8_t> script(data + 2, scriptLen);
  std::span<const std::uint8_t> dongle(data + 2 + scriptLen, size - 2 - scriptLen);

  Harness h(dongle, (mode & 1) != 0);
  h.tcp().eofWithLast = (mode & 2) != 0;
  h.tcp().chunk = mode >> 2;

  std::array<std::uint8_t, 512> buf{};
  int steps = 0;
  for (std::size_t i = 0; i < script.size() && steps < kMaxSteps; ++i, ++steps) {
    const std::uint8_t op = script[i] & 7, k = script[i] >> 3;
    switch (op) {
      case 0: {
        std::size_t len = i + 1 < script.size() ? script[++i] : 12;
        if (k == 31) len += 256;  // too long for the header's length byte
        h.Write(len, k);
        break;
      }
      case 1:
        (void)h.Read(std::span(buf).first(k));
        break;
      case 2:
        (void)h.Read(std::span(buf).first(k * 16u));
        break;
      case 3:
        h.tcp().chunk = k;
        break;
      case 4:
        h.tcp().failNextRead = k & 1 ? TimeoutError() : ResetError();
        break;
      case 5:
        h.tcp().failNextWrite = k & 1 ? TimeoutError() : ResetError();
        break;
      case 6:
        h.Close();
        break;
      case 7:
        h.Exchange(k);
        break;
    }
  }
  while (!h.Drained() && !h.tcp().Closed() && steps++ < kMaxSteps) h.Exchange(0);
  return 0;
}
