#include "dongle/sungrow_conn.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace inverter::dongle {

void byteFifo::Append(std::span<const std::uint8_t> bytes) {
  if (pos_ == buf_.size()) Reset();  // start over at the front rather than grow without end
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::size_t byteFifo::Take(std::span<std::uint8_t> out) {
  std::size_t n = std::min(out.size(), Unread());
  std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
  pos_ += n;
  return n;
}

sungrowConn::sungrowConn(std::shared_ptr<net::Conn> c) : conn(std::move(c)) {}

sungrowConn::sungrowConn(std::shared_ptr<net::Conn> c, std::unique_ptr<AesCipher> b)
    : conn(std::move(c)), block(std::move(b)), fifo(std::in_place) {
  assert(block != nullptr);
}

net::IoResult sungrowConn::Read(std::span<std::uint8_t> out) {
  if (!block) return conn->Read(out);
  return ReadFramed(out);
}

net::IoResult sungrowConn::ReadNoWait(std::span<std::uint8_t> out) {
  if (!block) return conn->ReadNoWait(out);
  WriteLock lock(mu);
  return {fifo->Take(out), Error()};
}

net::IoResult sungrowConn::Write(std::span<const std::uint8_t> in) {
  if (!block) return conn->Write(in);
  return WriteFramed(in);
}

net::IoResult sungrowConn::ReadFramed(std::span<std::uint8_t> out) {
  {
    // The emptiness test is made under the lock too: a Write may be emptying the buffer.
    WriteLock lock(mu);
    if (fifo->Unread() > 0) return {fifo->Take(out), Error()};
  }

  // Header and payload are read without the lock, so that a Write is never held up by a
  // dongle that is slow to answer.
  std::uint8_t header[4];
  if (net::IoResult r = net::ReadFull(*conn, header); r.err) return {0, r.err};
  const std::size_t msg_len = header[2];
  const std::size_t pad_len = header[3];
  const std::size_t payload_len = msg_len + pad_len;
  const std::size_t bs = block->BlockSize();
  if (payload_len % bs != 0) {
    return {0, Errorf("pktlen + padlen = {} + {} = {}, want divisible by {}", msg_len, pad_len, payload_len, bs)};
  }
  if (payload_len == 0) {
    // No room for the transaction id that is put back below.
    return {0, Errorf("pktlen + padlen = 0 + 0 = 0, want at least {}", bs)};
  }

  std::vector<std::uint8_t> payload(payload_len);
  if (net::IoResult r = net::ReadFull(*conn, payload); r.err) return {0, r.err};
  if (Error e = block->Decrypt(payload); e) return {0, e};

  WriteLock lock(mu);
  payload[0] = static_cast<std::uint8_t>(txid >> 8);
  payload[1] = static_cast<std::uint8_t>(txid & 0xff);
  fifo->Append(std::span<const std::uint8_t>(payload).first(msg_len));
  if (fifo->Unread() > 0) return {fifo->Take(out), Error()};
  fifo->Reset();
  if (out.empty()) return {0, Error()};
  return {0, ErrEndOfStream()};
}

net::IoResult sungrowConn::WriteFramed(std::span<const std::uint8_t> in) {
  const std::size_t msg_len = in.size();
  if (msg_len < kMinMessage || msg_len > kMaxMessage) {
    return {0, Errorf("cannot frame a message of {} bytes, want {} to {}", msg_len, kMinMessage, kMaxMessage)};
  }

  WriteLock lock(mu);
  txid = static_cast<std::uint16_t>(in[0] << 8 | in[1]);
  fifo->Reset();  // whatever is left of an earlier reply belongs to no one now

  const std::size_t bs = block->BlockSize();
  const std::size_t pad_len = msg_len % bs == 0 ? 0 : bs - msg_len % bs;
  std::vector<std::uint8_t> frame(4 + msg_len + pad_len);
  frame[0] = 0x01;
  frame[1] = 0x00;
  frame[2] = static_cast<std::uint8_t>(msg_len);
  frame[3] = static_cast<std::uint8_t>(pad_len);
  frame[4] = 0x68;  // "hh" stands where the transaction id was
  frame[5] = 0x68;
  std::copy(in.begin() + 2, in.end(), frame.begin() + 6);
  std::fill(frame.begin() + 4 + static_cast<std::ptrdiff_t>(msg_len), frame.end(), 0xFF);
  if (Error e = block->Encrypt(std::span(frame).subspan(4)); e) return {0, e};

  net::IoResult r = conn->Write(frame);
  const std::size_t sent = r.n > 4 ? std::min(r.n - 4, msg_len) : 0;
  return {sent, r.err};
}

}  // namespace inverter::dongle
