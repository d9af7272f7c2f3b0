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

// `from` + `span`, saturating at the ends of the clock: a span too large to add (a time-out of
// "for ever" from the command line) gives the farthest point, which is no bound in practice,
// rather than a point that has wrapped into the past and fails at once.
constexpr Clock::time_point SaturatingAdd(Clock::time_point from, Clock::duration span) {
  if (span > Clock::duration::zero() && from > Clock::time_point::max() - span) {
    return Clock::time_point::max();
  }
  if (span < Clock::duration::zero() && from < Clock::time_point::min() - span) {
    return Clock::time_point::min();
  }
  return from + span;
}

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
  // Takes bytes that have already arrived, without waiting and whatever the read deadline:
  // {0, no error} when none are waiting; end of stream and failures as for Read. For dropping
  // what is left of a message that was rejected. The default, for a connection that cannot
  // tell what has arrived, takes nothing.
  virtual IoResult ReadNoWait(std::span<std::uint8_t> out);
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
