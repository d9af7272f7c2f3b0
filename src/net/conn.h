// The stream connection interface: what the Modbus transporter and the dongle connection work
// over. Deadlines are absolute points on the steady clock; the zero time point (Deadline{})
// clears a deadline. Once a deadline has passed, pending and later calls fail with an error of
// the time-out kind until the deadline is moved.
//
// Like POSIX read/write, Read and Write report a byte count beside an error: a Read may return
// some bytes together with an error; end of stream is ErrEndOfStream() with count 0.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace inverter::net {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;  // Deadline{} means none

struct [[nodiscard]] IoResult {
  std::size_t n = 0;
  Error err;
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads up to out.size() bytes; blocks until at least one arrives, the stream ends, an error
  // occurs or the read deadline passes. A zero-size read returns {0, no error}.
  virtual IoResult Read(std::span<std::uint8_t> out) = 0;
  // Writes all of in unless an error or the write deadline stops it.
  virtual IoResult Write(std::span<const std::uint8_t> in) = 0;
  // Closes the connection; a second Close returns an error. Calls after Close fail.
  virtual Error Close() = 0;
  // "host:port" ("[::1]:502" for IPv6).
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual Error SetDeadline(Deadline t) = 0;
  virtual Error SetReadDeadline(Deadline t) = 0;
  virtual Error SetWriteDeadline(Deadline t) = 0;
};

// Reads exactly out.size() bytes, repeating reads until they have all arrived. The stream ending
// before the first byte gives ErrEndOfStream(), after some but not all bytes ErrUnexpectedEnd();
// any other error is returned as it comes. Returns the count read so far beside the error.
IoResult ReadFull(Conn& conn, std::span<std::uint8_t> out);

}  // namespace inverter::net
