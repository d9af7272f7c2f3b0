// The exporter's process-wide state and its HTTP handlers: the cached readings and their lock,
// the scraper metrics, the register gauges and the status page.
//
// Locking: scrapeMu guards lastValues, lastScrape and lastFailedRequest. A scrape holds it for
// writing over the whole check-and-scrape; each register gauge takes it for reading around one
// lookup. The metric handles are safe for concurrent use; the options are written once, before
// serving.
//
// Serving /metrics without holding a server thread (serveMetrics): fresh readings are rendered
// and answered at once on the caller's thread. A request that finds them stale, or finds a
// scrape under way, is parked; one scraper thread of the exporter's own (startScraper, or the
// first parked request, starts it) runs the check-and-scrape under scrapeMu and then answers every parked
// request, each with an exposition rendered after that scrape. Renders on server threads and
// the scraper's write lock never meet: the scraper announces itself, new requests park, and it
// waits for the renders already running (microseconds) before it takes the lock, so a server
// thread never waits for scrapeMu.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include "base/duration.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "base/random.h"
#include "base/result.h"
#include "base/rwlock.h"
#include "exporter/error_log_throttle.h"
#include "exporter/retries.h"
#include "exporter/scrape.h"
#include "exporter/scrape_health.h"
#include "http/message.h"
#include "http/server.h"
#include "metrics/handler.h"
#include "metrics/registry.h"

namespace inverter::exporter {

// What a request does when all its scrape attempts fail.
enum class ScrapeFailure {
  kExit,    // log "Multiple scrape attempts failed, aborting entirely" and end the process
  kReport,  // answer without the inverter's readings, with sungrow_scraper_up 0
};
// "exit" or "report"; anything else fails with
// "invalid value \"%s\" for flag -scrape-failure: want exit or report".
Result<ScrapeFailure> parseScrapeFailure(std::string_view text);

// The command-line option values.
struct Options {
  std::string httpAddr = ":9455";
  std::string inverterAddrs = "inverter-dongle:502,192.168.1.50:502";
  Duration scrapeInterval = std::chrono::seconds(15);
  ScrapeFailure scrapeFailure = ScrapeFailure::kExit;
};

// Readings at most this old are served without scraping.
inline constexpr Duration maxScrapeAge = std::chrono::seconds(3);

// Whether readings taken at `lastScrape` are still fresh at `now`: at most maxScrapeAge old,
// exactly maxScrapeAge included. The zero time (no scrape yet) is older than any bound.
bool isFresh(std::chrono::steady_clock::time_point lastScrape, std::chrono::steady_clock::time_point now);

// Dials the dongle addresses of `options` through the key exchange, as a scrape does when no
// other dialer is given: bounded by the attempt's deadline as well as by the usual 10 s per
// step, each failed address logged to the attempt's logger, and a failure's step (the furthest
// any address got) in attempt.failedAt.
Result<std::shared_ptr<net::Conn>> dialDongle(const Options& options, DialAttempt& attempt);

// What the exporter reaches the outside world through; tests replace them.
struct Dependencies {
  ConnDialer dial;  // empty: the dongle addresses of the options, through the key exchange
  Rand* rand = &GlobalRand();
  const Logger* log = &DefaultLogger();
  ScheduleClock* clock = &steadyScheduleClock();
};

using http::Request;

class Exporter {
 public:
  // Registers the exposition handler's metrics, the four scraper metrics, the scrape-interval
  // gauge and the tariff gauges, in that order. `options` must outlive the exporter.
  static Result<std::unique_ptr<Exporter>> New(metrics::Registry& registry, const Options& options,
                                               Dependencies deps = {});

  // One callback gauge per register of the map, reading lastValues under scrapeMu.
  Error registerRegisterGauges() EXCLUDES(scrapeMu);

  // "current time: <now>\n" for every path but /metrics.
  http::Response statusHandler(const Request& r) const;
  // Brings the readings up to date under scrapeMu (scraping on the retry schedule when they
  // are stale), releases the lock, then renders every registered metric. When four attempts
  // fail in a row the process ends: "Multiple scrape attempts failed, aborting entirely".
  // With -scrape-failure=report it answers instead, without the register gauges and with
  // sungrow_scraper_up 0, and that outcome is kept as fresh readings are; then the request's
  // X-Prometheus-Scrape-Timeout-Seconds, less half a second, bounds its attempts and delays,
  // and runs of identical errors are logged through the throttle.
  // Blocks the calling thread for as long as that takes.
  http::Response metricsHandler(const Request& r) EXCLUDES(scrapeMu);
  // The same answer for the HTTP server, without blocking its thread (see the file comment).
  void serveMetrics(const Request& r, http::Responder w) EXCLUDES(scrapeMu, parkMu_);
  // Starts the scraper thread now rather than with the first parked request, so that the
  // process's thread count is settled before it serves.
  void startScraper() EXCLUDES(parkMu_);

