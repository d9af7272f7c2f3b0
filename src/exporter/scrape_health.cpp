/*
 * Registers an up gauge and a family of failure counters, and shares the counters between the
 * registry and the returned object. countFailedAttempt raises one counter, and Collect copies the
 * current values into a fresh family each time it is called.
 */
#include "exporter/scrape_health.h"

#include <prometheus/collectable.h>

namespace inverter::exporter {

std::string_view stageName(ScrapeStage stage) {
  switch (stage) {
    case ScrapeStage::kDial:
      return "dial";
    case ScrapeStage::kKeyExchange:
      return "key_exchange";
    case ScrapeStage::kRead:
      return "read";
    case ScrapeStage::kParse:
      return "parse";
  }
  // Reached only by a value that matches no case; leaving out a default label lets compilers warn
  // about an enumerator without one.
  return "unknown";
}

// One counter family with a child per stage, all made up front.
struct ScrapeHealth::Counters : prometheus::Collectable {
  static constexpr const char* kName = "sungrow_scraper_errors_total";

  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> out(1);
    auto& f = out[0];
    f.name = kName;
    f.help = "Number of failed scrape attempts by the step that failed";
    f.type = prometheus::MetricType::Counter;
    // A stage that has never failed is still emitted with value 0, so its series exists before the
    // first error.
    for (ScrapeStage s : kScrapeStages) {
      auto& m = f.metric.emplace_back();
      m.label.push_back(prometheus::ClientMetric::Label{"stage", std::string(stageName(s))});
      m.counter.value = byStage[static_cast<std::size_t>(s)].Value();
    }
    return out;
  }

  // Indexed by the stage's enum value, so every value must be below the size of kScrapeStages.
  std::array<prometheus::Counter, kScrapeStages.size()> byStage;
};

Result<std::unique_ptr<ScrapeHealth>> ScrapeHealth::Register(metrics::Registry& registry) {
  auto up = registry.AddGauge(metrics::FullName("sungrow", "scraper", "up"),
                              "1 after a successful scrape, 0 after a request whose scrape attempts all failed");
  if (!up.ok()) return up.error();
  auto counters = std::make_shared<Counters>();
  if (Error e = registry.AddCollector({Counters::kName}, counters)) return e;
  return std::unique_ptr<ScrapeHealth>(new ScrapeHealth(*up, std::move(counters)));
}

// Exporter::scrape calls this once for each failed attempt, so a request that tries several times
// can add more than one.
void ScrapeHealth::countFailedAttempt(ScrapeStage stage) {
  counters_->byStage[static_cast<std::size_t>(stage)].Increment();
}

double ScrapeHealth::failedAttempts(ScrapeStage stage) const {
  return counters_->byStage[static_cast<std::size_t>(stage)].Value();
}

}  // namespace inverter::exporter
