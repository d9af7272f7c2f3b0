// Rendering of a point in time as the status page shows it:
//   2026-12-22 02:45:38.123456789 +0000 UTC m=+12.345678901
// the local date and time with up to nine fraction digits (trailing zeros, and a bare point,
// dropped), the zone offset and abbreviation, and the monotonic clock's reading in seconds since
// the process started.
#pragma once

#include <chrono>
#include <string>

namespace inverter {

// The monotonic reading taken when the process started (at static initialisation).
std::chrono::steady_clock::time_point ProcessStart();

// `wall` in local time, with `mono` shown relative to ProcessStart().
std::string FormatTime(std::chrono::system_clock::time_point wall, std::chrono::steady_clock::time_point mono);
// The same for the current moment.
std::string FormatTimeNow();

}  // namespace inverter
