/*
 * Parses the header text by hand into whole seconds and nanoseconds, then adds that time less the
 * margin to the arrival time. Text that does not parse to its end gives no deadline.
 */
#include "exporter/scrape_deadline.h"

#include <cstdint>

namespace inverter::exporter {
namespace {

// A century: more than any scraper waits, and far from overflowing a clock reading.
constexpr std::uint64_t kMaxSeconds = 86400ULL * 365 * 100;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<Duration> parseScrapeTimeout(std::string_view value) {
  std::size_t i = 0;
  std::uint64_t secs = 0;
  for (; i < value.size() && IsDigit(value[i]); ++i) {
    secs = secs * 10 + static_cast<std::uint64_t>(value[i] - '0');
    // Tested after every digit, so secs cannot wrap however long the digit string is.
    if (secs > kMaxSeconds) return std::nullopt;
  }
  if (i == 0) return std::nullopt;
  std::int64_t nanos = 0;
  if (i < value.size() && value[i] == '.') {
    ++i;
    const std::size_t first = i;
    // Nanoseconds per unit of the first fraction digit: "25" adds 200000000 and 50000000. After
    // nine digits the scale is 0 and further digits add nothing.
    std::int64_t scale = 100000000;
    for (; i < value.size() && IsDigit(value[i]); ++i) {
      nanos += (value[i] - '0') * scale;
      scale /= 10;
    }
    if (i == first) return std::nullopt;
  }
  if (i != value.size()) return std::nullopt;
  return std::chrono::seconds(secs) + Duration(nanos);
}

std::optional<std::chrono::steady_clock::time_point> scrapeDeadline(std::string_view header,
                                                                    std::chrono::steady_clock::time_point arrival) {
  std::optional<Duration> timeout = parseScrapeTimeout(header);
  if (!timeout) return std::nullopt;
  return arrival + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout - kScrapeTimeoutMargin);
}

}  // namespace inverter::exporter
