// The one dongle connection handed out in turns: scrapes close an idle gateway connection, wait
// for the turn in flight and go before gateway turns that come after them.
#include "dongle/dongle_line.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fake_conn.h"

namespace inverter::dongle {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeConn;

// A gateway turn may be given back with a connection, which then stays idle for the next gateway
// turn. Taking a scrape turn closes that connection, so the scrape starts with none open.
TEST(DongleLine, AScrapeClosesTheIdleGatewayConnection) {
  dongleLine line;
  auto conn = std::make_shared<FakeConn>();
  line.give(line.takeForGateway(), conn);

  dongleLine::Turn again = line.takeForGateway();
  EXPECT_EQ(again.idle, conn) << "the next gateway turn gets it back";
  line.give(std::move(again), conn);
  EXPECT_FALSE(line.closeIdle(nullptr)) << "only the connection named";

  // Giving back null leaves nothing idle, so the gateway turn below finds no connection.
  line.give(line.takeForScrape(), nullptr);
  EXPECT_EQ(conn->CloseCount(), 1);
  EXPECT_EQ(line.takeForGateway().idle, nullptr);
  EXPECT_FALSE(line.closeIdle(conn.get()));
}

TEST(DongleLine, IdleCloseLeavesAHeldTurnAlone) {
  dongleLine line;
  auto conn = std::make_shared<FakeConn>();
  line.give(line.takeForGateway(), conn);
  EXPECT_TRUE(line.closeIdle(conn.get()));
  EXPECT_EQ(conn->CloseCount(), 1);

  auto second = std::make_shared<FakeConn>();
  line.give(line.takeForGateway(), second);
  // Taking the turn moves the connection from idle to in use, which puts it out of reach of
  // closeIdle.
  dongleLine::Turn held = line.takeForGateway();
  EXPECT_FALSE(line.closeIdle(second.get())) << "it is in use";
  EXPECT_EQ(second->CloseCount(), 0);
}

TEST(DongleLine, AWaitingScrapeGoesBeforeLaterGatewayTurns) {
  dongleLine line;
  dongleLine::Turn inFlight = line.takeForGateway();
  // Counted up while a turn is held, so the numbers record the order in which turns were granted.
  // The two plain ints are read only after the joins.
  std::atomic<int> order{0};
  int scrapeAt = 0, gatewayAt = 0;
  std::thread scrape([&] {
    // Ending the scope gives up the turn without a call to give; the gateway thread could not go
    // on otherwise.
    dongleLine::Turn t = line.takeForScrape();
    scrapeAt = ++order;
  });
  std::this_thread::sleep_for(200ms);  // the scrape is waiting by now
  std::thread gateway([&] {
    dongleLine::Turn t = line.takeForGateway();
    gatewayAt = ++order;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(order.load(), 0) << "both wait for the turn in flight";
  line.give(std::move(inFlight), nullptr);
  scrape.join();
  gateway.join();
  EXPECT_EQ(scrapeAt, 1);
  EXPECT_EQ(gatewayAt, 2);
}

// The returned connection wraps the dialled one and carries the turn with it, so closing it both
// closes the inner connection and frees the line.
TEST(DongleLine, AScrapesConnectionHoldsTheTurnUntilClosed) {
  dongleLine line;
  auto dialled = std::make_shared<FakeConn>();
  auto conn =
      line.dialForScrape([&]() -> Result<std::shared_ptr<net::Conn>> { return std::shared_ptr<net::Conn>(dialled); });
  ASSERT_TRUE(conn.ok());
  std::atomic<bool> got{false};
  std::thread gateway([&] {
    dongleLine::Turn t = line.takeForGateway();
    got = true;
  });
  // Time for the gateway thread to reach its wait; got must still be false after it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load());
  EXPECT_FALSE((*conn)->Close());
  gateway.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(dialled->CloseCount(), 1);

  // A turn not had by the deadline fails without dialling.
  dongleLine::Turn held = line.takeForGateway();
  // Shows that the callback never ran; its own error would not be a timeout either.
  bool dialledAgain = false;
  auto late = line.dialForScrape(
      [&]() -> Result<std::shared_ptr<net::Conn>> {
        dialledAgain = true;
        return Error::New("not reached");
      },
      net::Clock::now() + 50ms);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().IsTimeout()) << late.error().message();
  EXPECT_FALSE(dialledAgain);
  line.give(std::move(held), nullptr);

  // A failed dial ends its turn at once.
  auto failed =
      line.dialForScrape([]() -> Result<std::shared_ptr<net::Conn>> { return Error::New("dialing: refused"); });
  EXPECT_FALSE(failed.ok());
  // Would block here if the failed dial had kept its turn.
  line.give(line.takeForGateway(), nullptr);
}

}  // namespace
}  // namespace inverter::dongle
