// The compiled-in time-of-use electricity tariff: a daily charge, an import price that follows
// weekday peak hours in a fixed UTC+10 zone (no daylight saving, no public holidays), and an
// export price. Immutable after start-up; safe from any thread. A tariff file (tariff_file.h)
// may take its place in TariffInForce, which the gauges read.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "metrics/registry.h"

namespace inverter::exporter {

using TimePoint = std::chrono::system_clock::time_point;

// A zone at a fixed offset east of UTC.
struct FixedZone {
  std::string name;
  int offsetSeconds;
};

// A weekly peak-hour calendar: on[h] is whether the hour from h:00 local time is a peak hour on
// Monday to Friday. Saturdays and Sundays are off-peak throughout.
struct weekdayHours {
  FixedZone zone;
  std::array<bool, 24> on;

  // Depends only on the instant: minutes and seconds play no part.
  bool isPeak(TimePoint t) const;
};

struct onOffPeakTariff {
  double onPeak;
  double offPeak;
  std::function<bool(TimePoint)> isPeak;

  double pricePerKWh(TimePoint t) const { return isPeak(t) ? onPeak : offPeak; }
};

inline constexpr double kDailyCharge = 1.26389;
inline constexpr double kExportTariff = 0.10869;

// The configured tariff: 0.36198 peak, 0.16855 off-peak, peak 07-10 and 16-21 on weekdays.
const onOffPeakTariff& tariff93();

class TariffSchedule;

// The tariff the gauges publish: the compiled-in one until set() puts a file's in force, from
// then on until the next set(). Thread-safe: set() may run while the gauges are collected; a
// collection sees either tariff whole.
class TariffInForce {
 public:
  // A null file puts the compiled-in tariff back.
  void set(std::shared_ptr<const TariffSchedule> file) EXCLUDES(mu_);

  double dailyCharge() const;
  double importTariff(TimePoint t) const;
  double exportTariff(TimePoint t) const;

 private:
  std::shared_ptr<const TariffSchedule> file() const EXCLUDES(mu_);

  mutable Mutex mu_;
  std::shared_ptr<const TariffSchedule> file_ GUARDED_BY(mu_);  // null: the compiled-in tariff
  // Whether file_ is set, so that without a tariff file a collection takes no lock.
  std::atomic<bool> hasFile_{false};
};

// The process's tariff, read by the gauges that registerTariffGauges registers by default.
TariffInForce& tariffInForce();

// Registers sungrow_tariff_daily_charge, sungrow_tariff_import_tariff (read from the system
// clock at each collection) and sungrow_tariff_export_tariff, each reading `tariff`.
Error registerTariffGauges(metrics::Registry& registry, const TariffInForce& tariff = tariffInForce());

}  // namespace inverter::exporter
