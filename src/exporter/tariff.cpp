/*
 * Prices an instant from a compiled-in weekday calendar unless a tariff file's schedule is in
 * force, and publishes the results as three callback gauges. Each TariffInForce query takes one
 * snapshot through file() and falls back to the compiled-in values when it is null. set() swaps
 * the schedule under the mutex, and the snapshot's shared ownership keeps a replaced schedule
 * alive until the query using it ends.
 */
#include "exporter/tariff.h"

#include "exporter/tariff_file.h"

namespace inverter::exporter {
namespace {

constexpr std::int64_t kDay = 86400;

// Rounds down where C++ division truncates, so that instants before 1970 fall on the right day: -1
// / 86400 is 0, but FloorDiv gives -1.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

bool weekdayHours::isPeak(TimePoint t) const {
  using namespace std::chrono;
  std::int64_t local = floor<seconds>(t.time_since_epoch()).count() + zone.offsetSeconds;
  std::int64_t days = FloorDiv(local, kDay);
  // The second + 7 and % 7 keep earlier days within 0 to 6: day -5 gives -1, then 6, a Saturday.
  std::int64_t weekday = ((days + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday; Sunday is 0
  if (weekday == 0 || weekday == 6) return false;
  auto hour = static_cast<std::size_t>((local - days * kDay) / 3600);
  return on[hour];
}

const onOffPeakTariff& tariff93() {
  static const onOffPeakTariff* t = [] {
    std::array<bool, 24> on{};
    // Each entry is the hour's start, so 9 lasts until 10:00 and 20 until 21:00.
    for (int h : {7, 8, 9, 16, 17, 18, 19, 20}) on[static_cast<std::size_t>(h)] = true;
    auto calendar = std::make_shared<const weekdayHours>(weekdayHours{FixedZone{"UTC+10", 10 * 3600}, on});
    return new onOffPeakTariff{0.36198, 0.16855, [calendar](TimePoint p) { return calendar->isPeak(p); }};
  }();
  return *t;
}

void TariffInForce::set(std::shared_ptr<const TariffSchedule> file) {
  MutexLock lk(mu_);
  file_.swap(file);
  hasFile_.store(file_ != nullptr, std::memory_order_release);
  // The old tariff, if this held the last reference, goes when `file` does, outside the lock.
}

std::shared_ptr<const TariffSchedule> TariffInForce::file() const {
  // Only a shortcut: the pointer is still read under the lock, and may be null by then if set()
  // ran in between.
  if (!hasFile_.load(std::memory_order_acquire)) return nullptr;
  MutexLock lk(mu_);
  return file_;
}

double TariffInForce::dailyCharge() const {
  auto f = file();
  return f ? f->dailyCharge() : kDailyCharge;
}

double TariffInForce::importTariff(TimePoint t) const {
  auto f = file();
  return f ? f->importPrice(t) : tariff93().pricePerKWh(t);
}

double TariffInForce::exportTariff(TimePoint t) const {
  auto f = file();
  return f ? f->exportPrice(t) : kExportTariff;
}

TariffInForce& tariffInForce() {
  static TariffInForce* t = new TariffInForce;  // never destroyed: gauges may outlive main's statics
  return *t;
}

Error registerTariffGauges(metrics::Registry& registry, const TariffInForce& tariff) {
  // The callbacks keep this pointer, so `tariff` must outlive every collection that runs them.
  const TariffInForce* t = &tariff;
  if (Error e = registry.AddCallbackGauge(metrics::FullName("sungrow", "tariff", "daily_charge"), "units:$",
                                          [t] { return t->dailyCharge(); })) {
    return e;
  }
  if (Error e = registry.AddCallbackGauge(metrics::FullName("sungrow", "tariff", "import_tariff"), "units:$",
                                          [t] { return t->importTariff(std::chrono::system_clock::now()); })) {
    return e;
  }
  return registry.AddCallbackGauge(metrics::FullName("sungrow", "tariff", "export_tariff"), "units:$",
                                   [t] { return t->exportTariff(std::chrono::system_clock::now()); });
}

}  // namespace inverter::exporter
