/*
 * Drives the dialling functions against a dongle played on a loopback port, or against a fake
 * dialer where only the order of attempts matters. A dial connects, sends the key request, reads
 * the key reply and then yields a plain or a framed connection; the tests look at the error, the
 * step reached and the bytes the dongle side recorded. TestDongle shares those bytes between its
 * thread and the test under a mutex, and Finish belongs after the client's close, or it may wait
 * out the 5 s deadline.
 */
#include "dongle/dial.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "dongle/key_mask.h"
#include "net/listener.h"
#include "support/fake_conn.h"

namespace inverter::dongle {
namespace {

using namespace std::chrono_literals;
using testsupport::ByteVector;
using testsupport::FakeConn;
using testsupport::Hex;
using testsupport::ToHex;

// Twelve bytes, the size TestDongle reads first and the point where the tests split its record. It
// is compared as text with ToHex output, so the spacing and the lower case count.
const char kRequestHex[] = "68 68 00 00 00 06 f7 04 0a e7 00 08";

// A 25-byte key reply with the given 16 bytes of material.
ByteVector KeyReply(const ByteVector& material) {
  // Nine fixed bytes come first, then the material: 9 + 16 = 25.
  ByteVector reply = Hex("68 68 00 00 00 13 f7 04 10");
  reply.insert(reply.end(), material.begin(), material.end());
  return reply;
}

// Works on its own copy, so the caller's material stays as it was. The material must have at least
// 16 bytes, as the loop does not check.
ByteVector Masked(ByteVector material) {
  for (std::size_t i = 0; i < 16; ++i) material[i] ^= kKeyMask[i];
  return material;
}

// A dongle for one connection on a loopback port, played by a thread: it reads the key
// request, sends `reply` (nothing when empty), closes when `close_after_reply`, and otherwise
// records what follows until the other side closes. Every wait is bounded.
class TestDongle {
 public:
  // The listener is opened here and not in the thread, so the address is known and connections can
  // queue before the thread reaches Accept.
  explicit TestDongle(ByteVector reply, bool close_after_reply = false) {
    Result<std::unique_ptr<net::Listener>> ln = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln.ok()) << ln.error().message();
    listener_ = std::move(ln).value();
    addr_ = listener_->Addr();
    // The thread uses the members through this, so it has to be joined before they are destroyed;
    // the destructor sees to that through Finish.
    thread_ = std::thread([this, reply = std::move(reply), close_after_reply] {
      Result<std::shared_ptr<net::Conn>> accepted = listener_->Accept();
      if (!accepted.ok()) return;
      std::shared_ptr<net::Conn> conn = std::move(accepted).value();
      {
        // Published under the lock because the destructor may close the connection from the test's
        // thread while this one is blocked reading it.
        std::lock_guard lock(mu_);
        conn_ = conn;
      }
      (void)conn->SetDeadline(net::Clock::now() + 5s);
      ByteVector request(12);
      // A short request ends the thread with nothing recorded, so received_ is either empty or
      // starts with the full 12 bytes.
      if (net::ReadFull(*conn, request).err) return;
      Record(request);
      if (!reply.empty() && conn->Write(reply).err) return;
      if (close_after_reply) {
        (void)conn->Close();
        return;
      }
      std::uint8_t buf[512];
      for (;;) {
        net::IoResult r = conn->Read(buf);
        // Recorded before the error is looked at, so bytes that arrive together with an error are
        // kept.
        Record(ByteVector(buf, buf + r.n));
        if (r.err) {
          std::lock_guard lock(mu_);
          // True only for an orderly close by the other side; a timeout at the deadline or a reset
          // leaves it false.
          peer_closed_ = r.err.IsEndOfStream();
          return;
        }
      }
    });
  }
  ~TestDongle() {
    {
      // The lock is given up again before Finish, because the thread needs mu_ to get to its end
      // and joining it while holding the lock could deadlock.
      std::lock_guard lock(mu_);
      if (conn_) (void)conn_->Close();  // a failed test must not wait for the thread's bound
    }
    Finish();
  }

  const std::string& addr() const { return addr_; }
  // Waits for the thread to end (the other side closed, or 5 s passed) and returns all it got.
  ByteVector Finish() {
    // Makes a second call harmless: a test may call Finish itself, and the destructor calls it
    // again, when there is no thread left to join and only the record is returned.
    if (thread_.joinable()) {
      (void)listener_->Close();
      // The listener is closed first, as a thread whose connection never came would still sit in
      // Accept when joined.
      thread_.join();
      std::lock_guard lock(mu_);
      if (conn_) (void)conn_->Close();
    }
    std::lock_guard lock(mu_);
    return received_;
  }
  bool PeerClosed() {
    std::lock_guard lock(mu_);
    return peer_closed_;
  }

