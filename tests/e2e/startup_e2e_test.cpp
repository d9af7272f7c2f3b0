// Start-up of the real binary: the reachability check, the listener, the command line.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "exporter_fixture.h"

namespace inverter::testsupport {
namespace {

using namespace std::chrono_literals;

// With no fault set, the exporter should make one start-up connection that asks for the key and
// reads nothing, then serve. The simulator's log is copied before the status page is requested, so
// the counts below cover start-up alone.
TEST(Startup, ChecksTheDongleOnceThenServes) {
  auto sim = StartDongleSim(DONGLE_SIM_PATH, {});
  ASSERT_TRUE(sim.ok()) << sim.error().message();
  Exporter e = StartExporter({"-inverter-addrs", sim->addr});
  ASSERT_TRUE(e.process && e.process->Running());
  // The simulator's log arrives through a pipe, so the test waits for the last event of connection
  // 1 before copying it. Copied sooner, the log could lack the accept or key line, and a count of
  // 0 reads would prove nothing.
  ASSERT_TRUE(sim->process->WaitForStderr("conn 1: closed by peer", 5s)) << sim->process->Stderr();
  std::string log = sim->process->Stderr();
  EXPECT_EQ(CountOccurrences(log, "accepted from"), 1);
  EXPECT_EQ(CountOccurrences(log, "conn 1: key request, answered"), 1);
  EXPECT_EQ(CountOccurrences(log, "read start="), 0) << "the check reads no register";
  auto status = Get(e.port, "/");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body.rfind("current time: ", 0), 0u);
  // One line once the socket is bound, naming the bound address; nothing else.
  std::string ours = e.process->Stderr();
  const std::string listening = " Listening on 127.0.0.1:" + std::to_string(e.port) + "\n";
  EXPECT_EQ(CountOccurrences(ours, "\n"), 1) << ours;
  // The distance from the last match to the end of the log equals the length of the text when the
  // log ends with it. Together with the single newline counted above, this leaves room only for a
  // prefix on the same line.
  EXPECT_EQ(ours.size() - ours.rfind(listening), listening.size()) << ours;
}

TEST(Startup, NoReachableAddressEndsTheProcess) {
  int a = FreeLoopbackPort(), b = FreeLoopbackPort();
  // The empty entry between the two commas is deliberate: it is not skipped but dialled and fails
  // like the others, which is why three dial errors are expected below for two real ports.
  std::string addrs = "127.0.0.1:" + std::to_string(a) + ",,127.0.0.1:" + std::to_string(b);
  Exporter e = StartExporter({"-inverter-addrs", addrs}, false);
  ASSERT_TRUE(e.process);
  auto status = e.process->Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  std::string log = e.process->Stderr();
  EXPECT_EQ(CountOccurrences(log, "Couldn't dial inverter: dialing: "), 3) << log;
  EXPECT_EQ(CountOccurrences(log, "Couldn't dial inverter: dialing: dial tcp 127.0.0.1:" + std::to_string(a) +
                                      ": connect: connection refused\n"),
            1)
      << log;
  // The fatal line comes last, alone, and nothing was ever served.
  EXPECT_NE(log.find(" Couldn't dial any addresses, aborting\n"), std::string::npos) << log;
  // 38 is the length of the searched text including its newline, so the match must be the very end
  // of the log. The number has to change with the message.
  EXPECT_EQ(log.rfind("Couldn't dial any addresses, aborting\n"), log.size() - 38);
  EXPECT_FALSE(Get(e.port, "/", 2));
}

// The counterpart of the test above: the same refused dial, but with -scrape-failure=report the
// process must stay up and answer the status page.
TEST(Startup, ReportModeLogsTheFailedCheckAndServes) {
  const int port = FreeLoopbackPort();
  Exporter e = StartExporter({"-inverter-addrs", "127.0.0.1:" + std::to_string(port), "-scrape-failure=report"});
  ASSERT_TRUE(e.process && e.process->Running()) << (e.process ? e.process->Stderr() : "");
  auto status = Get(e.port, "/");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body.rfind("current time: ", 0), 0u);
  // The dial error is looked up in the same copy of the log, so the copy is taken only once this
  // later line has come through the pipe.
  ASSERT_TRUE(e.process->WaitForStderr("serving all the same", 2s)) << e.process->Stderr();
  std::string log = e.process->Stderr();
  EXPECT_NE(log.find(" Couldn't dial inverter: dialing: dial tcp 127.0.0.1:" + std::to_string(port) +
                     ": connect: connection refused\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" Couldn't dial any addresses, serving all the same (-scrape-failure=report)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(CountOccurrences(log, "aborting"), 0) << log;
}

// The test itself occupies the port, so the exporter passes its dongle check and then fails to
// bind. The socket has to stay open until the exporter has exited; closed earlier, the port could
// be bound and the process would go on serving.
TEST(Startup, AddressInUseIsFatalAfterTheCheck) {
  auto sim = StartDongleSim(DONGLE_SIM_PATH, {});
  ASSERT_TRUE(sim.ok()) << sim.error().message();
  int port = FreeLoopbackPort();
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 1), 0);

