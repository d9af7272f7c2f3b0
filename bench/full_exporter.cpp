/*
 * Hand-builds one exporter that looks as if a scrape had just succeeded. The first call registers
 * the gauges, fills the cached readings and stamps the scrape time from a frozen clock; later
 * calls return the same object. A failure during set-up aborts the process, so callers get a
 * complete exporter or none.
 */
#include "full_exporter.h"

#include <cstdlib>
#include <cstdio>

#include "exporter/registers.h"

namespace inverter::bench {
namespace {

class StillClock final : public exporter::ScheduleClock {
 public:
  std::chrono::steady_clock::time_point now() override { return t_; }
  void sleepUntil(std::chrono::steady_clock::time_point) override {}

 private:
  const std::chrono::steady_clock::time_point t_ = std::chrono::steady_clock::now();
};

[[noreturn]] void Die(const Error& e) {
  std::fprintf(stderr, "bench setup: %s\n", e.message().c_str());
  std::abort();
}

}  // namespace

FullExporter& SharedExporter() {
  static FullExporter* f = [] {
    // Never deleted, so it stays valid through static destruction at exit.
    auto* fe = new FullExporter;
    // Static because deps carries only its address out of this lambda.
    static StillClock clock;
    exporter::Dependencies deps;
    deps.dial = []() -> Result<std::shared_ptr<net::Conn>> { return Errorf("no dongle in benchmarks"); };
    deps.clock = &clock;
    auto e = exporter::Exporter::New(fe->registry, fe->options, std::move(deps));
    if (!e.ok()) Die(e.error());
    fe->exp = std::move(*e);
    if (Error err = fe->exp->registerRegisterGauges()) Die(err);
    // Readings of every register with fractional parts, as a real scrape leaves them.
    double v = 0.1;
    for (const auto& [n, reg] : exporter::sungrowInputRegs) {
      fe->exp->lastValues[n] = v * reg.mult * 1234;
      v += 0.7;
    }
    // The clock keeps returning this same instant, so the cache's age stays zero.
    fe->exp->lastScrape = clock.now();
    fe->exp->scrapeStart->Set(1.7e9 + 0.123456);
    fe->exp->scrapeEnd->Set(1.7e9 + 0.654321);
    fe->exp->scrapeDuration->Set(0.0123456789);
    fe->exp->scrapeCounter->Increment();
    return fe;
  }();
  return *f;
}

}  // namespace inverter::bench
