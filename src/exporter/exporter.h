// The exporter's process-wide state and its HTTP handlers: the cached readings and their lock,
// the scraper metrics, the register gauges and the status page.
//
// Locking: scrapeMu guards lastValues and lastScrape. A scrape holds it for writing over the
// whole check-and-scrape; each register gauge takes it for reading around one lookup. The
// metric handles are safe for concurrent use; the options are written once, before serving.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include "base/duration.h"
#include "base/result.h"
#include "base/rwlock.h"
#include "metrics/handler.h"
#include "metrics/registry.h"

namespace inverter::exporter {

// The command-line option values.
struct Options {
  std::string httpAddr = ":9455";
  std::string inverterAddrs = "inverter-dongle:502,192.168.1.50:502";
  Duration scrapeInterval = std::chrono::seconds(15);
};

// What a handler sees of a request.
struct Request {
  std::string method;
  std::string path;
  std::string acceptEncoding;
};

class Exporter {
 public:
  // Registers the exposition handler's metrics, the four scraper metrics, the scrape-interval
  // gauge and the tariff gauges, in that order. `options` must outlive the exporter.
  static Result<std::unique_ptr<Exporter>> Create(metrics::Registry& registry, const Options& options);

  // One callback gauge per register of the map, reading lastValues under scrapeMu.
  Error registerRegisterGauges();

  // "current time: <now>\n" for every path but /metrics.
  metrics::Response statusHandler(const Request& r) const;
  // The exposition of every registered metric.
  metrics::Response metricsHandler(const Request& r);

  const Options& options() const { return options_; }

  // Shared with the scrape cycle.
  RWMutex scrapeMu;
  std::map<std::uint16_t, double> lastValues;          // guarded by scrapeMu
  std::chrono::steady_clock::time_point lastScrape{};  // guarded by scrapeMu; {} = never
  prometheus::Counter* scrapeCounter = nullptr;
  prometheus::Gauge* scrapeStart = nullptr;
  prometheus::Gauge* scrapeEnd = nullptr;
  prometheus::Gauge* scrapeDuration = nullptr;

 private:
  Exporter(metrics::Registry& registry, const Options& options) : registry_(registry), options_(options) {}

  metrics::Registry& registry_;
  const Options& options_;
  std::unique_ptr<metrics::ExpositionHandler> promHandler_;
};

}  // namespace inverter::exporter
