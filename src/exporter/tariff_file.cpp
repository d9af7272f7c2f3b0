/*
 * Turns YAML text into an immutable schedule that prices an instant by its local weekday, holiday
 * and minute. parseTariffFile reads the fields one by one, then has checkCovered prove that each
 * band list prices the whole week, which priceAt relies on. The helpers report a bad field by
 * throwing Bad with the key's path, and the parser turns that into a null result and an error
 * text. The C function at the end hands the schedule across the module boundary as a raw pointer.
 */
#include "exporter/tariff_file.h"

#include <date/tz.h>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>
#include <vector>

namespace inverter::exporter {
namespace {

// Bits of priceBand::days: Monday (0) to Sunday (6), then holidays.
constexpr int kHoliday = 7;
// A name's index is its bit in priceBand::days, so the order must agree with localTime::weekday
// and kHoliday.
constexpr std::array<std::string_view, 8> kDayNames = {"mon", "tue", "wed", "thu", "fri", "sat", "sun", "holiday"};
constexpr int kMinutesPerDay = 24 * 60;

// One entry of an import or export list. The defaults make a band that holds on every day from
// 00:00 to 24:00, which is how a plain number is stored.
struct priceBand {
  double price = 0;
  std::uint8_t days = 0;    // 0: every day, holidays included
  int from = 0;             // minutes after local midnight, inclusive
  int to = kMinutesPerDay;  // exclusive
};

// A local time as the bands see it.
struct localTime {
  int weekday;  // 0 = Monday
  bool holiday;
  int minute;  // of the day
};

// A holiday is tested against the holiday bit alone, whatever its weekday: a band for mon does not
// price a Monday listed as a holiday, while a band without days does.
bool matches(const priceBand& b, const localTime& t) {
  if (t.minute < b.from || t.minute >= b.to) return false;
  if (b.days == 0) return true;
  return t.holiday ? (b.days & (1u << kHoliday)) != 0 : (b.days & (1u << t.weekday)) != 0;
}

double priceAt(const std::vector<priceBand>& bands, const localTime& t) {
  for (const priceBand& b : bands) {
    if (matches(b, t)) return b.price;
  }
  // The bands were checked to cover every local time; a gap here is a bug, shown rather than hidden.
  return std::numeric_limits<double>::quiet_NaN();
}

std::string timeText(int minute) { return fmt::format("{:02}:{:02}", minute / 60, minute % 60); }

// Thrown inside the parser only; Parse turns it into an Error.
struct Bad {
  std::string key, what;
};

// Without this check a misspelt optional key, say `form` for `from`, would silently leave the
// default in force. A key that is not a scalar is shown as "?" and matches none of the known
// names.
void onlyKeys(const YAML::Node& map, const std::string& prefix, std::initializer_list<std::string_view> known) {
  for (const auto& kv : map) {
    std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string("?");
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      std::string allowed;
      for (std::string_view k : known) allowed += (allowed.empty() ? "" : ", ") + std::string(k);
      throw Bad{prefix + key, "unknown key (want one of " + allowed + ")"};
    }
  }
}

double price(const YAML::Node& n, const std::string& key) {
  if (!n) throw Bad{key, "missing"};
  double v = 0;
  if (!n.IsScalar() || !YAML::convert<double>::decode(n, v)) throw Bad{key, "not a number"};
  // YAML can spell infinity and NaN as numbers, and NaN would pass the sign test below.
  if (!std::isfinite(v)) throw Bad{key, "not a finite number"};
  if (v < 0) throw Bad{key, fmt::format("negative ({})", n.Scalar())};
  return v;
}

// "HH:MM", 00:00 to 24:00.
int clock(const YAML::Node& n, const std::string& key) {
  const std::string s = n.IsScalar() ? n.Scalar() : "";
  auto digit = [&](std::size_t i) { return s[i] >= '0' && s[i] <= '9'; };
  // The length is tested first, so that the digit tests never index past the end of a short
  // string.
  if (s.size() != 5 || !digit(0) || !digit(1) || s[2] != ':' || !digit(3) || !digit(4)) {
    throw Bad{key, fmt::format("\"{}\" is not a time; want \"HH:MM\"", s)};
  }
  int h = (s[0] - '0') * 10 + (s[1] - '0'), m = (s[3] - '0') * 10 + (s[4] - '0');
  // 24:00 is allowed as the end of a day and gives 1440; 24:01 is refused.
  if (h > 24 || m > 59 || (h == 24 && m != 0)) {
    throw Bad{key, fmt::format("\"{}\" is not a time of day; want 00:00 to 24:00", s)};
  }
  return h * 60 + m;
}

// A plain number becomes a single band. A list keeps the file's order, because priceAt takes the
// first band that matches.
std::vector<priceBand> bands(const YAML::Node& n, const std::string& key) {
  if (!n) throw Bad{key, "missing"};
  if (n.IsScalar()) return {priceBand{price(n, key)}};
  if (!n.IsSequence()) throw Bad{key, "want a price or a list of bands"};
  if (n.size() == 0) throw Bad{key, "an empty list of bands"};
  std::vector<priceBand> out;
  for (std::size_t i = 0; i < n.size(); ++i) {
    const std::string at = fmt::format("{}[{}]", key, i);
    const YAML::Node b = n[i];
    if (!b.IsMap()) throw Bad{at, "want a band: price, and maybe days, from, to"};
    onlyKeys(b, at + ".", {"price", "days", "from", "to"});
    priceBand band;
    band.price = price(b["price"], at + ".price");
    if (const YAML::Node days = b["days"]) {
      if (!days.IsSequence() || days.size() == 0) throw Bad{at + ".days", "want a list of days: mon..sun, holiday"};
      for (std::size_t d = 0; d < days.size(); ++d) {
        const std::string name = days[d].IsScalar() ? days[d].Scalar() : "";
        auto it = std::find(kDayNames.begin(), kDayNames.end(), name);
        if (it == kDayNames.end()) {
          throw Bad{fmt::format("{}.days[{}]", at, d),
                    fmt::format("\"{}\" is not a day; want mon..sun or holiday", name)};
        }
        // Naming a day twice sets the same bit again and changes nothing. [mon, holiday] gives 1 |
        // 128 = 129.
        band.days |= static_cast<std::uint8_t>(1u << (it - kDayNames.begin()));
      }
    }
    if (const YAML::Node from = b["from"]) band.from = clock(from, at + ".from");
    if (const YAML::Node to = b["to"]) band.to = clock(to, at + ".to");
    // A band cannot run past midnight: 22:00 to 06:00 is refused here and has to be written as two
    // bands, 22:00 to 24:00 and 00:00 to 06:00.
    if (band.from >= band.to) {
      throw Bad{at, fmt::format("from {} is not before to {}", timeText(band.from), timeText(band.to))};
    }
    out.push_back(band);
  }
  return out;
}

// The first local time of the week (then of a holiday, if `holidays`) that no band prices.
void checkCovered(const std::vector<priceBand>& list, const std::string& key, bool holidays) {
  for (int day = 0; day < (holidays ? 8 : 7); ++day) {
    // On the holiday round weekday 0 is a mere filler, as matches() ignores the weekday once the
    // holiday flag is set.
    localTime t{day == kHoliday ? 0 : day, day == kHoliday, 0};
    std::vector<std::pair<int, int>> spans;
    for (const priceBand& b : list) {
      // A band's own start always lies within its hours, so the answer here depends on the day
      // alone.
      if (matches(b, localTime{t.weekday, t.holiday, b.from})) spans.emplace_back(b.from, b.to);
    }
    std::sort(spans.begin(), spans.end());
    int covered = 0;  // every minute before this has a price
    // One sweep over the sorted spans finds the first gap. 00:00-07:00 and 07:00-24:00 raise
    // covered to 420 and then 1440; if the second began at 08:00, 480 > 420 would end the sweep
    // and 07:00 be reported.
    for (const auto& [from, to] : spans) {
      if (from > covered) break;
      // A span that lies inside an earlier one ends sooner and must not pull the mark back.
      covered = std::max(covered, to);
    }
    if (covered < kMinutesPerDay) {
      throw Bad{key, fmt::format("no band gives a price on {} at {}", kDayNames[static_cast<std::size_t>(day)],
                                 timeText(covered))};
    }
  }
}

// "YYYY-MM-DD", a real date.
date::local_days holiday(const YAML::Node& n, const std::string& key) {
  const std::string s = n.IsScalar() ? n.Scalar() : "";
  bool shaped = s.size() == 10 && s[4] == '-' && s[7] == '-';
  // The digits are checked before std::stoi runs, which would throw on letters and accept blanks
  // or a sign.
  for (std::size_t i = 0; shaped && i < s.size(); ++i) shaped = i == 4 || i == 7 || (s[i] >= '0' && s[i] <= '9');
  if (shaped) {
    const int y = std::stoi(s.substr(0, 4));
    const auto m = static_cast<unsigned>(std::stoi(s.substr(5, 2)));
    const auto d = static_cast<unsigned>(std::stoi(s.substr(8, 2)));
    const date::year_month_day ymd{date::year{y}, date::month{m}, date::day{d}};
    // Refuses days the calendar does not have, such as 2026-02-30.
    if (ymd.ok()) return date::local_days{ymd};
  }
  throw Bad{key, fmt::format("\"{}\" is not a date; want YYYY-MM-DD", s)};
}

}  // namespace

