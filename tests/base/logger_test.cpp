/*
 * Checks the log's line format, that lines from several threads stay whole, and that a fatal
 * message ends the process with status 1. The first two tests log into a CapturedLog and match its
 * text; the last matches the standard error of a child process.
 */
#include "base/logger.h"

#include "support/captured_log.h"

#include <stdio.h>

#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace inverter {
namespace {

TEST(Logger, OneLinePerCallWithDatePrefix) {
  testsupport::CapturedLog captured;
  const Logger& log = captured.log();
  log.Printf("Scrape error: {}", "boom");
  log.Print("modbus: received 00 01\n");  // already ends in a line break: not doubled
  std::string out = captured.text();
  // Both lines form one pattern matched against the whole output, so an extra blank line would
  // fail.
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Scrape error: boom\n)"
                  R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} modbus: received 00 01\n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(Logger, ConcurrentLinesDoNotInterleave) {
  testsupport::CapturedLog captured;
  const Logger& log = captured.log();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Printf("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  std::string out = captured.text();
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d line \d+ x{100})");
  size_t count = 0, pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    // Must stop the test: with npos, pos would wrap round to 0 and the loop would start again
    // without end.
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(std::regex_match(out.substr(pos, nl - pos), line));
    pos = nl + 1;
    ++count;
  }
  // 8 threads of 200 lines each.
  EXPECT_EQ(count, 1600u);
}

TEST(Logger, FatalWritesTheLineAndExitsWithOne) {
  EXPECT_EXIT(Fatalf("Multiple scrape attempts failed, aborting entirely"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "Multiple scrape attempts failed, aborting entirely\n$");
}

}  // namespace
}  // namespace inverter
