#include "memory_conn.h"

#include <algorithm>

namespace inverter::bench {

net::IoResult MemoryConn::Read(std::span<std::uint8_t> out) {
  if (replay_.empty()) return {0, ErrEndOfStream()};
  // At most up to the end of the sequence, as a socket hands out what has arrived.
  std::size_t n = std::min(out.size(), replay_.size() - pos_);
  std::copy_n(replay_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
  pos_ = (pos_ + n) % replay_.size();
  return {n, Error()};
}

net::IoResult MemoryConn::Write(std::span<const std::uint8_t> in) {
  written_ += in.size();
  return {in.size(), Error()};
}

}  // namespace inverter::bench
