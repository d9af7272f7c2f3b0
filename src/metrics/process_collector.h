// The process's own metrics, read from /proc at each collection: CPU time, resident and
// virtual memory, start time, open and maximum descriptors. Linux only.
#pragma once

#include <string>
#include <vector>

#include <prometheus/collectable.h>

#include "metrics/registry.h"

namespace inverter::metrics {

class ProcessCollector : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
  static const std::vector<std::string>& Names();
};

// Registers a ProcessCollector in `registry`.
Error RegisterProcessCollector(Registry& registry);

}  // namespace inverter::metrics
