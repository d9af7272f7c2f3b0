// Durations as the command line writes them: decimal numbers, each with a unit (ns, us, µs,
// ms, s, m, h), such as 15s, 500ms, 1m30s or 1.5h, with an optional leading sign; "0" alone is
// zero. FormatDuration writes the same syntax back (1m0.25s, 15s, 0s).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace inverter {

using Duration = std::chrono::nanoseconds;

Result<Duration> ParseDuration(std::string_view text);
std::string FormatDuration(Duration d);

// Whole seconds plus the remaining nanoseconds / 1e9.
double DurationSeconds(Duration d);

}  // namespace inverter
