/*
 * Exercises TCP dialling, address checks, deadlines and closing over real loopback sockets.
 * Listeners that should open bind port 0, and the port the system picks is then used for the dial.
 * Connect() hands the connection tests an accepted pair, while FullListener gives the time-out
 * tests a port whose queue is full. Where a call must be seen to block, it runs on a second thread
 * that is joined before its result is read.
 */
#include "net/tcp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/listener.h"
#include "support/fake_conn.h"

namespace inverter::net {
namespace {

using namespace std::chrono_literals;
using testsupport::Hex;

struct Pair {
  std::unique_ptr<Listener> listener;
  std::shared_ptr<Conn> client;
  std::shared_ptr<Conn> server;
};

// Dialling before accepting works on one thread because the kernel completes the handshake and
// queues the connection until Accept takes it. The checks are EXPECT because gtest's fatal ASSERT
// does not compile in a function that returns a value.
Pair Connect() {
  Pair p;
  auto l = ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l.ok()) << l.error().message();
  p.listener = std::move(l.value());
  auto c = DialTCP(p.listener->Addr(), 2s);
  EXPECT_TRUE(c.ok()) << c.error().message();
  p.client = *c;
  auto s = p.listener->Accept();
  EXPECT_TRUE(s.ok()) << s.error().message();
  p.server = *s;
  return p;
}

// An address on which nothing listens (a port just freed).
std::string ClosedAddress() {
  auto l = ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  std::string addr = (*l)->Addr();
  EXPECT_FALSE((*l)->Close());
  return addr;
}

// The cast truncates to whole milliseconds: 199.9 ms counts as 199, so a lower bound of 200 ms is
// met only by a full 200.
template <typename F>
std::chrono::milliseconds Timed(F&& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(DialTCPTest, RefusedNamesAddressAndReason) {
  std::string addr = ClosedAddress();
  auto c = DialTCP(addr);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "dial tcp " + addr + ": connect: connection refused");
  EXPECT_FALSE(c.error().IsTimeout());
}

TEST(DialTCPTest, BadAddressesFailWithoutNetwork) {
  struct Case {
    std::string address;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"127.0.0.1", "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"::1:502", "dial tcp ::1:502: address ::1:502: too many colons in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = DialTCP(c.address, 1s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().substr(0, c.want_prefix.size()), c.want_prefix) << r.error().message();
  }
}

TEST(DialTCPTest, PortsAreDecimalDigitsUpTo65535) {
  // The resolver would take all of these, some cut down to 16 bits (84761 is 19225).
  for (const std::string address : {"127.0.0.1:84761", "127.0.0.1:65536", "127.0.0.1:99999999999999999999",
                                    "127.0.0.1:+502", "127.0.0.1:-1", "127.0.0.1: 502", "127.0.0.1:502 ",
                                    "127.0.0.1:0x1f6", "127.0.0.1:http", "127.0.0.1:", ":", "[::1]:", "[::1]:70000"}) {
    SCOPED_TRACE(address);
    auto dialled = DialTCP(address, 1s);
    ASSERT_FALSE(dialled.ok());
    // The address is quoted twice, as given. For ":" the whole message is "dial tcp :: address ::
    // invalid port".
    EXPECT_EQ(dialled.error().message(), "dial tcp " + address + ": address " + address + ": invalid port");
    auto listening = ListenTCP(address);
    ASSERT_FALSE(listening.ok()) << (*listening)->Addr();
    EXPECT_EQ(listening.error().message(), "listen tcp " + address + ": address " + address + ": invalid port");
  }

  // Leading zeros are still decimal; an empty host listens on every interface.
  auto l = ListenTCP(":0000");
  ASSERT_TRUE(l.ok()) << l.error().message();
  // Searches from the end, as an IPv6 host in the address would hold colons of its own; + 1 drops
  // the colon.
  const std::string port = (*l)->Addr().substr((*l)->Addr().rfind(':') + 1);
  auto c = DialTCP("127.0.0.1:00" + port, 2s);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->RemoteAddr(), "127.0.0.1:" + port);
  EXPECT_TRUE((*l)->Accept().ok());
}

// A listener with a zero backlog that never accepts: once its queue holds one connection the
// kernel drops further SYNs, so the next connect hangs until its time-out. Made by dialling
// with `bound` until a dial times out.
struct FullListener {
  // -1 marks the socket as closed, so the destructor does nothing after an explicit Close() and
  // cannot close a descriptor number that has since been reused.
  int fd = -1;
  std::string addr;
  std::vector<std::shared_ptr<Conn>> queued;
  Error timeout;                     // the dial that found the queue full
  std::chrono::milliseconds took{};  // and how long it took