// Filled in by parseTariffFile and handed out as const. Both price methods convert the instant
// with at() and then take the first matching band.
class fileSchedule final : public TariffSchedule {
 public:
  // Points into the time zone library's own database; not owned here.
  const date::time_zone* zone = nullptr;
  double charge = 0;
  std::vector<priceBand> importBands, exportBands;
  std::set<date::local_days> holidays;

  double dailyCharge() const override { return charge; }
  double importPrice(TimePoint t) const override { return priceAt(importBands, at(t)); }
  double exportPrice(TimePoint t) const override { return priceAt(exportBands, at(t)); }

  localTime at(TimePoint t) const {
    using namespace std::chrono;
    auto local = zone->to_local(floor<seconds>(t));
    // Flooring the local time, not the instant, makes the weekday and the holiday change at local
    // midnight.
    auto day = floor<date::days>(local);
    // date::weekday counts from Sunday = 0.
    int weekday = (static_cast<int>(date::weekday{day}.c_encoding()) + 6) % 7;
    // Wall-clock minutes since midnight, not elapsed ones: on a day when the clock jumps forward,
    // 07:30 is still 450 and matches the bands as written.
    int minute = static_cast<int>(duration_cast<minutes>(local - day).count());
    return localTime{weekday, holidays.count(day) != 0, minute};
  }
};

