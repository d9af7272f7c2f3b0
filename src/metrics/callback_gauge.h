// A gauge whose value is computed by a callback at every collection.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

namespace inverter::metrics {

// Thread-safe as far as its callbacks are: Collect may run on several threads at once.
class CallbackGauge : public prometheus::Collectable {
 public:
  // While `shown` (when given) returns false, the gauge is left out of every collection.
  CallbackGauge(std::string name, std::string help, std::function<double()> fn, std::function<bool()> shown = {});
  std::vector<prometheus::MetricFamily> Collect() const override;
  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  // The callback's value now.
  double Value() const { return fn_(); }
  // Whether the gauge is part of a collection now.
  bool Shown() const { return !shown_ || shown_(); }

 private:
  std::string name_;
  std::string help_;
  std::function<double()> fn_;
  std::function<bool()> shown_;
};

}  // namespace inverter::metrics
