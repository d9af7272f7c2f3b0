/*
 * Runs the TCP listener on loopback sockets. The tests cover closing during a blocked Accept,
 * connections that live on after their listener, and binding a taken port. Port 0 lets the system
 * choose a free port, which Addr() then reports.
 */
#include "net/listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/tcp.h"
#include "support/fake_conn.h"

namespace inverter::net {
namespace {

using namespace std::chrono_literals;

TEST(ListenTCPTest, CloseWakesPendingAccept) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().message();
  Listener& listener = **l;
  Error accept_err;
  std::thread acceptor([&] {
    auto c = listener.Accept();
    accept_err = c.ok() ? Error() : c.error();
  });
  // Gives the acceptor time to block in Accept; an earlier Close would not exercise the wake-up.
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(listener.Close());
  // accept_err is a plain object written by the other thread, so it is read only after the join.
  acceptor.join();
  EXPECT_EQ(accept_err.message(), "accept tcp " + listener.Addr() + ": use of closed network connection");
  EXPECT_EQ(listener.Close().message(), "use of closed network connection");
  EXPECT_FALSE(listener.Accept().ok());
}

TEST(ListenTCPTest, AcceptedConnectionOutlivesListener) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto client = DialTCP((*l)->Addr(), 2s);
  ASSERT_TRUE(client.ok());
  auto server = (*l)->Accept();
  ASSERT_TRUE(server.ok());
  l->reset();
  ASSERT_FALSE((*client)->Write(testsupport::Hex("2a")).err);
  std::vector<std::uint8_t> buf(1);
  ASSERT_FALSE(ReadFull(**server, buf).err);
  EXPECT_EQ(buf[0], 0x2a);
}

TEST(ListenTCPTest, PortInUse) {
  auto first = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  auto second = ListenTCP((*first)->Addr());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "listen tcp " + (*first)->Addr() + ": bind: address already in use");
}

}  // namespace
}  // namespace inverter::net
