// Keeps a dongle that stays down from flooding the log, while saying what happened.
//
// A run of failures lasts from the first failed attempt after a success (or after start) to
// the next success. Within a run, the first occurrence of each distinct line is written as it
// stands; later occurrences of that line are counted, and written at most once per `every`
// as "<first line> (repeated N times in <span>)", the span being the time since that line was
// last written. Lines that differ only in the local end of a connection ("read tcp
// 127.0.0.1:41234->192.0.2.7:502: ..."), which every new connection changes, count as one. The success that ends a run
// first writes the counts still pending, then "Scrape succeeded after failing for <span> (<N> failed attempts)". ("1
// time", "1 failed attempt" in the singular.)
//
// Nothing runs between calls: counts that no later line or success brings out stay pending.
// At most kMaxLines distinct lines are tracked in a run; lines beyond those are written as they
// come.
//
// Thread-safety: every method may be called from any thread; lines go out whole, in call order.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "exporter/retries.h"

namespace inverter::exporter {

class ErrorLogThrottle {
 public:
  static constexpr Duration kDefaultEvery = std::chrono::minutes(10);
  static constexpr std::size_t kMaxLines = 64;

  // `log` and `clock` must outlive the throttle.
  explicit ErrorLogThrottle(const Logger& log, ScheduleClock& clock = steadyScheduleClock(),
                            Duration every = kDefaultEvery);
  ErrorLogThrottle(const ErrorLogThrottle&) = delete;
  ErrorLogThrottle& operator=(const ErrorLogThrottle&) = delete;

  // A line about a failure (such as "Couldn't dial inverter: ..."), within the current run.
  void print(std::string_view line) EXCLUDES(mu_);
  // The line of a failed attempt ("Scrape error: ..."): as print, and the attempt is counted.
  void failedAttempt(std::string_view line) EXCLUDES(mu_);
  // A successful scrape: ends the run, if one is going on.
  void succeeded() EXCLUDES(mu_);

  // A logger whose lines go through print(), for code that logs failures on its own.
  const Logger& logger() const { return through_; }

 private:
  struct Seen {
    std::string first;                              // the line as first written
    std::uint64_t pending = 0;                      // occurrences not yet written
    std::chrono::steady_clock::time_point written;  // when the line was last written
  };
  void printLocked(std::string_view line, std::chrono::steady_clock::time_point now) REQUIRES(mu_);

  const Logger& log_;
  ScheduleClock& clock_;
  const Duration every_;
  const Logger through_;

  Mutex mu_;
  bool inRun_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point runStart_ GUARDED_BY(mu_){};
  std::uint64_t failedAttempts_ GUARDED_BY(mu_) = 0;
  std::map<std::string, Seen, std::less<>> seen_ GUARDED_BY(mu_);
};

// The part of a line that decides whether it repeats another: the line without the local
// address of every "LOCAL->REMOTE" pair.
std::string repeatKey(std::string_view line);

// A span for a log line: whole seconds from one second on ("10m0s", "7h32m10s"), whole
// milliseconds below it ("250ms").
std::string FormatSpan(Duration d);

}  // namespace inverter::exporter
