#include "exporter/exporter.h"

#include <algorithm>

#include "base/time_format.h"
#include "dongle/dial.h"
#include "exporter/registers.h"
#include "exporter/scrape_deadline.h"
#include "exporter/tariff.h"
#include "metrics/process_collector.h"

namespace inverter::exporter {

Result<ScrapeFailure> parseScrapeFailure(std::string_view text) {
  if (text == "exit") return ScrapeFailure::kExit;
  if (text == "report") return ScrapeFailure::kReport;
  return Errorf("invalid value \"{}\" for flag -scrape-failure: want exit or report", text);
}

bool isFresh(std::chrono::steady_clock::time_point lastScrape, std::chrono::steady_clock::time_point now) {
  if (lastScrape == std::chrono::steady_clock::time_point{}) return false;
  return now - lastScrape <= maxScrapeAge;
}

Result<std::shared_ptr<net::Conn>> dialDongle(const Options& options, DialAttempt& attempt) {
  // The step that counts is the furthest any address got: a dongle that takes the connection
  // and then fails the exchange says more than a refusal elsewhere in the list.
  bool keyExchangeFailed = false;
  auto conn = dongle::dialInverterWith(
      options.inverterAddrs,
      [&](const std::string& addr) {
        dongle::DialStep step;
        auto c = dongle::dialSungrow(addr, dongle::kDialTimeout, attempt.deadline, &step);
        if (!c.ok() && step == dongle::DialStep::kKeyExchange) keyExchangeFailed = true;
        return c;
      },
      *attempt.log);
  if (!conn.ok()) {
    attempt.failedAt = keyExchangeFailed ? ScrapeStage::kKeyExchange : ScrapeStage::kDial;
    return conn.error();
  }
  return std::shared_ptr<net::Conn>(std::move(*conn));
}

Result<std::unique_ptr<Exporter>> Exporter::New(metrics::Registry& registry, const Options& options,
                                                Dependencies deps) {
  if (!deps.dial) {
    const Options* opts = &options;
    deps.dial = [opts](DialAttempt& attempt) { return dialDongle(*opts, attempt); };
  }
  std::unique_ptr<Exporter> e(new Exporter(registry, options, std::move(deps)));

  if (Error err = metrics::RegisterProcessCollector(registry)) return err;
  auto handler = metrics::ExpositionHandler::New(registry);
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
  auto health = ScrapeHealth::Register(registry);
  if (!health.ok()) return health.error();
  e->health_ = std::move(*health);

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
    Error err = registry_.AddCallbackGauge(
        metrics::FullName("sungrow", "inverter", reg.name), registerHelp(n, reg),
        [this, n] {
          ReadLock lk(scrapeMu);
          auto it = lastValues.find(n);
          return it == lastValues.end() ? 0.0 : it->second;
        },
        [this] { return readingsShown_.load(std::memory_order_relaxed); });
    if (err) return err;
  }
  return Error();
}

http::Response Exporter::statusHandler(const Request&) const {
  http::Response r;
  r.content_type = "text/plain; charset=utf-8";
  r.body = "current time: " + FormatTimeNow() + "\n";
  return r;
}

bool Exporter::outcomeFresh(std::chrono::steady_clock::time_point now) const {
  return isFresh(std::max(lastScrape, lastFailedRequest), now);
}