std::unique_ptr<const TariffSchedule> parseTariffFile(const std::string& text, std::string& error) {
  auto t = std::make_unique<fileSchedule>();
  try {
    YAML::Node root;
    try {
      root = YAML::Load(text);
    } catch (const YAML::Exception& e) {
      // yaml-cpp counts lines and columns from 0.
      error = fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
      return nullptr;
    }
    if (!root.IsMap()) throw Bad{"", "want a map of timezone, daily_charge, import, export, holidays"};
    onlyKeys(root, "", {"timezone", "daily_charge", "import", "export", "holidays"});

    const YAML::Node tz = root["timezone"];
    if (!tz) throw Bad{"timezone", "missing"};
    const std::string zone = tz.IsScalar() ? tz.Scalar() : "";
    try {
      // An unknown name is reported by an exception; catching it here gives an error that names
      // the key.
      t->zone = date::locate_zone(zone);
    } catch (const std::exception&) {
      throw Bad{"timezone", fmt::format("unknown time zone \"{}\"; want an IANA name such as Europe/Berlin", zone)};
    }

    t->charge = price(root["daily_charge"], "daily_charge");
    if (const YAML::Node days = root["holidays"]) {
      if (!days.IsSequence()) throw Bad{"holidays", "want a list of dates, YYYY-MM-DD"};
      for (std::size_t i = 0; i < days.size(); ++i)
        t->holidays.insert(holiday(days[i], fmt::format("holidays[{}]", i)));
    }
    t->importBands = bands(root["import"], "import");
    t->exportBands = bands(root["export"], "export");
    // A holiday needs a price only if the file lists one: bands for mon to sun alone pass without
    // holidays and fail with them. So the holidays are read before this point.
    checkCovered(t->importBands, "import", !t->holidays.empty());
    checkCovered(t->exportBands, "export", !t->holidays.empty());
    // The zone's rules are loaded here, not by the first exposition.
    (void)t->at(std::chrono::system_clock::now());
  } catch (const Bad& bad) {
    error = bad.key.empty() ? bad.what : bad.key + ": " + bad.what;
    return nullptr;
  } catch (const std::exception& e) {
    // yaml-cpp's conversions throw on shapes the checks above did not foresee.
    error = e.what();
    return nullptr;
  }
  return t;
}

}  // namespace inverter::exporter

// C linkage keeps the name unmangled, so that it can be looked up as kTariffFileParserSymbol, and
// the attribute exports it even if the module is built with hidden symbols. release() passes
// ownership to the caller; on failure *out is null.
extern "C" [[gnu::visibility("default")]] bool inverter_parse_tariff_file(
    const std::string* text, const inverter::exporter::TariffSchedule** out, std::string* error) {
  *out = inverter::exporter::parseTariffFile(*text, *error).release();
  return *out != nullptr;
}
