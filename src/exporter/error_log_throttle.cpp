#include "exporter/error_log_throttle.h"

#include <fmt/format.h>

namespace inverter::exporter {
namespace {

std::string Times(std::uint64_t n) { return n == 1 ? "1 time" : fmt::format("{} times", n); }

}  // namespace

std::string FormatSpan(Duration d) {
  using namespace std::chrono;
  if (d >= seconds(1)) return FormatDuration(duration_cast<seconds>(d));
  return FormatDuration(duration_cast<milliseconds>(d));
}

ErrorLogThrottle::ErrorLogThrottle(const Logger& log, ScheduleClock& clock, Duration every)
    : log_(log), clock_(clock), every_(every), through_([this](std::string_view line) { print(line); }) {}

void ErrorLogThrottle::printLocked(std::string_view line, std::chrono::steady_clock::time_point now) {
  if (!inRun_) {
    inRun_ = true;
    runStart_ = now;
  }
  auto it = seen_.find(line);
  if (it == seen_.end()) {
    if (seen_.size() < kMaxLines) seen_.emplace(std::string(line), Seen{0, now});
    log_.Print(line);
    return;
  }
  Seen& s = it->second;
  ++s.pending;
  if (now - s.written < every_) return;
  log_.Printf("{} (repeated {} in {})", line, Times(s.pending), FormatSpan(now - s.written));
  s.pending = 0;
  s.written = now;
}

void ErrorLogThrottle::print(std::string_view line) {
  std::lock_guard lk(mu_);
  printLocked(line, clock_.now());
}

void ErrorLogThrottle::failedAttempt(std::string_view line) {
  std::lock_guard lk(mu_);
  printLocked(line, clock_.now());
  ++failedAttempts_;
}

void ErrorLogThrottle::succeeded() {
  std::lock_guard lk(mu_);
  if (!inRun_) return;
  const auto now = clock_.now();
  for (const auto& [line, s] : seen_) {
    if (s.pending > 0) log_.Printf("{} (repeated {} in {})", line, Times(s.pending), FormatSpan(now - s.written));
  }
  if (failedAttempts_ > 0) {
    log_.Printf("Scrape succeeded after failing for {} ({} failed attempt{})", FormatSpan(now - runStart_),
                failedAttempts_, failedAttempts_ == 1 ? "" : "s");
  }
  inRun_ = false;
  failedAttempts_ = 0;
  seen_.clear();
}

}  // namespace inverter::exporter
