/*
 * Formats a wall-clock time in the local zone, with fraction, offset and zone name, followed by
 * the monotonic seconds since a start point taken when this program's statics are initialised.
 */
#include "base/time_format.h"

#include <time.h>

#include <cstdlib>

#include <fmt/format.h>

namespace inverter {
namespace {
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();
}  // namespace

std::chrono::steady_clock::time_point ProcessStart() { return kProcessStart; }

std::string FormatTime(std::chrono::system_clock::time_point wall, std::chrono::steady_clock::time_point mono) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(wall.time_since_epoch()).count();
  time_t sec = static_cast<time_t>(ns_total / 1'000'000'000);
  long nsec = static_cast<long>(ns_total % 1'000'000'000);
  // Division truncates toward zero, so half a second before the epoch gives sec 0 and nsec
  // -500000000; this turns it into -1 and 500000000.
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --sec;
  }
  struct tm tm;
  localtime_r(&sec, &tm);

  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nsec != 0) {
    // Padded to nine digits before trailing zeros go: 50000000 ns becomes ".05".
    std::string frac = fmt::format("{:09d}", nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is split off so that the divisions work on a positive number: -12600 gives -0330.
  long aoff = off < 0 ? -off : off;
  out += fmt::format(" {}{:02d}{:02d}", sign, aoff / 3600, (aoff / 60) % 60);
  // A zone without an abbreviation shows its offset instead.
  if (tm.tm_zone != nullptr && tm.tm_zone[0] != '\0') {
    out += fmt::format(" {}", tm.tm_zone);
  } else {
    out += fmt::format(" {}{:02d}{:02d}", sign, aoff / 3600, (aoff / 60) % 60);
  }

  auto m = duration_cast<nanoseconds>(mono - kProcessStart).count();
  char msign = m < 0 ? '-' : '+';
  // Adding 1 before negating avoids overflow for the lowest 64-bit value.
  std::uint64_t am = m < 0 ? static_cast<std::uint64_t>(-(m + 1)) + 1 : static_cast<std::uint64_t>(m);
  out += fmt::format(" m={}{}.{:09d}", msign, am / 1'000'000'000, am % 1'000'000'000);
  return out;
}

std::string FormatTimeNow() { return FormatTime(std::chrono::system_clock::now(), std::chrono::steady_clock::now()); }

}  // namespace inverter
