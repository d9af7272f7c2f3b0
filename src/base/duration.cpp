/*
 * Converts between duration text and a signed 64-bit count of nanoseconds. ParseDuration takes off
 * the sign, eats one number with its unit after another from the front of the text, adds each to
 * an unsigned total and applies the sign last. FormatDuration peels fraction digits off the right
 * of the count with FormatFrac and builds the text from the seconds leftwards.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

namespace inverter {
namespace {

constexpr std::uint64_t kNs = 1, kUs = 1000 * kNs, kMs = 1000 * kUs, kS = 1000 * kMs, kMin = 60 * kS, kHour = 60 * kMin;

Error Invalid(std::string_view text) { return Errorf("time: invalid duration \"{}\"", text); }

// Scans a run of decimal digits into v, noting overflow past 2^63.
std::string_view::size_type ScanInt(std::string_view s, std::uint64_t& v, bool& overflow) {
  std::string_view::size_type i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying, so that v * 10 + 9 still fits in 64 bits; the test after it
    // catches a last digit that passes 2^63. Scanning goes on after an overflow, so the result is
    // still the length of the whole run.
    if (v > (std::uint64_t{1} << 63) / 10) {
      overflow = true;
      continue;
    }
    v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (v > (std::uint64_t{1} << 63)) overflow = true;
  }
  return i;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(text);

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Invalid(text);
    bool overflow = false;
    std::uint64_t whole = 0;
    auto n = ScanInt(s, whole, overflow);
    bool had_whole = n > 0;
    s.remove_prefix(n);
    if (overflow) return Invalid(text);

    // The fraction keeps as many digits as fit; the rest cannot change the nanosecond count.
    std::uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::string_view::size_type i = 0;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Surplus digits are skipped but still counted in i, so they are removed with the rest;
        // otherwise the unit would seem to be missing.
        if (frac > (std::numeric_limits<std::int64_t>::max() - 9) / 10) continue;
        frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
        scale *= 10;
      }
      had_frac = i > 0;
      s.remove_prefix(i);
    }
    if (!had_whole && !had_frac) return Invalid(text);

    // The unit runs up to the next digit or point, so a sign inside the text becomes part of it:
    // 1h-5m is refused for the unit "h-".
    std::string_view::size_type u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Errorf("time: missing unit in duration \"{}\"", text);
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit;
    if (unit_text == "ns")
      unit = kNs;
    else if (unit_text == "us" || unit_text == "\u00b5s" || unit_text == "\u03bcs")
      unit = kUs;
    else if (unit_text == "ms")
      unit = kMs;
    else if (unit_text == "s")
      unit = kS;
    else if (unit_text == "m")
      unit = kMin;
    else if (unit_text == "h")
      unit = kHour;
    else
      return Errorf("time: unknown unit \"{}\" in duration \"{}\"", unit_text, text);

    if (whole > (std::uint64_t{1} << 63) / unit) return Invalid(text);
    std::uint64_t v = whole * unit;
    if (frac > 0) {
      // For 1.5h, frac is 5 and scale is 10, so 5 * (3.6e12 / 10) adds 1.8e12 to the whole hour's
      // 3.6e12. The cast drops what is below a nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > (std::uint64_t{1} << 63)) return Invalid(text);
    }
    total += v;
    if (total > (std::uint64_t{1} << 63)) return Invalid(text);
  }
  // Only a negative duration can have the magnitude 2^63, and it is returned here because that
  // magnitude does not fit the signed variable below.
  if (total == (std::uint64_t{1} << 63)) {
    if (!neg) return Invalid(text);
    return Duration(std::numeric_limits<std::int64_t>::min());
  }
  auto signed_total = static_cast<std::int64_t>(total);
  return Duration(neg ? -signed_total : signed_total);
}

namespace {

// Appends the low `prec` digits of v as a fraction (".25"), trailing zeros and a bare point
// left out, and returns v with those digits removed.
std::uint64_t FormatFrac(std::string& out, std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Once a nonzero digit is seen, zeros to its left are kept: 1050 with prec 3 appends .05 and
    // returns 1.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) {
    out += '.';
    out += digits;
  }
  return v;
}

}  // namespace

std::string FormatDuration(Duration d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating the smallest int64 would overflow, so 1 is added before the negation and again after
  // it, unsigned.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < kS) {
    if (u < kUs) {
      out = std::to_string(u) + "ns";
    } else if (u < kMs) {
      std::string frac;
      std::uint64_t whole = FormatFrac(frac, u, 3);
      out = std::to_string(whole) + frac + "\u00b5s";
    } else {
      std::string frac;
      std::uint64_t whole = FormatFrac(frac, u, 6);
      out = std::to_string(whole) + frac + "ms";
    }
  } else {
    std::string frac;
    std::uint64_t secs = FormatFrac(frac, u, 9);
    out = std::to_string(secs % 60) + frac + "s";
    std::uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      std::uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

double DurationSeconds(Duration d) {
  std::int64_t n = d.count();
  // Both operations truncate toward zero, so the parts share a sign: -1.5s gives -1 and
  // -500000000.
  std::int64_t sec = n / 1'000'000'000;
  std::int64_t nsec = n % 1'000'000'000;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

}  // namespace inverter