 private:
  void Record(const ByteVector& b) {
    std::lock_guard lock(mu_);
    received_.insert(received_.end(), b.begin(), b.end());
  }

  std::unique_ptr<net::Listener> listener_;
  std::string addr_;
  std::thread thread_;
  std::mutex mu_;
  std::shared_ptr<net::Conn> conn_;  // guarded by mu_
  ByteVector received_;              // guarded by mu_
  bool peer_closed_ = false;         // guarded by mu_
};

// A loopback address that refuses connections: a port that was just given up.
std::string RefusedAddr() {
  // Port 0 has the system pick a free port, so the address must be read before the listener is
  // closed.
  Result<std::unique_ptr<net::Listener>> ln = net::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(ln.ok());
  std::string addr = (*ln)->Addr();
  (void)(*ln)->Close();
  return addr;
}

// A logger whose lines are kept in a pipe, read back without their date prefix.
class LogCapture {
 public:
  LogCapture() {
    // Non-blocking, so that Lines can read until the pipe is empty. The write end stays open for
    // the logger, and a blocking read would hang there instead of returning.
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    logger_ = std::make_unique<Logger>(fds_[1]);
  }
  ~LogCapture() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  const Logger& logger() const { return *logger_; }
  std::vector<std::string> Lines() {
    char buf[4096];
    // The text is kept across calls, so Lines returns what was logged since construction and not
    // just what is new.
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) text_.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> lines;
    // Only text ended by a newline counts as a line; an unfinished tail stays in text_ for a later
    // call.
    for (std::size_t start = 0, nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = text_.substr(start, nl - start);
      // 20 characters; the subtraction drops the terminating zero that sizeof includes. A line
      // shorter than that is returned whole, since it cannot hold the prefix.
      constexpr std::size_t kPrefix = sizeof("2006/01/02 15:04:05 ") - 1;
      lines.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
    }
    return lines;
  }

 private:
  int fds_[2] = {-1, -1};
  std::unique_ptr<Logger> logger_;
  std::string text_;
};

// The mode is taken from the 16 bytes of material alone: uniform 00 or ff bytes give a plain
// connection, and one differing bit is enough for a framed one.
TEST(DialSungrow, ModeFollowsTheKeyMaterial) {
  struct Case {
    const char* name;
    ByteVector material;
    bool framed;
  };
  const Case cases[] = {
      {"zero", ByteVector(16, 0x00), false},
      {"ff", ByteVector(16, 0xff), false},
      {"15 zeros and a one", Hex("00000000000000000000000000000001"), true},
  };
  const ByteVector msg = Hex("00 01 00 00 00 06 01 04 13 88 00 18");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDongle dongle(KeyReply(c.material));
    Result<std::shared_ptr<sungrowConn>> conn = dialSungrow(dongle.addr(), 2s);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    EXPECT_EQ((*conn)->Framed(), c.framed);
    ASSERT_FALSE((*conn)->Write(msg).err);
    EXPECT_FALSE((*conn)->Close());
    // Comes after the client's Close, which is what ends the dongle's read loop, so the record is
    // complete.
    ByteVector got = dongle.Finish();
    // Guards the split below; with fewer than 12 bytes first(12) would be out of range.
    ASSERT_GE(got.size(), 12u);
    EXPECT_EQ(ToHex(std::span(got).first(12)), kRequestHex);
    ByteVector after(got.begin() + 12, got.end());
    if (!c.framed) {
      EXPECT_EQ(ToHex(after), ToHex(msg)) << "plain Modbus TCP after the exchange";
      continue;
    }
    // The dongle deciphers with material XOR mask: the key derivation is the agreed one.
    ASSERT_EQ(after.size(), 20u);
    // The 20 bytes are a 4-byte header sent in clear and one 16-byte cipher block.
    Result<std::unique_ptr<AesCipher>> peer = AesCipher::New(Masked(c.material));
    ASSERT_TRUE(peer.ok());
    ByteVector payload(after.begin() + 4, after.end());
    ASSERT_FALSE((*peer)->Decrypt(payload));
    // The 12-byte message is padded with four ff to fill the block, and its first two bytes 00 01
    // have been replaced by 68 68. The other ten bytes are unchanged.
    EXPECT_EQ(ToHex(payload), "68 68 00 00 00 06 01 04 13 88 00 18 ff ff ff ff");
  }
}

