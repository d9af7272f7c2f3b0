// How the exporter's scrapes fare, as two metrics of its own:
//   sungrow_scraper_up                    1 after a successful scrape, 0 after a request whose
//                                         attempts all failed (0 before the first request)
//   sungrow_scraper_errors_total{stage}   failed attempts, each counted once by the step that
//                                         failed: dial, key_exchange, read or parse
// Every stage's series exists from registration on, at 0, so a rate over it is never empty.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include "base/result.h"
#include "metrics/registry.h"

namespace inverter::exporter {

// The step of a scrape attempt that failed.
enum class ScrapeStage {
  kDial,         // no TCP connection to any address
  kKeyExchange,  // a dongle took the connection but the key exchange failed
  kRead,         // a Modbus exchange failed, or its reply had the wrong size
  kParse,        // a register's value was rejected by its decoder
};
inline constexpr std::array<ScrapeStage, 4> kScrapeStages = {ScrapeStage::kDial, ScrapeStage::kKeyExchange,
                                                             ScrapeStage::kRead, ScrapeStage::kParse};

// "dial", "key_exchange", "read", "parse": the values of the stage label.
std::string_view stageName(ScrapeStage stage);

class ScrapeHealth {
 public:
  // Registers both metrics in `registry`.
  static Result<std::unique_ptr<ScrapeHealth>> Register(metrics::Registry& registry);

  void countFailedAttempt(ScrapeStage stage);
  void setUp(bool up) { up_->Set(up ? 1 : 0); }

  double failedAttempts(ScrapeStage stage) const;
  double up() const { return up_->Value(); }

 private:
  struct Counters;
  ScrapeHealth(prometheus::Gauge* up, std::shared_ptr<Counters> counters) : up_(up), counters_(std::move(counters)) {}

  prometheus::Gauge* up_;
  std::shared_ptr<Counters> counters_;
};

}  // namespace inverter::exporter
