// A scripted stream connection for unit tests: reads are served from a script of chunks and
// errors, writes are recorded. Deadlines are recorded, and a read with nothing left in the
// script behaves as a silent peer: it waits until the read deadline passes (then a time-out
// error) or, with no deadline, returns end of stream so that a test can never hang.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "net/conn.h"

namespace inverter::testsupport {

using ByteVector = std::vector<std::uint8_t>;

// Parses "00 01 ff" or "0001ff" into bytes; aborts the test on bad input.
ByteVector Hex(std::string_view hex);
// Formats bytes as "00 01 ff".
std::string ToHex(std::span<const std::uint8_t> bytes);

class FakeConn : public net::Conn {
 public:
  FakeConn() = default;

  // Script: each Read takes from the front chunk at most what it asks for.
  void AddRead(ByteVector chunk);
  void AddReadError(Error err);
  void FailWrites(Error err);

  net::IoResult Read(std::span<std::uint8_t> out) override;
  // Takes from the script as Read does, but an empty script gives nothing at once.
  net::IoResult ReadNoWait(std::span<std::uint8_t> out) override;
  net::IoResult Write(std::span<const std::uint8_t> in) override;
  Error Close() override;
  std::string LocalAddr() const override { return "127.0.0.1:40000"; }
  std::string RemoteAddr() const override { return remote_; }
  Error SetDeadline(net::Deadline t) override;
  Error SetReadDeadline(net::Deadline t) override;
  Error SetWriteDeadline(net::Deadline t) override;

  void SetRemoteAddr(std::string a) { remote_ = std::move(a); }
  // Everything written, concatenated, and each Write call separately.
  ByteVector Written() const;
  std::vector<ByteVector> Writes() const;
  int CloseCount() const;
  int ReadCalls() const;  // Read and ReadNoWait
  net::Deadline ReadDeadline() const;
  net::Deadline WriteDeadline() const;

 private:
  net::IoResult TakeLocked(std::span<std::uint8_t> out);  // from a non-empty script

  struct Step {
    ByteVector data;
    Error err;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> script_;
  std::vector<ByteVector> writes_;
  Error write_err_;
  int closes_ = 0;
  int read_calls_ = 0;
  net::Deadline read_deadline_{};
  net::Deadline write_deadline_{};
  std::string remote_ = "127.0.0.1:502";
};

// The time-out error a real connection gives, for scripts.
Error TimeoutError();

}  // namespace inverter::testsupport