TEST(DialSungrow, Failures) {
  {
    SCOPED_TRACE("refused");
    // Starts at the value the case does not expect, so the check fails if the dial never sets it.
    // The other cases that pass a step do the same.
    DialStep step = DialStep::kKeyExchange;
    Result<std::shared_ptr<sungrowConn>> conn = dialSungrow(RefusedAddr(), 2s, {}, &step);
    ASSERT_FALSE(conn.ok());
    // rfind with position 0 can only match at the start, so this is a prefix test; the rest of the
    // text comes from the system.
    EXPECT_EQ(conn.error().message().rfind("dialing: ", 0), 0u) << conn.error().message();
    EXPECT_TRUE(conn.error().cause());
    EXPECT_EQ(step, DialStep::kConnect);
  }
  {
    SCOPED_TRACE("key reply ends after 20 bytes");
    ByteVector reply = KeyReply(ByteVector(16, 1));
    // Leaves the nine fixed bytes and 11 of the 16 key bytes, so the reply breaks off inside the
    // material.
    reply.resize(20);
    TestDongle dongle(reply, /*close_after_reply=*/true);
    DialStep step = DialStep::kConnect;
    Result<std::shared_ptr<sungrowConn>> conn = dialSungrow(dongle.addr(), 2s, {}, &step);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), "obtaining key: unexpected EOF");
    EXPECT_TRUE(conn.error().Is(ErrUnexpectedEnd()));
    EXPECT_EQ(step, DialStep::kKeyExchange);
  }
  {
    SCOPED_TRACE("silent dongle");
    TestDongle dongle(ByteVector{});
    const auto start = std::chrono::steady_clock::now();
    Result<std::shared_ptr<sungrowConn>> conn = dialSungrow(dongle.addr(), 200ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message().rfind("obtaining key: ", 0), 0u) << conn.error().message();
    EXPECT_TRUE(conn.error().IsTimeout());
    // Somewhat under the 200 ms bound, to leave room for timer slack; the upper limit is loose for
    // the sake of loaded machines.
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 3s);
    // Joins the thread first, so that the flag has its final value when it is read on the next
    // line.
    dongle.Finish();
    EXPECT_TRUE(dongle.PeerClosed()) << "a failed dial closes its connection";
  }
}

TEST(DialSungrow, BoundTooLargeToAddIsNoBound) {
  TestDongle dongle(KeyReply(ByteVector(16, 0)));
  // Adding this bound to the current time would overflow. A wrapped deadline would lie in the past
  // and make the dial time out at once, so success shows that it is treated as having no end.
  Result<std::shared_ptr<sungrowConn>> conn = dialSungrow(dongle.addr(), std::chrono::nanoseconds::max());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  (void)(*conn)->Close();
}

TEST(DialSungrow, ALimitCapsTheExchangeAndThePassedOneLeavesNoTime) {
  struct Case {
    const char* name;
    std::chrono::milliseconds limit_in;  // the limit, from the start of the dial
    std::chrono::milliseconds at_least;
  };
  // With a 10 s bound and a silent dongle, finishing in under 3 s can only be the work of the
  // limit. The second limit lies one second before the start, so there is no least duration to ask
  // for.
  const Case cases[] = {{"limit before the 10 s bound", 200ms, 150ms}, {"limit passed", -1s, 0ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDongle dongle(ByteVector{});  // never answers the key request
    const auto start = net::Clock::now();
    DialStep step = DialStep::kConnect;
    auto conn = dialSungrow(dongle.addr(), 10s, start + c.limit_in, &step);
    const auto took = net::Clock::now() - start;
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(conn.error().IsTimeout()) << conn.error().message();
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, 3s);
    // A passed limit may already cut the connect short on a loaded machine.
    if (c.limit_in > 0ms) {
      // Checked only for the future limit, where 200 ms is ample for a loopback connect and the
      // time runs out waiting for the key reply.
      EXPECT_EQ(step, DialStep::kKeyExchange) << conn.error().message();
    }
  }
}

TEST(DialSungrow, BoundEndsWithTheExchange) {
  TestDongle dongle(KeyReply(ByteVector(16, 0)));
  Result<std::shared_ptr<sungrowConn>> conn = dialSungrow(dongle.addr(), 100ms);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  // Sleeps past the 100 ms bound, so a deadline left on the connection would have expired and
  // would fail the write below.
  std::this_thread::sleep_for(250ms);
  net::IoResult w = (*conn)->Write(Hex("00 01 00 00 00 06 01 04 13 88 00 18"));
  EXPECT_FALSE(w.err) << "the exchange's deadline must not outlive it: " << w.err.message();
  (void)(*conn)->Close();
}