  // One scrape attempt; the caller holds scrapeMu for writing. A failure is counted in
  // sungrow_scraper_errors_total by the step that failed. With a deadline (not the zero time
  // point) no step of the attempt runs past it.
  Error scrape(std::chrono::steady_clock::time_point deadline = {}) REQUIRES(scrapeMu);

  const ScrapeHealth& health() const { return *health_; }

  ~Exporter();  // stops the scraper thread; parked requests are answered 500

  const Options& options() const { return options_; }

  // Shared with the scrape cycle.
  RWMutex scrapeMu;
  std::map<std::uint16_t, double> lastValues GUARDED_BY(scrapeMu);
  std::chrono::steady_clock::time_point lastScrape GUARDED_BY(scrapeMu){};  // {} = never
  // When the last request whose attempts all failed (in report mode) gave up; {} = never.
  std::chrono::steady_clock::time_point lastFailedRequest GUARDED_BY(scrapeMu){};
  prometheus::Counter* scrapeCounter = nullptr;
  prometheus::Gauge* scrapeStart = nullptr;
  prometheus::Gauge* scrapeEnd = nullptr;
  prometheus::Gauge* scrapeDuration = nullptr;

 private:
  Exporter(metrics::Registry& registry, const Options& options, Dependencies deps)
      : registry_(registry),
        options_(options),
        dial_(std::move(deps.dial)),
        rand_(*deps.rand),
        log_(deps.log),
        clock_(*deps.clock),
        throttle_(std::make_unique<ErrorLogThrottle>(*log_, clock_)) {}

  metrics::Registry& registry_;
  const Options& options_;
  ConnDialer dial_;
  Rand& rand_;
  const Logger* log_;
  ScheduleClock& clock_;
  std::unique_ptr<metrics::ExpositionHandler> promHandler_;
  std::unique_ptr<ScrapeHealth> health_;
  std::unique_ptr<ErrorLogThrottle> throttle_;  // report mode's log of failures
  // False while the latest outcome is a request whose attempts all failed: the register gauges
  // are left out. Written under scrapeMu held for writing, read without it.
  std::atomic<bool> readingsShown_{true};

  bool reportMode() const { return options_.scrapeFailure == ScrapeFailure::kReport; }
  // Whether the latest outcome, good or failed, is at most maxScrapeAge old; scrapeMu held.
  bool outcomeFresh(std::chrono::steady_clock::time_point now) const REQUIRES_SHARED(scrapeMu);
  // The retry schedule for a stale request, and what its outcome leaves behind; scrapeMu held
  // for writing. In exit mode a failed schedule ends the process.
  void scrapeOnSchedule(std::chrono::steady_clock::time_point deadline) REQUIRES(scrapeMu);
  Error scrapeAttempt(std::chrono::steady_clock::time_point deadline, ScrapeStage& failedAt) REQUIRES(scrapeMu);

  // In report mode, the point that the request's scrape time-out header (less half a second)
  // sets, counted from its arrival; the zero time point otherwise.
  std::chrono::steady_clock::time_point deadlineOf(const Request& r,
                                                   std::chrono::steady_clock::time_point arrival) const;
  // The check-and-scrape under scrapeMu for writing, bounded by `deadline` (see scrapeOnSchedule).
  void refresh(std::chrono::steady_clock::time_point deadline) EXCLUDES(scrapeMu);
  void scraperLoop() EXCLUDES(scrapeMu, parkMu_);

  struct Parked {
    std::string acceptEncoding;
    // The scrape that answers the parked requests runs to the earliest of their deadlines.
    std::chrono::steady_clock::time_point deadline;
    http::Responder w;
  };
  Mutex parkMu_;
  CondVar parkCv_;  // a request parked, a render ended, or stopping
  std::vector<Parked> parked_ GUARDED_BY(parkMu_);
  bool scraping_ GUARDED_BY(parkMu_) = false;  // new requests park meanwhile
  int renders_ GUARDED_BY(parkMu_) = 0;        // renders running on server threads
  bool stopping_ GUARDED_BY(parkMu_) = false;
  std::thread scraper_ GUARDED_BY(parkMu_);  // started with the first parked request
};

}  // namespace inverter::exporter
