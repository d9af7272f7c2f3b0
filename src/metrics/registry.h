// The metrics registry: counters and gauges (prometheus-cpp's), callback gauges and collectors,
// under names that are checked once for the whole registry. Registering a duplicate or an
// invalid name fails with an Error and changes nothing; nothing here throws.
//
// Thread-safe: registration and Gather may run concurrently. Gather calls every callback and
// collector on the calling thread, without holding the registry's lock, so a callback may block
// (on the scrape lock, say) without stalling registration or other gatherers.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include "base/mutex.h"
#include "base/result.h"

namespace inverter::metrics {

// "namespace_subsystem_name", leaving out empty parts.
std::string FullName(std::string_view ns, std::string_view subsystem, std::string_view name);

class Registry {
 public:
  Registry();

  Result<prometheus::Counter*> AddCounter(const std::string& name, const std::string& help) EXCLUDES(mu_);
  Result<prometheus::Gauge*> AddGauge(const std::string& name, const std::string& help) EXCLUDES(mu_);
  Error AddCallbackGauge(const std::string& name, const std::string& help, std::function<double()> fn) EXCLUDES(mu_);
  // A callback gauge that is left out of Gather and Render (no HELP, TYPE or sample) while
  // `shown` returns false; `shown` is asked once per gauge per Gather or Render, before `fn`.
  Error AddCallbackGauge(const std::string& name, const std::string& help, std::function<double()> fn,
                         std::function<bool()> shown) EXCLUDES(mu_);
  // A collector that yields exactly the families named in `names` (checked like the others).
  Error AddCollector(const std::vector<std::string>& names, std::shared_ptr<prometheus::Collectable> collector)
      EXCLUDES(mu_);

  // Every family, sorted by name.
  std::vector<prometheus::MetricFamily> Gather() const EXCLUDES(mu_);

  // Appends the text exposition of every family, sorted by name: the text of
  // WriteText(Gather(), out), made without building families for the counters, gauges and
  // callback gauges, whose opening lines are rendered once, at registration. A collector is
  // collected once per call and contributes the families it was registered with.
  void Render(std::string& out) const EXCLUDES(mu_);

 private:
  struct Entry;  // one family name and where its samples come from

  Error Claim(const std::vector<std::string>& names) REQUIRES(mu_);
  // A counter or gauge of prometheus-cpp's, registered and listed under `name`.
  template <typename Metric>
  Result<Metric*> AddPlain(const std::string& name, const std::string& help) EXCLUDES(mu_);
  void Insert(std::vector<Entry> entries) REQUIRES(mu_);

  mutable Mutex mu_;
  std::set<std::string> names_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<prometheus::Collectable>> collectables_ GUARDED_BY(mu_);
  // Sorted by name; replaced whole at each registration, so a renderer holds its snapshot
  // without the lock.
  std::shared_ptr<const std::vector<Entry>> sorted_ GUARDED_BY(mu_);
  // prometheus-cpp's registry for the plain counters and gauges; its own lock guards it.
  std::shared_ptr<prometheus::Registry> prom_;
};

// The process-wide default registry.
Registry& DefaultRegistry();

}  // namespace inverter::metrics
