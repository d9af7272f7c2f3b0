// The scraper's own time-out, as Prometheus and vmagent send it with every request, turned into
// the point by which the answer must be out: arrival + time-out - kScrapeTimeoutMargin.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/duration.h"

namespace inverter::exporter {

// The header, in seconds: "10", "9.5", "0.25".
inline constexpr std::string_view kScrapeTimeoutHeader = "X-Prometheus-Scrape-Timeout-Seconds";
// The answer goes out at least this long before the scraper gives up.
inline constexpr Duration kScrapeTimeoutMargin = std::chrono::milliseconds(500);

// A header value as a duration: decimal digits with an optional fraction, nothing else (no
// sign, exponent or blanks; fractions beyond nanoseconds are cut). nullopt for any other text,
// and for values too large to add to a clock reading (they bound nothing).
std::optional<Duration> parseScrapeTimeout(std::string_view value);

// arrival + the header's time-out - kScrapeTimeoutMargin; nullopt when the header is empty or
// unusable. A time-out of half a second or less gives a deadline that has passed on arrival.
std::optional<std::chrono::steady_clock::time_point> scrapeDeadline(std::string_view header,
                                                                    std::chrono::steady_clock::time_point arrival);

}  // namespace inverter::exporter
