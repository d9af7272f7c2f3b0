/*
 * Plays a network peer in memory: a test queues chunks and errors, reads take them from the front,
 * and writes are kept as separate buffers. One mutex guards the script, the recorded writes, the
 * counters and the deadlines. Adding a step, closing or changing the read deadline wakes a blocked
 * reader, which then judges its situation afresh. Once closed, writes and reads into a non-empty
 * buffer fail even if steps are still queued.
 */
#include "support/fake_conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace inverter::testsupport {

ByteVector Hex(std::string_view hex) {
  ByteVector out;
  // -1 means that no high digit is pending, so white space may even split a pair: "0 1" gives the
  // single byte 0x01.
  int hi = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else {
      // Records a failure but does not end the test, so the caller goes on with the bytes parsed
      // before the bad digit.
      ADD_FAILURE() << "bad hex digit in " << hex;
      return out;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  if (hi >= 0) ADD_FAILURE() << "odd number of hex digits in " << hex;
  return out;
}

std::string ToHex(std::span<const std::uint8_t> bytes) {
  std::string s;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) s.push_back(' ');
    s += fmt::format("{:02x}", bytes[i]);
  }
  return s;
}

Error TimeoutError() { return Error::New("read tcp 127.0.0.1:40000->127.0.0.1:502: i/o timeout", ErrorKind::kTimeout); }

void FakeConn::AddRead(ByteVector chunk) {
  std::lock_guard lk(mu_);
  script_.push_back(Step{std::move(chunk), Error()});
  cv_.notify_all();
}

void FakeConn::AddReadError(Error err) {
  std::lock_guard lk(mu_);
  script_.push_back(Step{{}, std::move(err)});
  cv_.notify_all();
}

void FakeConn::FailWrites(Error err) {
  std::lock_guard lk(mu_);
  write_err_ = std::move(err);
}

net::IoResult FakeConn::Read(std::span<std::uint8_t> out) {
  std::unique_lock lk(mu_);
  ++read_calls_;
  if (out.empty()) return {};
  for (;;) {
    // The order of these checks decides the outcome: closed, then an expired deadline, then the
    // script. Queued data is therefore not delivered once the deadline has passed. A
    // default-constructed deadline means none.
    if (closes_ > 0) return {0, Error::New("use of closed network connection")};
    if (read_deadline_ != net::Deadline{} && net::Clock::now() >= read_deadline_) {
      return {0, TimeoutError()};
    }
    if (!script_.empty()) break;
    if (read_deadline_ == net::Deadline{}) return {0, ErrEndOfStream()};
    // Releases the mutex while waiting, so that AddRead, Close or a new deadline can get in; the
    // loop then repeats every check.
    cv_.wait_until(lk, read_deadline_);
  }
  return TakeLocked(out);
}

net::IoResult FakeConn::ReadNoWait(std::span<std::uint8_t> out) {
  std::lock_guard lk(mu_);
  ++read_calls_;
  if (closes_ > 0) return {0, Error::New("use of closed network connection")};
  // Deadlines play no part here, and an empty script is not end of stream.
  if (out.empty() || script_.empty()) return {};
  return TakeLocked(out);
}

net::IoResult FakeConn::TakeLocked(std::span<std::uint8_t> out) {
  Step& s = script_.front();
  // An error step is consumed when reported, so the next read goes on with the step after it.
  if (s.err) {
    Error e = s.err;
    script_.pop_front();
    return {0, e};
  }
  size_t n = std::min(out.size(), s.data.size());
  std::copy_n(s.data.begin(), n, out.begin());
  // A 10-byte chunk read into a 4-byte buffer gives 4 bytes and leaves 6 at the front. One read
  // never joins two chunks.
  s.data.erase(s.data.begin(), s.data.begin() + static_cast<long>(n));
  if (s.data.empty()) script_.pop_front();
  return {n, Error()};
}

net::IoResult FakeConn::Write(std::span<const std::uint8_t> in) {
  std::lock_guard lk(mu_);
  if (closes_ > 0) return {0, Error::New("use of closed network connection")};
  // The error stays set, so later writes fail as well, and a failed write is not recorded.
  if (write_err_) return {0, write_err_};
  writes_.emplace_back(in.begin(), in.end());
  return {in.size(), Error()};
}

Error FakeConn::Close() {
  std::lock_guard lk(mu_);
  ++closes_;
  cv_.notify_all();
  if (closes_ > 1) return Error::New("use of closed network connection");
  return Error();
}

Error FakeConn::SetDeadline(net::Deadline t) {
  std::lock_guard lk(mu_);
  read_deadline_ = write_deadline_ = t;
  cv_.notify_all();
  return Error();
}

Error FakeConn::SetReadDeadline(net::Deadline t) {
  std::lock_guard lk(mu_);
  read_deadline_ = t;
  cv_.notify_all();
  return Error();
}

Error FakeConn::SetWriteDeadline(net::Deadline t) {
  std::lock_guard lk(mu_);
  write_deadline_ = t;
  return Error();
}

ByteVector FakeConn::Written() const {
  std::lock_guard lk(mu_);
  ByteVector all;
  for (const auto& w : writes_) all.insert(all.end(), w.begin(), w.end());
  return all;
}

std::vector<ByteVector> FakeConn::Writes() const {
  std::lock_guard lk(mu_);
  return writes_;
}

int FakeConn::CloseCount() const {
  std::lock_guard lk(mu_);
  return closes_;
}

int FakeConn::ReadCalls() const {
  std::lock_guard lk(mu_);
  return read_calls_;
}

net::Deadline FakeConn::ReadDeadline() const {
  std::lock_guard lk(mu_);
  return read_deadline_;
}

net::Deadline FakeConn::WriteDeadline() const {
  std::lock_guard lk(mu_);
  return write_deadline_;
}

}  // namespace inverter::testsupport
