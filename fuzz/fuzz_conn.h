// An in-memory stream connection for the fuzz targets: the peer's bytes are one buffer handed in
// by the fuzzer, served in chunks of a size the target chooses, and every write is recorded.
//
// Nothing blocks and nothing touches the network, so a target runs thousands of exchanges a
// second. The target may take bytes for its own decisions from the same cursor (Take), which
// lets one fuzz input interleave "what the caller asks" with "what the peer answers" without a
// fixed split that the mutator would have to respect.
//
// A read deadline that has already passed fails a Read with a time-out, as a socket does; the
// Modbus transporter relies on that to drain a bad reply without waiting. With readsIgnoreDeadline
// set, such a Read returns data instead, which is the other outcome a real socket can give when
// bytes are already buffered.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/conn.h"

namespace inverter::fuzz {

inline const Error& TimeoutError() {
  static const Error e = Error::New("i/o timeout", ErrorKind::kTimeout);
  return e;
}

inline const Error& ResetError() {
  static const Error e = Error::New("connection reset by peer");
  return e;
}

class FuzzConn final : public net::Conn {
 public:
  explicit FuzzConn(std::span<const std::uint8_t> stream) : stream_(stream) {}

  // How the peer's bytes arrive.
  std::size_t chunk = 0;             // at most this many bytes per Read; 0: as many as asked
  bool eofWithLast = false;          // the Read that takes the last bytes also reports EOF
  bool readsIgnoreDeadline = false;  // a passed read deadline does not fail a Read

  // One-shot failures, cleared when they have struck.
  Error failNextRead;
  Error failNextWrite;

  net::IoResult Read(std::span<std::uint8_t> out) override {
    ++reads_;
    if (closed_) return {0, ClosedError()};
    if (out.empty()) return {0, Error()};
    if (failNextRead) {
      Error e = failNextRead;
      failNextRead = Error();
      return {0, e};
    }
    if (!readsIgnoreDeadline && read_deadline_ != net::Deadline{} && read_deadline_ <= net::Clock::now()) {
      return {0, TimeoutError()};
    }
    if (pos_ == stream_.size()) return {0, ErrEndOfStream()};
    std::size_t n = std::min(out.size(), stream_.size() - pos_);
    if (chunk != 0) n = std::min(n, chunk);
    std::memcpy(out.data(), stream_.data() + pos_, n);
    pos_ += n;
    if (eofWithLast && pos_ == stream_.size()) return {n, ErrEndOfStream()};
    return {n, Error()};
  }

  // Every write call is recorded, failed ones included, so a target can check what was sent.
  net::IoResult Write(std::span<const std::uint8_t> in) override {
    writes_.emplace_back(in.begin(), in.end());
    if (closed_) return {0, ClosedError()};
    if (failNextWrite) {
      Error e = failNextWrite;
      failNextWrite = Error();
      return {0, e};
    }
    return {in.size(), Error()};
  }

  Error Close() override {
    if (closed_) return ClosedError();
    closed_ = true;
    return Error();
  }
  std::string LocalAddr() const override { return "127.0.0.1:40000"; }
  // A loopback address no handler may dial: the targets never close a handler and send again.
  std::string RemoteAddr() const override { return "127.0.0.1:9"; }
  Error SetDeadline(net::Deadline t) override {
    if (closed_) return ClosedError();
    read_deadline_ = write_deadline_ = t;
    return Error();
  }
  Error SetReadDeadline(net::Deadline t) override {
    if (closed_) return ClosedError();
    read_deadline_ = t;
    return Error();
  }
  Error SetWriteDeadline(net::Deadline t) override {
    if (closed_) return ClosedError();
    write_deadline_ = t;
    return Error();
  }

  // The target's own use of the input: up to n bytes from the cursor (fewer at the end).
  std::span<const std::uint8_t> Take(std::size_t n) {
    n = std::min(n, stream_.size() - pos_);
    auto out = stream_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // One byte from the cursor, or `def` when the input is used up.
  std::uint8_t TakeByte(std::uint8_t def = 0) {
    auto b = Take(1);
    return b.empty() ? def : b[0];
  }
  std::uint16_t TakeUint16() {
    auto b = Take(2);
    if (b.size() < 2) return b.empty() ? 0 : b[0];
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  }

  std::size_t Pos() const { return pos_; }
  std::size_t Remaining() const { return stream_.size() - pos_; }
  std::span<const std::uint8_t> Between(std::size_t from, std::size_t to) const {
    return stream_.subspan(from, to - from);
  }
  const std::vector<std::vector<std::uint8_t>>& Writes() const { return writes_; }
  bool Closed() const { return closed_; }
  int Reads() const { return reads_; }

 private:
  static const Error& ClosedError() {
    static const Error e = Error::New("use of closed network connection");
    return e;
  }

  std::span<const std::uint8_t> stream_;
  std::size_t pos_ = 0;
  std::vector<std::vector<std::uint8_t>> writes_;
  bool closed_ = false;
  int reads_ = 0;
  net::Deadline read_deadline_{};
  net::Deadline write_deadline_{};
};

// Aborts with a message when a property the target checks does not hold: libFuzzer records
// the input as a crash, like any sanitizer report.
[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::abort();
}

}  // namespace inverter::fuzz

#define FUZZ_CHECK(cond)                                            \
  do {                                                              \
    if (!(cond)) ::inverter::fuzz::Fail(__FILE__, __LINE__, #cond); \
  } while (0)