void Exporter::scrapeOnSchedule(std::chrono::steady_clock::time_point deadline) {
  const bool report = reportMode();
  // Nothing here watches the client: one that goes away does not shorten the scrape.
  bool ok = retries(
      4, std::chrono::seconds(2), 2,
      [this, report, deadline](int) REQUIRES(scrapeMu) {
        Error err = scrape(deadline);
        if (!err) {
          if (report) throttle_->succeeded();
          return true;
        }
        std::string line = fmt::format("Scrape error: {}", err);
        if (report) {
          throttle_->failedAttempt(line);
        } else {
          log_->Print(line);
        }
        return false;
      },
      rand_, clock_, deadline);
  health_->setUp(ok);
  if (!ok && !report) log_->Fatal("Multiple scrape attempts failed, aborting entirely");
  if (!ok) lastFailedRequest = clock_.now();
  readingsShown_.store(ok, std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point Exporter::deadlineOf(const Request& r,
                                                           std::chrono::steady_clock::time_point arrival) const {
  if (!reportMode()) return {};
  return scrapeDeadline(r.header(kScrapeTimeoutHeader), arrival).value_or(std::chrono::steady_clock::time_point{});
}

void Exporter::refresh(std::chrono::steady_clock::time_point deadline) {
  WriteLock lk(scrapeMu);
  if (outcomeFresh(clock_.now())) return;
  scrapeOnSchedule(deadline);
}

http::Response Exporter::metricsHandler(const Request& r) {
  const auto arrival = clock_.now();
  // Fresh readings are the common case; checking them under the read lock keeps concurrent
  // cached requests from queueing for the write lock one by one. A request that finds them
  // stale takes the write lock and checks again, as a scrape may have finished meanwhile.
  bool fresh;
  {
    ReadLock lk(scrapeMu);
    fresh = outcomeFresh(clock_.now());
  }
  if (!fresh) refresh(deadlineOf(r, arrival));
  // The exposition runs with the lock released: each register gauge takes it for reading.
  return promHandler_->Serve(r.acceptEncoding);
}

void Exporter::serveMetrics(const Request& r, http::Responder w) {
  const auto arrival = clock_.now();
  {
    MutexLock lk(parkMu_);
    if (!scraping_) {
      ++renders_;
      lk.unlock();
      // No writer holds or waits for scrapeMu while renders_ counts this one, so neither the
      // check nor the register gauges of the exposition wait.
      bool fresh;
      {
        ReadLock rl(scrapeMu);
        fresh = outcomeFresh(clock_.now());
      }
      http::Response out;
      if (fresh) out = promHandler_->Serve(r.acceptEncoding);
      lk.lock();
      if (--renders_ == 0 && scraping_) parkCv_.notify_all();
      if (fresh) {
        lk.unlock();
        w.respond(std::move(out));
        return;
      }
    }
    parked_.push_back(Parked{r.acceptEncoding, deadlineOf(r, arrival), std::move(w)});
    if (!scraper_.joinable()) scraper_ = std::thread([this] { scraperLoop(); });
  }
  parkCv_.notify_all();
}

void Exporter::startScraper() {
  MutexLock lk(parkMu_);
  if (!scraper_.joinable()) scraper_ = std::thread([this] { scraperLoop(); });
}

void Exporter::scraperLoop() {
  MutexLock lk(parkMu_);
  for (;;) {
    while (!stopping_ && parked_.empty()) parkCv_.wait(parkMu_);
    if (stopping_) return;
    scraping_ = true;
    while (renders_ != 0) parkCv_.wait(parkMu_);
    // The scrape answers everyone parked: it must be done before the first of them gives up.
    std::chrono::steady_clock::time_point deadline{};
    for (const Parked& p : parked_) {
      if (p.deadline != std::chrono::steady_clock::time_point{} &&
          (deadline == std::chrono::steady_clock::time_point{} || p.deadline < deadline)) {
        deadline = p.deadline;
      }
    }
    lk.unlock();
    refresh(deadline);
    lk.lock();
    // Every request parked until now gets an exposition rendered after that scrape; one that
    // parks while they are rendered waits for the next turn, which finds the readings fresh.
    std::vector<Parked> done;
    done.swap(parked_);
    lk.unlock();
    for (Parked& p : done) p.w.respond(promHandler_->Serve(p.acceptEncoding));
    done.clear();
    lk.lock();
    scraping_ = false;
  }
}

Exporter::~Exporter() {
  {
    MutexLock lk(parkMu_);
    stopping_ = true;
  }
  parkCv_.notify_all();
  if (scraper_.joinable()) scraper_.join();
}

}  // namespace inverter::exporter
