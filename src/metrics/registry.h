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
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include "base/result.h"

namespace inverter::metrics {

// "namespace_subsystem_name", leaving out empty parts.
std::string FullName(std::string_view ns, std::string_view subsystem, std::string_view name);

class Registry {
 public:
  Registry();

  Result<prometheus::Counter*> AddCounter(const std::string& name, const std::string& help);
  Result<prometheus::Gauge*> AddGauge(const std::string& name, const std::string& help);
  Error AddCallbackGauge(const std::string& name, const std::string& help, std::function<double()> fn);
  // A collector that yields exactly the families named in `names` (checked like the others).
  Error AddCollector(const std::vector<std::string>& names, std::shared_ptr<prometheus::Collectable> collector);

  // Every family, sorted by name.
  std::vector<prometheus::MetricFamily> Gather() const;

 private:
  Error Claim(const std::vector<std::string>& names);  // mu_ held

  mutable std::mutex mu_;
  std::set<std::string> names_;                                       // guarded by mu_
  std::vector<std::shared_ptr<prometheus::Collectable>> collectables_;  // guarded by mu_
  // prometheus-cpp's registry for the plain counters and gauges; its own lock guards it.
  std::shared_ptr<prometheus::Registry> prom_;
};

// The process-wide default registry.
Registry& DefaultRegistry();

}  // namespace inverter::metrics
