/*
 * Builds a one-sample family afresh on every Collect, asking Shown first, so that a hidden gauge
 * yields no family at all and its value callback is not run.
 */
#include "metrics/callback_gauge.h"

namespace inverter::metrics {

CallbackGauge::CallbackGauge(std::string name, std::string help, std::function<double()> fn,
                             std::function<bool()> shown)
    : name_(std::move(name)), help_(std::move(help)), fn_(std::move(fn)), shown_(std::move(shown)) {}

std::vector<prometheus::MetricFamily> CallbackGauge::Collect() const {
  if (!Shown()) return {};
  std::vector<prometheus::MetricFamily> out(1);
  auto& f = out[0];
  f.name = name_;
  f.help = help_;
  f.type = prometheus::MetricType::Gauge;
  f.metric.resize(1);
  f.metric[0].gauge.value = fn_();
  return out;
}

}  // namespace inverter::metrics
