#include "exporter/exporter.h"

#include <mutex>
#include <shared_mutex>

#include "base/time_format.h"
#include "exporter/registers.h"
#include "exporter/tariff.h"
#include "metrics/process_collector.h"

namespace inverter::exporter {

Result<std::unique_ptr<Exporter>> Exporter::Create(metrics::Registry& registry, const Options& options) {
  std::unique_ptr<Exporter> e(new Exporter(registry, options));

  if (Error err = metrics::RegisterProcessCollector(registry)) return err;
  auto handler = metrics::ExpositionHandler::Create(registry);
  if (!handler.ok()) return handler.error();
  e->promHandler_ = std::move(*handler);

  using metrics::FullName;
  auto counter = registry.AddCounter(FullName("sungrow", "scraper", "scrapes_total"),
                                     "Number of successful scrapes of the inverter input registers");
  if (!counter.ok()) return counter.error();
  e->scrapeCounter = *counter;
  struct {
    const char* name;
    const char* help;
    prometheus::Gauge** handle;
  } gauges[] = {
      {"scrape_start", "Start time of the most recent scrape attempt", &e->scrapeStart},
      {"scrape_end", "End time of the most recent successful scrape", &e->scrapeEnd},
      {"scrape_duration", "units:s", &e->scrapeDuration},
  };
  for (const auto& g : gauges) {
    auto gauge = registry.AddGauge(FullName("sungrow", "scraper", g.name), g.help);
    if (!gauge.ok()) return gauge.error();
    *g.handle = *gauge;
  }

  // The option is written once, by the parser, before serving starts: no lock.
  const Options* opts = &options;
  if (Error err = registry.AddCallbackGauge(FullName("sungrow", "scraper", "scrape_interval"), "units:s",
                                            [opts] { return DurationSeconds(opts->scrapeInterval); })) {
    return err;
  }
  if (Error err = registerTariffGauges(registry)) return err;
  return e;
}

Error Exporter::registerRegisterGauges() {
  for (const auto& [number, reg] : sungrowInputRegs) {
    std::uint16_t n = number;
    Error err = registry_.AddCallbackGauge(metrics::FullName("sungrow", "inverter", reg.name),
                                           registerHelp(n, reg), [this, n] {
                                             std::shared_lock lk(scrapeMu);
                                             auto it = lastValues.find(n);
                                             return it == lastValues.end() ? 0.0 : it->second;
                                           });
    if (err) return err;
  }
  return Error();
}

metrics::Response Exporter::statusHandler(const Request&) const {
  metrics::Response r;
  r.content_type = "text/plain; charset=utf-8";
  r.body = "current time: " + FormatTimeNow() + "\n";
  return r;
}

metrics::Response Exporter::metricsHandler(const Request& r) {
  return promHandler_->Serve(r.acceptEncoding);
}

}  // namespace inverter::exporter
