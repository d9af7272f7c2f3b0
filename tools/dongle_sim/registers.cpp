/*
 * Supplies input register values, either fixed ones loaded from JSON or a simulated solar day. The
 * simulation is a pure function of the time: sun height, a per-day clearness and flicker give the
 * PV power, a load curve gives the household use, and summing both minute by minute since midnight
 * gives the day's energy. DayProfileAt turns these into raw registers, and Read picks the
 * requested ones from whichever source is active. As nothing is carried over between calls, a
 * restart continues the same curves and counters.
 */
#include "registers.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <fstream>
#include <numbers>

#include <nlohmann/json.hpp>

namespace inverter::dongle_sim {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kPeakPvWatts = 5200;  // a 5 kW inverter on a slightly larger array
constexpr int kMinutesPerDay = 24 * 60;
constexpr long kEpochDay = 19000;  // the day the counters started (mid 2022)

// Sun height as a share of noon's, 0 at night.
double Sun(double hour) {
  // The cut-off also keeps the sine from going negative, where pow with a fractional exponent
  // would give NaN. The peak is at 12.5, where the sine is 1; at 9.5 the result is about 0.64.
  if (hour <= 6.5 || hour >= 18.5) return 0;
  return std::pow(std::sin(kPi * (hour - 6.5) / 12), 1.3);
}

// Passing clouds take up to 6% off.
double Flicker(double hour) { return 1 - 0.03 * (1 + std::sin(hour * 37.0) * std::sin(hour * 5.3)); }

// How clear a day is, from 0.7 to 1, fixed per day.
double Clearness(long day) {
  // The fractional part of a large multiple of a sine works as a repeatable hash of the day
  // number, so no random state has to be kept.
  double x = std::sin(static_cast<double>(day) * 12.9898) * 43758.5453;
  return 0.7 + 0.3 * (x - std::floor(x));
}

double PvWatts(double hour, double clearness) { return kPeakPvWatts * Sun(hour) * clearness * Flicker(hour); }

double AcWatts(double pv) { return pv * 0.965; }

// Household use: a base load with morning and evening peaks.
double LoadWatts(double hour) {
  // A bell curve around `at`: the full `watts` at the centre, about 37% of it `width` hours away.
  auto bump = [hour](double at, double width, double watts) {
    double x = (hour - at) / width;
    return watts * std::exp(-x * x);
  };
  return 320 + bump(7.3, 0.8, 1100) + bump(12.5, 1.0, 400) + bump(18.7, 1.4, 1600) +
         60 * std::sin(hour * 9.0) * std::sin(hour * 9.0);
}

// Watt-hours and minutes summed from midnight. Export and import are kept apart, so surplus at
// noon does not cancel what was drawn in the morning.
struct Energy {
  double yield_wh = 0, export_wh = 0, import_wh = 0;
  int running_minutes = 0;
};

// Energy from midnight up to `minutes` into the day, one step a minute.
Energy Integrate(double clearness, int minutes) {
  Energy e;
  for (int m = 0; m < minutes; ++m) {
    // Each minute is sampled at its middle and counts as a sixtieth of an hour: 3000 W adds 50 Wh.
    double hour = (m + 0.5) / 60.0;
    double ac = AcWatts(PvWatts(hour, clearness));
    double grid = ac - LoadWatts(hour);
    e.yield_wh += ac / 60;
    if (grid > 0)
      e.export_wh += grid / 60;
    else
      e.import_wh += -grid / 60;
    if (ac > 0) ++e.running_minutes;
  }
  return e;
}

// Upper bounds of a whole day's energy, so that the totals (a fixed amount per past day plus
// today's) never step back at midnight.
const Energy& DayBound() {
  static const Energy bound = [] {
    Energy brightest = Integrate(1.0, kMinutesPerDay);
    // Import is highest on the dullest day, as less sun leaves more to draw, while yield and
    // export peak on the brightest. The 0.7 and 1.0 must match the range of Clearness. If a day
    // were bounded at 30 kWh and made 25, the total would step up by 5 at midnight.
    Energy dullest = Integrate(0.7, kMinutesPerDay);
    Energy b;
    b.yield_wh = brightest.yield_wh;
    b.export_wh = brightest.export_wh;
    b.import_wh = dullest.import_wh;
    b.running_minutes = kMinutesPerDay;
    return b;
  }();
  return bound;
}

// Rounds to the nearest integer and clamps to 0 to 0xFFFE: -3 becomes 0 and 70000 becomes 65534.
// Signed values go through Put32 instead.
std::uint16_t Raw(double v) {
  long r = std::lround(v);
  if (r < 0) r = 0;
  if (r > 0xFFFE) r = 0xFFFE;  // 0xFFFF would read as a misread
  return static_cast<std::uint16_t>(r);
}

void Put32(std::map<std::uint16_t, std::uint16_t>& regs, std::uint16_t reg, std::int64_t v) {
  // A negative value is stored in two's complement: -1500 is 0xFFFFFA24, so reg gets 0xFA24 and
  // reg + 1 gets 0xFFFF.
  auto u = static_cast<std::uint32_t>(v);
  regs[reg] = static_cast<std::uint16_t>(u & 0xFFFF);  // low word first
  regs[static_cast<std::uint16_t>(reg + 1)] = static_cast<std::uint16_t>(u >> 16);
}

}  // namespace

