/*
 * Collapses repeated failure lines into counted summaries. print and failedAttempt both go through
 * printLocked, which opens a run if none is on and looks the line up in seen_ by its repeatKey;
 * succeeded writes the pending counts and clears the run. Log writes happen with mu_ held, which
 * keeps them in call order.
 */
#include "exporter/error_log_throttle.h"

#include <fmt/format.h>

namespace inverter::exporter {
namespace {

std::string Times(std::uint64_t n) { return n == 1 ? "1 time" : fmt::format("{} times", n); }

}  // namespace

std::string repeatKey(std::string_view line) {
  std::string key;
  key.reserve(line.size());
  for (;;) {
    const std::size_t arrow = line.find("->");
    if (arrow == std::string_view::npos) break;
    // The cut starts after the last space before the arrow, or at the start if there is none: "tcp
    // a:1->b:2: x" gives "tcp b:2: x".
    const std::size_t space = line.rfind(' ', arrow);
    const std::size_t local = space == std::string_view::npos ? 0 : space + 1;
    key.append(line.substr(0, local));
    line.remove_prefix(arrow + 2);
  }
  key.append(line);
  return key;
}

std::string FormatSpan(Duration d) {
  using namespace std::chrono;
  if (d >= seconds(1)) return FormatDuration(duration_cast<seconds>(d));
  return FormatDuration(duration_cast<milliseconds>(d));
}

// through_ captures this, so the object must keep its address.
ErrorLogThrottle::ErrorLogThrottle(const Logger& log, ScheduleClock& clock, Duration every)
    : log_(log), clock_(clock), every_(every), through_([this](std::string_view line) { print(line); }) {}

void ErrorLogThrottle::printLocked(std::string_view line, std::chrono::steady_clock::time_point now) {
  if (!inRun_) {
    inRun_ = true;
    runStart_ = now;
  }
  std::string key = repeatKey(line);
  auto it = seen_.find(key);
  if (it == seen_.end()) {
    if (seen_.size() < kMaxLines) seen_.emplace(std::move(key), Seen{std::string(line), 0, now});
    log_.Print(line);
    return;
  }
  Seen& s = it->second;
  ++s.pending;
  // pending already counts this occurrence: with every_ at ten minutes, repeats one minute apart
  // stay silent until the tenth, written as "repeated 10 times in 10m0s".
  if (now - s.written < every_) return;
  log_.Printf("{} (repeated {} in {})", s.first, Times(s.pending), FormatSpan(now - s.written));
  s.pending = 0;
  s.written = now;
}

void ErrorLogThrottle::print(std::string_view line) {
  MutexLock lk(mu_);
  printLocked(line, clock_.now());
}

void ErrorLogThrottle::failedAttempt(std::string_view line) {
  MutexLock lk(mu_);
  printLocked(line, clock_.now());
  ++failedAttempts_;
}

void ErrorLogThrottle::succeeded() {
  MutexLock lk(mu_);
  if (!inRun_) return;
  const auto now = clock_.now();
  for (const auto& [key, s] : seen_) {
    if (s.pending > 0) log_.Printf("{} (repeated {} in {})", s.first, Times(s.pending), FormatSpan(now - s.written));
  }
  // A run made only of print() lines has no failed attempts and ends without this message.
  if (failedAttempts_ > 0) {
    log_.Printf("Scrape succeeded after failing for {} ({} failed attempt{})", FormatSpan(now - runStart_),
                failedAttempts_, failedAttempts_ == 1 ? "" : "s");
  }
  inRun_ = false;
  failedAttempts_ = 0;
  seen_.clear();
}

}  // namespace inverter::exporter
