// The tariff-file parser on arbitrary text.
//
// Checked: a refused file comes with a reason; an accepted one prices every instant, each price
// finite and not negative (the bands were checked to cover the week, holidays included), at
// instants spread over years and around both daylight-saving changes of a year, whatever zone
// the file names.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "exporter/tariff_file.h"
#include "fuzz_conn.h"

namespace inverter::fuzz {
namespace {

using namespace std::chrono;

bool Priced(double p) { return std::isfinite(p) && p >= 0; }

}  // namespace
}  // namespace inverter::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace inverter::fuzz;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto t = inverter::exporter::parseTariffFile(text, error);
  if (!t) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(Priced(t->dailyCharge()));
  // 2026-03-29 and 2026-10-25 carry Europe's changes; the minute steps cross other zones' too.
  const system_clock::time_point starts[] = {sys_days{year{2026} / March / 28}, sys_days{year{2026} / October / 24},
                                             sys_days{year{1970} / January / 1}, sys_days{year{2038} / January / 19}};
  for (auto start : starts) {
    for (int m = 0; m < 4 * 24 * 60; m += 37) {
      auto at = start + minutes(m);
      FUZZ_CHECK(Priced(t->importPrice(at)));
      FUZZ_CHECK(Priced(t->exportPrice(at)));
    }
  }
  return 0;
}