  // The listen address must be exactly the occupied one, so the exporter is started directly with
  // its own -http-addr.
  auto p =
      Process::Start(EXPORTER_PATH, {"-http-addr", "127.0.0.1:" + std::to_string(port), "-inverter-addrs", sim->addr});
  ASSERT_TRUE(p.ok());
  auto status = (*p)->Wait(20s);
  ::close(s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  std::string log = (*p)->Stderr();
  // A single line means that the dongle check logged no failure and that no listening line was
  // written before the bind error.
  EXPECT_EQ(CountOccurrences(log, "\n"), 1) << log;
  EXPECT_NE(log.find(" http.ListenAndServe: listen tcp 127.0.0.1:" + std::to_string(port) +
                     ": bind: address already in use\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(sim->process->WaitForStderr("conn 1: key request, answered", 5s)) << "the check ran first";
}

// Bad arguments must end with status 2 and help with status 0, and in both cases the text is
// looked for on stderr. Each entry needs at least one argument, since the first one labels the
// trace.
TEST(Startup, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string contains;
  } cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope\nUsage of inverter_exporter:\n"},
      {{"-scrape-interval", "15"}, 2, "invalid value \"15\" for flag -scrape-interval"},
      {{"-http-addr"}, 2, "flag needs an argument: -http-addr"},
      {{"-scrape-failure", "restart"},
       2,
       "invalid value \"restart\" for flag -scrape-failure: want exit or report\nUsage of inverter_exporter:\n"},
      {{"-h"},
       0,
       "  -scrape-failure string\n    \tWhen no dongle answers: exit (at start-up, and after four failed "
       "attempts in one request) or report (serve all the same; such a request answers with "
       "sungrow_scraper_up 0 and no inverter readings) (default \"exit\")\n"},
      {{"-h"},
       0,
       "  -inverter-addrs string\n"
       "    \tComma-separated list of inverter addresses (modbus-tcp with 'encryption')"},
      {{"--help"}, 0, "  -scrape-interval duration\n    \tPeriod of modbus scraping loop (default 15s)\n"},
      {{"-help"}, 0, "  -http-addr string\n    \tAddress to listen on (default \":9455\")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto p = Process::Start(EXPORTER_PATH, c.args);
    ASSERT_TRUE(p.ok());
    auto status = (*p)->Wait(10s);
    // An exporter that accepted the arguments and went on to serve would still be running after 10
    // s and fail here.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    EXPECT_NE((*p)->Stderr().find(c.contains), std::string::npos) << (*p)->Stderr();
  }
}

TEST(Startup, VersionPrintsTheVersionAndCommitAndExits) {
  // Nothing listens on port 1: -version must end before the start-up check.
  auto p = Process::Start(EXPORTER_PATH, {"-version", "-inverter-addrs", "127.0.0.1:1"});
  ASSERT_TRUE(p.ok());
  auto status = (*p)->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // A start-up check against port 1 would have logged a dial error, so an empty stderr shows that
  // none was made. The version line goes to stdout, where the pattern must match the whole output,
  // not just part of it.
  EXPECT_EQ((*p)->Stderr(), "");
  // The tests run from a checkout; a build outside git is the stamp script's test.
  EXPECT_TRUE(std::regex_match(
      (*p)->Stdout(),
      std::regex("inverter_exporter " PROJECT_VERSION R"( \(commit [0-9a-f]{12}(, with uncommitted changes)?\)\n)")))
      << (*p)->Stdout();
}

}  // namespace
}  // namespace inverter::testsupport