std::map<std::uint16_t, std::uint16_t> DayProfileAt(std::chrono::system_clock::time_point now) {
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&tt, &local);
  const double hour = local.tm_hour + local.tm_min / 60.0 + local.tm_sec / 3600.0;
  const int minutes = local.tm_hour * 60 + local.tm_min;
  // Days since the Unix epoch, counted in local time.
  const long day = static_cast<long>((tt + local.tm_gmtoff) / 86400);
  // A clock set before the counters' start day gives no past days, so the totals do not fall below
  // their starting values.
  const long past_days = day > kEpochDay ? day - kEpochDay : 0;

  const double clear = Clearness(day);
  const double sun = Sun(hour);
  const double pv = PvWatts(hour, clear);
  // The second string gets the remainder, so the two always add up to pv.
  const double pv1 = pv * 0.55, pv2 = pv - pv1;
  const double ac = AcWatts(pv);
  const double load = LoadWatts(hour);
  // The day is summed again from midnight on each call, at most 1439 steps, up to the last full
  // minute.
  const Energy today = Integrate(clear, minutes);
  const Energy& bound = DayBound();
  const auto days = static_cast<double>(past_days);

  std::map<std::uint16_t, std::uint16_t> r;
  r[5001] = 50;  // 5.0 kW
  r[5003] = Raw(today.yield_wh / 100);
  // In whole kWh. Register 5144 below holds the same total in tenths, hence its start of 120000
  // against 12000 here; change the two together.
  Put32(r, 5004, static_cast<std::int64_t>(12000 + (days * bound.yield_wh + today.yield_wh) / 1000));
  Put32(r, 5006, 9000 + past_days * 24 + local.tm_hour);
  r[5008] = Raw(215 + 160 * sun + 15 * std::sin(hour * 0.9));
  if (pv > 0) {
    const double v1 = 330 + 45 * std::sqrt(sun) + 3 * std::sin(hour * 13);
    const double v2 = 318 + 42 * std::sqrt(sun) + 3 * std::sin(hour * 11);
    // Volts and amperes are stored in tenths: 2600 W at 375 V gives 3750 and 69. Without PV power
    // the four registers are left out and so read 0.
    r[5011] = Raw(v1 * 10);
    r[5012] = Raw(pv1 / v1 * 10);
    r[5013] = Raw(v2 * 10);
    r[5014] = Raw(pv2 / v2 * 10);
  }
  Put32(r, 5017, std::lround(pv));
  const double grid_v = 240 + 3 * std::sin(hour * 1.7) + 1 * std::sin(hour * 11);
  r[5019] = Raw(grid_v * 10);
  r[5022] = Raw(ac / grid_v * 10);
  Put32(r, 5031, std::lround(ac));
  Put32(r, 5033, std::lround(pv > 0 ? 60 * sun - 25 : 0));
  r[5035] = static_cast<std::uint16_t>(pv > 0 ? 985 + std::lround(14 * sun) : 1000);
  r[5036] = Raw(500 + std::sin(hour * 5));
  r[5049] = 30;  // 3.0 kVA
  // The meter counts import as positive: drawing at night, feeding in around noon.
  const std::int64_t meter = std::lround(load - ac);
  // Negative when the inverter makes more than the house uses: a load of 500 W against 2000 W of
  // output gives -1500.
  Put32(r, 5083, meter);
  Put32(r, 5085, meter);
  Put32(r, 5091, std::lround(load));
  Put32(r, 5093, std::lround(today.export_wh / 100));
  Put32(r, 5095, std::lround(30000 + (days * bound.export_wh + today.export_wh) / 100));
  Put32(r, 5097, std::lround(today.import_wh / 100));
  Put32(r, 5099, std::lround(20000 + (days * bound.import_wh + today.import_wh) / 100));
  r[5113] = static_cast<std::uint16_t>(today.running_minutes);
  Put32(r, 5144, std::lround(120000 + (days * bound.yield_wh + today.yield_wh) / 100));
  r[5148] = Raw(5000 + 4 * std::sin(hour * 5) + 2 * std::sin(hour * 23));
  return r;
}