  // Dials at most eight times and stops at the first failure. If every dial succeeds, timeout
  // stays empty, which the tests check before relying on the full queue. Each dial overwrites
  // took, so it ends up describing the failed one.
  explicit FullListener(std::chrono::milliseconds bound) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    EXPECT_EQ(::listen(fd, 0), 0);
    // The bind asked for port 0, so getsockname has to fill sin with the port actually chosen. It
    // arrives in network byte order, hence ntohs.
    socklen_t len = sizeof sin;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len), 0);
    addr = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
    for (int i = 0; i < 8 && !timeout; ++i) {
      Result<std::shared_ptr<Conn>> c = Error::New("unset");
      took = Timed([&] { c = DialTCP(addr, bound); });
      if (c.ok()) {
        queued.push_back(*c);
      } else {
        timeout = c.error();
      }
    }
  }
  ~FullListener() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

TEST(DialTCPTest, ConnectTimeOutIsATimeoutError) {
  FullListener full(200ms);
  full.Close();
  const Error& timeout = full.timeout;
  ASSERT_TRUE(timeout) << "every connect succeeded";
  EXPECT_TRUE(timeout.IsTimeout());
  EXPECT_EQ(timeout.message(), "dial tcp " + full.addr + ": i/o timeout");
  EXPECT_GE(full.took, 200ms);
  EXPECT_LT(full.took, 1000ms);
}

TEST(DialTCPTest, TimeOutTooLargeToAddIsNoBound) {
  FullListener full(200ms);
  ASSERT_TRUE(full.timeout) << "every connect succeeded";
  // The accept below is on a blocking socket and would hang if no connection were queued.
  ASSERT_FALSE(full.queued.empty());
  std::atomic<bool> done{false};
  Result<std::shared_ptr<Conn>> c = Error::New("unset");
  std::thread dialler([&] {
    c = DialTCP(full.addr, std::chrono::nanoseconds::max());
    done = true;
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(done.load()) << "a deadline that overflowed fails at once";
  // Room in the queue lets the dial's next SYN through (a second or so later); should it not,
  // closing the listener ends the dial with a refusal.
  int taken = ::accept(full.fd, nullptr, nullptr);
  // 500 steps of 10 ms allow about five seconds, well beyond the second or so until the next SYN.
  for (int i = 0; i < 500 && !done.load(); ++i) std::this_thread::sleep_for(10ms);
  // Must come before the join: a dial that is still waiting has no bound of its own.
  full.Close();
  dialler.join();
  if (taken >= 0) ::close(taken);
  ASSERT_TRUE(c.ok()) << c.error().message();

  // A read under the farthest deadline waits for its bytes.
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto client = DialTCP((*l)->Addr(), 2s);
  ASSERT_TRUE(client.ok());
  auto server = (*l)->Accept();
  ASSERT_TRUE(server.ok());
  // The current time plus the largest duration does not fit the clock's range, so a plain addition
  // would overflow.
  ASSERT_FALSE((*client)->SetReadDeadline(SaturatingAdd(Clock::now(), Clock::duration::max())));
  std::thread writer([&] {
    // The delay lets the Read below start first, so that it really has to wait.
    std::this_thread::sleep_for(30ms);
    (void)(*server)->Write(Hex("2a"));
  });
  std::vector<std::uint8_t> buf(1);
  IoResult r = (*client)->Read(buf);
  writer.join();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(buf[0], 0x2a);
}

TEST(DialTCPTest, EmptyHostIsTheLocalHost) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Keeps the colon, giving an address such as ":40000" with an empty host.
  std::string port = (*l)->Addr().substr((*l)->Addr().rfind(':'));
  // The resolver may list ::1 first, where nothing listens: the dial goes on to 127.0.0.1.
  auto c = DialTCP(port, 2s);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->RemoteAddr(), (*l)->Addr());
}

TEST(TCPConnTest, AddressesOfBothEnds) {
  Pair p = Connect();
  EXPECT_EQ(p.client->RemoteAddr(), p.listener->Addr());
  EXPECT_EQ(p.client->LocalAddr(), p.server->RemoteAddr());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(p.client->LocalAddr().rfind("127.0.0.1:", 0), 0u);

  auto l6 = ListenTCP("[::1]:0");
  if (!l6.ok()) GTEST_SKIP() << "no IPv6 loopback: " << l6.error().message();
  EXPECT_EQ((*l6)->Addr().rfind("[::1]:", 0), 0u) << (*l6)->Addr();
  auto c6 = DialTCP((*l6)->Addr(), 2s);
  ASSERT_TRUE(c6.ok()) << c6.error().message();
  EXPECT_EQ((*c6)->RemoteAddr(), (*l6)->Addr());
}

