// An in-memory stream connection for the benchmarks: writes are counted and dropped, reads
// replay a fixed byte sequence round and round, so a reader never runs dry and no system call
// is timed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "net/conn.h"

namespace inverter::bench {

class MemoryConn final : public net::Conn {
 public:
  explicit MemoryConn(std::vector<std::uint8_t> replay = {}) : replay_(std::move(replay)) {}

  net::IoResult Read(std::span<std::uint8_t> out) override;
  net::IoResult Write(std::span<const std::uint8_t> in) override;
  Error Close() override { return Error(); }
  std::string LocalAddr() const override { return "127.0.0.1:40000"; }
  std::string RemoteAddr() const override { return "127.0.0.1:502"; }
  Error SetDeadline(net::Deadline) override { return Error(); }
  Error SetReadDeadline(net::Deadline) override { return Error(); }
  Error SetWriteDeadline(net::Deadline) override { return Error(); }

  std::size_t written() const { return written_; }

 private:
  std::vector<std::uint8_t> replay_;
  std::size_t pos_ = 0;
  std::size_t written_ = 0;
};

}  // namespace inverter::bench
