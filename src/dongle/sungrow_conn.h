// sungrowConn: the stream connection to the inverter's network dongle, over the TCP connection
// that the key exchange was run on.
//
// Framed mode (made with a cipher): every Write sends one message as one frame, a clear 4-byte
// header (01 00, the message length L, the padding count P) and the AES-ECB enciphered payload
// of L + P bytes. The payload carries "hh" (68 68) in place of the message's transaction id and
// is padded with FF bytes to whole blocks. Read takes one frame from the network only when no
// reply bytes are left over, deciphers it, puts back the transaction id of the message written
// last, whatever id the dongle sent, and hands the message out in as many pieces as the reader
// asks for: the Modbus transporter reads a 7-byte header and then the rest.
//
// Pass-through mode (made without a cipher): Read and Write are the TCP connection's own.
// Close, the addresses and the deadlines are always passed straight through.
//
// Thread-safety: one reader and one writer at a time. Write excludes the id restoring and
// buffer work of Read; a Write that comes while a reply is half taken drops the rest of that
// reply. Two Reads (ReadNoWait included) must not run at once: they would split frames between
// them.
//
// Errors: failures of the TCP connection come back unchanged. Write refuses a message shorter
// than 2 bytes (no transaction id) or longer than 255 (the header's length byte) and sends
// nothing. Read fails with "pktlen + padlen = L + P = S, want divisible by 16" when the lengths
// of a received header do not add up to whole blocks (the payload stays unread), with
// "pktlen + padlen = 0 + 0 = 0, want at least 16" for an empty payload, and with end of stream
// for a frame whose message is empty. After any failed Read the stream is out of step with the
// frames; the connection is meant to be given up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/rwlock.h"
#include "dongle/aes_cipher.h"
#include "net/conn.h"

namespace inverter::dongle {

// A byte queue with a read position whose storage is kept when it is emptied, so that a steady
// exchange of requests and replies reuses the same memory. Not thread-safe.
class byteFifo {
 public:
  void Append(std::span<const std::uint8_t> bytes);
  // Copies min(out.size(), Unread()) bytes out and consumes them.
  std::size_t Take(std::span<std::uint8_t> out);
  // Drops every unread byte.
  void Reset() {
    buf_.clear();
    pos_ = 0;
  }
  std::size_t Unread() const { return buf_.size() - pos_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

class sungrowConn final : public net::Conn {
 public:
  // The largest and smallest message that fits a frame.
  static constexpr std::size_t kMaxMessage = 255;
  static constexpr std::size_t kMinMessage = 2;

  // Pass-through mode.
  explicit sungrowConn(std::shared_ptr<net::Conn> conn);
  // Framed mode; `block` must not be null.
  sungrowConn(std::shared_ptr<net::Conn> conn, std::unique_ptr<AesCipher> block);

  net::IoResult Read(std::span<std::uint8_t> out) override;
  // Pass-through: the TCP connection's own. Framed: what is left of the last reply; nothing is
  // taken from the network, where a frame cut short would put the stream out of step.
  net::IoResult ReadNoWait(std::span<std::uint8_t> out) override;
  // Returns the message length on success. After a failed write the count is the number of
  // message bytes that went out inside the frame, at most the message length.
  net::IoResult Write(std::span<const std::uint8_t> in) override;
  Error Close() override { return conn->Close(); }
  std::string LocalAddr() const override { return conn->LocalAddr(); }
  std::string RemoteAddr() const override { return conn->RemoteAddr(); }
  Error SetDeadline(net::Deadline t) override { return conn->SetDeadline(t); }
  Error SetReadDeadline(net::Deadline t) override { return conn->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return conn->SetWriteDeadline(t); }

  // True when the dongle handed out a key and traffic is framed and enciphered.
  bool Framed() const { return block != nullptr; }

 private:
  net::IoResult ReadFramed(std::span<std::uint8_t> out) EXCLUDES(mu);
  net::IoResult WriteFramed(std::span<const std::uint8_t> in) EXCLUDES(mu);

  const std::shared_ptr<net::Conn> conn;
  const std::unique_ptr<AesCipher> block;  // null in pass-through mode
  // Held for writing by both sides, around the buffer and the id restoring in Read and around
  // the id and the buffer's reset in Write; never over network I/O in Read. Read changes the
  // buffer (it takes bytes and appends a frame), which a shared hold would allow a second
  // reader to do at the same time; with one reader at a time the exclusive hold costs nothing.
  RWMutex mu;
  // Deciphered reply bytes not yet taken; present exactly in framed mode.
  std::optional<byteFifo> fifo GUARDED_BY(mu);
  // Transaction id of the message written last, big-endian on the wire.
  std::uint16_t txid GUARDED_BY(mu) = 0;
};

}  // namespace inverter::dongle