TEST(TCPConnTest, BytesTravelBothWays) {
  Pair p = Connect();
  ASSERT_FALSE(p.client->Write(Hex("01 02 03")).err);
  std::vector<std::uint8_t> buf(3);
  ASSERT_FALSE(ReadFull(*p.server, buf).err);
  EXPECT_EQ(buf, Hex("01 02 03"));
  ASSERT_FALSE(p.server->Write(Hex("04")).err);
  // One byte was sent, so a plain Read returns with n = 1 instead of waiting to fill all three
  // places as ReadFull would.
  IoResult r = p.client->Read(buf);
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(buf[0], 4);
}

TEST(TCPConnTest, PassedDeadlineFailsUntilMoved) {
  Pair p = Connect();
  std::vector<std::uint8_t> buf(4);
  // A deadline is a point in time, not a span for each call, so it also governs the later reads
  // until it is replaced.
  ASSERT_FALSE(p.client->SetReadDeadline(Clock::now() + 100ms));
  IoResult r;
  auto took = Timed([&] { r = p.client->Read(buf); });
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.IsTimeout());
  EXPECT_EQ(r.err.message(), "read tcp " + p.client->LocalAddr() + "->" + p.client->RemoteAddr() + ": i/o timeout");
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 800ms);

  // Bytes that arrive later do not help while the deadline stays in the past.
  ASSERT_FALSE(p.server->Write(Hex("07")).err);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(p.client->Read(buf).err.IsTimeout());

  // An empty Deadline lifts the bound. The timed-out read consumed nothing, so the 07 sent earlier
  // is still there to be read.
  ASSERT_FALSE(p.client->SetDeadline(Deadline{}));
  r = p.client->Read(buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 1u);

  ASSERT_FALSE(p.client->SetWriteDeadline(Clock::now() - 1ms));
  IoResult w = p.client->Write(Hex("01"));
  EXPECT_TRUE(w.err.IsTimeout());
  // With the write deadline already past, not even one byte is taken.
  EXPECT_EQ(w.n, 0u);
}

TEST(TCPConnTest, EndOfStreamVersusUnexpectedEnd) {
  Pair p = Connect();
  ASSERT_FALSE(p.server->Write(Hex("01 02")).err);
  ASSERT_FALSE(p.server->Close());
  std::vector<std::uint8_t> buf(4);
  IoResult r = ReadFull(*p.client, buf);
  EXPECT_EQ(r.n, 2u);
  EXPECT_TRUE(r.err.Is(ErrUnexpectedEnd()));
  // The same closed stream now ends before any byte of this call, so the error is the plain end of
  // stream.
  r = ReadFull(*p.client, buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.Is(ErrEndOfStream()));
}

TEST(TCPConnTest, WriteToAGonePeerFailsWithoutSignal) {
  Pair p = Connect();
  ASSERT_FALSE(p.server->Close());
  // The first write may still be accepted locally; the peer's reset makes a later one fail
  // (with EPIPE, which would raise SIGPIPE and end this test without MSG_NOSIGNAL).
  std::vector<std::uint8_t> chunk(1 << 16, 0xAA);
  Error err;
  // Up to 50 writes with 5 ms pauses leave about 250 ms for the peer's reset to arrive.
  for (int i = 0; i < 50 && !err; ++i) {
    err = p.client->Write(chunk).err;
    if (!err) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(err);
  // The reason after the addresses can depend on timing, such as a reset or a broken pipe, so only
  // the start is compared.
  EXPECT_EQ(err.message().rfind("write tcp " + p.client->LocalAddr() + "->", 0), 0u) << err.message();
}

TEST(TCPConnTest, CloseEndsUseAndPendingRead) {
  Pair p = Connect();
  IoResult pending;
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(4);
    pending = p.client->Read(buf);  // no deadline: only Close can end it
  });
  // Lets the reader block first, so that Close meets a Read in progress.
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(p.client->Close());
  reader.join();
  EXPECT_NE(pending.err.message().find("use of closed network connection"), std::string::npos) << pending.err.message();

  // A second Close reports the bare error, without the operation and addresses that read errors
  // carry.
  Error again = p.client->Close();
  EXPECT_EQ(again.message(), "use of closed network connection");
  std::vector<std::uint8_t> buf(1);
  EXPECT_TRUE(p.client->Read(buf).err);
  EXPECT_TRUE(p.client->Write(buf).err);
}

}  // namespace
}  // namespace inverter::net
