// SharedBytes: an immutable view of bytes that keeps the buffer it points into alive.
//
// A reply travels up from the transporter through the packager to the client operation without
// being copied: the response ADU, the PDU decoded from it and an operation's result are all
// views of the one receive buffer of that exchange, and any of them keeps it alive after later
// exchanges. Copying a SharedBytes copies the handle, not the bytes.
//
// Thread-safety: the bytes never change after construction, so a SharedBytes may be read from any
// number of threads; copying one handle from several threads at once is as safe as copying a
// std::shared_ptr.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace inverter::modbus {

class SharedBytes {
 public:
  SharedBytes() = default;

  // Adopts a buffer of `size` bytes allocated as an array.
  SharedBytes(std::shared_ptr<const std::uint8_t[]> buffer, std::size_t size) : size_(size) {
    const std::uint8_t* start = buffer.get();
    data_ = std::shared_ptr<const std::uint8_t>(std::move(buffer), start);
  }

  // A fresh buffer of `size` bytes (contents indeterminate) and its view; the caller fills it
  // through the returned span before handing the view on.
  static SharedBytes Allocate(std::size_t size, std::span<std::uint8_t>& writable) {
    auto buf = std::make_shared_for_overwrite<std::uint8_t[]>(size);
    writable = std::span<std::uint8_t>(buf.get(), size);
    return SharedBytes(std::shared_ptr<const std::uint8_t[]>(std::move(buf)), size);
  }

  // A copy of `bytes` in a buffer of its own (for requests built by the caller and for tests).
  static SharedBytes Copy(std::span<const std::uint8_t> bytes) {
    std::span<std::uint8_t> out;
    SharedBytes b = Allocate(bytes.size(), out);
    if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    return b;
  }

  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t operator[](std::size_t i) const {
    assert(i < size_);
    return data_.get()[i];
  }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }

  std::span<const std::uint8_t> span() const { return {data(), size_}; }

  // The bytes from `offset` on, at most `count` of them, sharing this buffer. An offset past
  // the end gives an empty view.
  SharedBytes Sub(std::size_t offset, std::size_t count = static_cast<std::size_t>(-1)) const {
    if (offset > size_) offset = size_;
    if (count > size_ - offset) count = size_ - offset;
    SharedBytes b;
    b.data_ = std::shared_ptr<const std::uint8_t>(data_, data() + offset);
    b.size_ = count;
    return b;
  }

  // The big-endian 16-bit value at `offset`; the caller has checked the size.
  std::uint16_t Uint16At(std::size_t offset) const {
    assert(offset + 2 <= size_);
    return static_cast<std::uint16_t>(data()[offset] << 8 | data()[offset + 1]);
  }

  std::vector<std::uint8_t> ToVector() const { return {begin(), end()}; }

  // Same contents (not same buffer).
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
  }

 private:
  std::shared_ptr<const std::uint8_t> data_;  // aliases the owning buffer
  std::size_t size_ = 0;
};

}  // namespace inverter::modbus
