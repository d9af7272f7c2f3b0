// A time-of-use tariff read from a YAML file, in place of the compiled-in one:
//
//   timezone: Europe/Berlin      # IANA name, from the system's tzdata
//   daily_charge: 0.4            # $ per day
//   export: 0.081                # $ per kWh: a number, or a list of bands as under import
//   import:                      # the first band that matches the local time wins
//     - price: 0.42
//       days: [mon, tue, wed, thu, fri]   # mon..sun and holiday; none given: every day
//       from: "07:00"            # local time, inclusive; none given: 00:00
//       to: "09:00"              # exclusive, "24:00" allowed; none given: 24:00
//     - price: 0.21
//   holidays: [2026-12-25]       # on these local dates only bands naming holiday, or no days, apply
//
// Every field is checked when the file is read: unknown keys, an unknown zone, a bad day, date or
// time, from >= to, a negative or missing price, and bands that leave some local time of the week
// (of a holiday too, when there are holidays) without a price. Once read, prices are a pure
// function of the instant.
//
// The parser (yaml-cpp) and the time zones (date/tz.h, which reads the system's tzdata) live in a
// module, libinverter_tariff_file.so, that the exporter loads only when it is given a tariff
// file: linked in, their libraries and static initialisers cost about half a megabyte of resident
// memory in every exporter. Tests link the parser directly.
//
// Thread-safety: a TariffSchedule is immutable; any number of threads may ask it for prices.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"

namespace inverter::exporter {

// A tariff read from a file. Its vtable lives in the module, which is never unloaded.
class TariffSchedule {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~TariffSchedule() = default;

  virtual double dailyCharge() const = 0;
  // $ per kWh at `t`, by the local time in the file's zone.
  virtual double importPrice(TimePoint t) const = 0;
  virtual double exportPrice(TimePoint t) const = 0;
};

// The module's entry point, looked up by name: parseTariffFile across the module boundary. On
// success *out is a new schedule that the caller owns.
using TariffFileParser = bool (*)(const std::string* text, const TariffSchedule** out, std::string* error);
inline constexpr char kTariffFileParserSymbol[] = "inverter_parse_tariff_file";

// Reads and checks the file with `parser`, by default the module's (loaded at the first call
// from beside the executable, or from ../lib/inverter_exporter/ next to its directory, and never
// unloaded). Errors name the file, the key and what is wrong, as "tariff file PATH:
// import[1].from: ..."; a file that is no YAML gives the line and column; a missing module says
// where it was looked for. Thread-safe.
Result<std::shared_ptr<const TariffSchedule>> loadTariffFile(const std::string& path,
                                                             TariffFileParser parser = nullptr);

// The parser itself, as the module runs it. Null and the error's text (what follows
// "tariff file PATH: ") on failure.
std::unique_ptr<const TariffSchedule> parseTariffFile(const std::string& text, std::string& error);

}  // namespace inverter::exporter

// Defined in the module (and in the parser objects that tests link).
extern "C" bool inverter_parse_tariff_file(const std::string* text, const inverter::exporter::TariffSchedule** out,
                                           std::string* error);