Result<Registers> Registers::FromFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Errorf("registers file {}: cannot open", path);
  // With exceptions off, a syntax error gives a discarded value, which has to be tested before any
  // other use of doc.
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Errorf("registers file {}: not valid JSON", path);
  if (!doc.is_object()) return Errorf("registers file {}: want an object of register: value", path);
  Registers regs;
  for (const auto& [key, value] : doc.items()) {
    int reg = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), reg);
    // The whole key must be the number, so "5001x" is refused. Register 0 is refused too, since
    // numbering starts at 1.
    if (ec != std::errc() || end != key.data() + key.size() || reg < 1 || reg > 65535) {
      return Errorf("registers file {}: '{}' is not a register number from 1 to 65535", path, key);
    }
    // The type test comes first because get would throw on a string. A fraction such as 50.5 is
    // refused, not rounded.
    if (!value.is_number_integer() || value.get<long long>() < 0 || value.get<long long>() > 65535) {
      return Errorf("registers file {}: register {}: want a raw value from 0 to 65535, got {}", path, key,
                    value.dump());
    }
    regs.fixed_[static_cast<std::uint16_t>(reg)] = static_cast<std::uint16_t>(value.get<long long>());
  }
  return regs;
}

Registers Registers::DayProfile() {
  Registers regs;
  regs.profile_ = true;
  return regs;
}

std::vector<std::uint16_t> Registers::Read(std::uint16_t address, std::uint16_t count,
                                           std::chrono::system_clock::time_point now) const {
  std::map<std::uint16_t, std::uint16_t> profile;
  // The profile is computed once per call, so both halves of a 32-bit value read together belong
  // to the same moment.
  if (profile_) profile = DayProfileAt(now);
  const auto& values = profile_ ? profile : fixed_;
  std::vector<std::uint16_t> out(count, 0);
  for (std::uint32_t i = 0; i < count; ++i) {
    // The sum is made in 32 bits so that it cannot wrap round to register 0. Address 5000 gives
    // register 5001 first.
    std::uint32_t reg = address + 1u + i;
    if (reg > 0xFFFF) break;  // address 65535 would be register 65536, which has no number
    if (auto it = values.find(static_cast<std::uint16_t>(reg)); it != values.end()) out[i] = it->second;
  }
  return out;
}

}  // namespace inverter::dongle_sim