// A text with n commas gives n + 1 pieces, neither trimmed nor filtered. The empty text therefore
// gives one empty piece and not an empty list.
TEST(SplitAddrs, KeepsEveryPieceAsItStands) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {""}},
      {"a:502", {"a:502"}},
      {"a:502,,b:502", {"a:502", "", "b:502"}},
      {" a:502, b:502 ", {" a:502", " b:502 "}},
      {",", {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(splitAddrs(c.text), c.want);
  }
}

TEST(DialInverter, TriesEachPieceInTurn) {
  struct Case {
    const char* name;
    std::string addrs;
    std::vector<std::string> answering;  // the pieces that connect
    std::vector<std::string> tried;
    std::size_t log_lines;
    bool ok;
  };
  const Case cases[] = {
      {"first fails, empty middle fails, last answers", "a:1,,b:2", {"b:2"}, {"a:1", "", "b:2"}, 2, true},
      {"first answers, the rest untried", "a:1,,b:2", {"a:1", "b:2"}, {"a:1"}, 0, true},
      {"a leading space is kept", " a:1,b:2", {"b:2"}, {" a:1", "b:2"}, 1, true},
      {"empty value: one empty attempt", "", {}, {""}, 1, false},
      {"none answers", "a:1,b:2", {}, {"a:1", "b:2"}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> tried;
    // Stands in for the real dial: it notes each address exactly as handed over, spaces included,
    // and answers only for those listed. The failure has the shape of a real one, so the log text
    // can be compared in full.
    Dialer dial = [&](const std::string& addr) -> Result<std::shared_ptr<sungrowConn>> {
      tried.push_back(addr);
      for (const auto& a : c.answering) {
        if (a == addr) return std::make_shared<sungrowConn>(std::make_shared<FakeConn>());
      }
      return WrapPrefix("dialing", Errorf("dial tcp {}: connect: connection refused", addr));
    };
    LogCapture log;
    Result<std::shared_ptr<sungrowConn>> conn = dialInverterWith(c.addrs, dial, log.logger());
    EXPECT_EQ(tried, c.tried);
    std::vector<std::string> lines = log.Lines();
    // Must stop on a mismatch, because the loop indexes c.tried by log line. The pairing holds
    // since trying ends at the first answer: the failures are the leading entries, and a success,
    // if there is one, is the last entry and logs nothing.
    ASSERT_EQ(lines.size(), c.log_lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i],
                fmt::format("Couldn't dial inverter: dialing: dial tcp {}: connect: connection refused", c.tried[i]));
    }
    EXPECT_EQ(conn.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(conn.error().message(), "all addresses unreachable");
      EXPECT_FALSE(conn.error().cause()) << "the causes were logged, not wrapped";
    }
  }
}

TEST(DialInverter, OverLoopback) {
  TestDongle dongle(KeyReply(ByteVector(16, 0)));
  const std::string refused = RefusedAddr();
  LogCapture log;
  // The double comma makes three pieces: the refused address, an empty one and the live dongle.
  // The first two each cost one log line.
  Result<std::shared_ptr<sungrowConn>> conn = dialInverter(refused + ",," + dongle.addr(), log.logger(), 2s);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("Couldn't dial inverter: dialing: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(refused), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind("Couldn't dial inverter: dialing: ", 0), 0u) << lines[1];
  (void)(*conn)->Close();
}

TEST(CheckReachable, DialsAndClosesAtOnce) {
  {
    SCOPED_TRACE("reachable");
    TestDongle dongle(KeyReply(Hex("00000000000000000000000000000001")));
    LogCapture log;
    // A false error means reachable. The dial includes the key exchange, which is why the dongle
    // records a request even though no message is sent.
    EXPECT_FALSE(checkReachable(dongle.addr(), log.logger(), 2s));
    EXPECT_EQ(ToHex(dongle.Finish()), kRequestHex) << "the key request and nothing else";
    EXPECT_TRUE(dongle.PeerClosed());
    EXPECT_TRUE(log.Lines().empty());
  }
  {
    SCOPED_TRACE("unreachable");
    LogCapture log;
    // Two refused addresses give two log lines but a single error.
    Error err = checkReachable(RefusedAddr() + "," + RefusedAddr(), log.logger(), 2s);
    EXPECT_EQ(err.message(), "all addresses unreachable");
    EXPECT_EQ(log.Lines().size(), 2u);
  }
}

}  // namespace
}  // namespace inverter::dongle
