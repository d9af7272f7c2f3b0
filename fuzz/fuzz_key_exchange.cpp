// The key exchange on whatever the dongle answers, and the connection that the key makes.
//
// Input: byte 0 picks how the reply arrives (bits 0-4: the largest piece one TCP read returns,
// 0 for any; bit 5: the last bytes come with end of stream; bit 6: the first read fails with a
// time-out; bit 7: the request cannot be written), the rest is what the dongle sends: the key
// reply, then whatever follows it on the connection.
//
// Checked: the request is the fixed 12 bytes in one write; a reply is taken as exactly 25
// bytes, no more; a short reply gives end of stream or unexpected end of stream, and other
// failures come back unwrapped; material of all 00 or all FF gives no key, any other material
// XORed with the key mask is the key. The bytes after the reply then go through the framed or
// pass-through connection that the key selects, as a first exchange would read them.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "dongle/aes_cipher.h"
#include "dongle/key_exchange.h"
#include "dongle/key_mask.h"
#include "dongle/sungrow_conn.h"
#include "fuzz_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace inverter;
  using namespace inverter::fuzz;
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  std::span<const std::uint8_t> reply(data + 1, size - 1);

  auto tcp = std::make_shared<FuzzConn>(reply);
  tcp->chunk = mode & 0x1f;
  tcp->eofWithLast = (mode & 0x20) != 0;
  const bool readFails = (mode & 0x40) != 0;
  const bool writeFails = (mode & 0x80) != 0;
  if (readFails) tcp->failNextRead = TimeoutError();
  if (writeFails) tcp->failNextWrite = ResetError();

  Result<std::optional<dongle::AesKey>> key = dongle::getKey(*tcp);

  FUZZ_CHECK(tcp->Writes().size() == 1);
  FUZZ_CHECK(std::equal(tcp->Writes()[0].begin(), tcp->Writes()[0].end(), dongle::kKeyRequest.begin(),
                        dongle::kKeyRequest.end()));
  if (writeFails) {
    FUZZ_CHECK(!key.ok() && key.error() == ResetError() && tcp->Reads() == 0);
    return 0;
  }
  if (readFails) {
    FUZZ_CHECK(!key.ok() && key.error() == TimeoutError());
    return 0;
  }
  if (reply.size() < dongle::kKeyReplySize) {
    FUZZ_CHECK(!key.ok());
    FUZZ_CHECK(reply.empty() ? key.error().IsEndOfStream() : key.error().IsUnexpectedEnd());
    return 0;
  }
  FUZZ_CHECK(key.ok());
  FUZZ_CHECK(tcp->Pos() == dongle::kKeyReplySize);  // what follows stays in the stream

  std::span<const std::uint8_t> material = reply.subspan(9, 16);
  const bool none = std::all_of(material.begin(), material.end(), [](auto b) { return b == 0; }) ||
                    std::all_of(material.begin(), material.end(), [](auto b) { return b == 0xFF; });
  FUZZ_CHECK(key->has_value() != none);

  std::shared_ptr<dongle::sungrowConn> conn;
  if (key->has_value()) {
    for (std::size_t i = 0; i < 16; ++i) {
      FUZZ_CHECK((*key)->bytes[i] == (material[i] ^ dongle::kKeyMask[i]));
    }
    auto block = dongle::AesCipher::New((*key)->bytes);
    FUZZ_CHECK(block.ok());
    conn = std::make_shared<dongle::sungrowConn>(tcp, std::move(block).value());
  } else {
    conn = std::make_shared<dongle::sungrowConn>(tcp);
  }

  // A first request and its reply, read as the transporter reads them, until the stream ends.
  static constexpr std::array<std::uint8_t, 12> kRequest = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06,
                                                            0x01, 0x04, 0x13, 0x88, 0x00, 0x18};
  for (int i = 0; i < 16 && tcp->Remaining() > 0; ++i) {
    if (conn->Write(kRequest).err) break;
    std::array<std::uint8_t, 260> buf{};
    if (net::ReadFull(*conn, std::span(buf).first(7)).err) break;
    const auto length = static_cast<std::size_t>(buf[4] << 8 | buf[5]);
    if (length == 0 || length > 254) break;
    if (net::ReadFull(*conn, std::span(buf).subspan(7, length - 1)).err) break;
  }
  (void)conn->Close();
  return 0;
}
