#include "metrics/registry.h"

#include <algorithm>
#include <exception>

#include <prometheus/check_names.h>

#include "metrics/callback_gauge.h"

namespace inverter::metrics {

std::string FullName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

Registry::Registry()
    : prom_(std::make_shared<prometheus::Registry>(prometheus::Registry::InsertBehavior::Throw)) {
  collectables_.push_back(prom_);
}

Error Registry::Claim(const std::vector<std::string>& names) {
  std::set<std::string> fresh;
  for (const auto& n : names) {
    if (!prometheus::CheckMetricName(n)) return Errorf("descriptor Desc{{fqName: \"{}\"}} is invalid", n);
    if (names_.count(n) > 0 || !fresh.insert(n).second) {
      return Errorf("duplicate metrics collector registration attempted: \"{}\"", n);
    }
  }
  names_.insert(fresh.begin(), fresh.end());
  return Error();
}

Result<prometheus::Counter*> Registry::AddCounter(const std::string& name, const std::string& help) {
  std::lock_guard lk(mu_);
  if (Error e = Claim({name})) return e;
  try {
    auto& family = prometheus::BuildCounter().Name(name).Help(help).Register(*prom_);
    return &family.Add({});
  } catch (const std::exception& ex) {  // prometheus-cpp reports bad names by throwing
    names_.erase(name);
    return Errorf("registering {}: {}", name, ex.what());
  }
}

Result<prometheus::Gauge*> Registry::AddGauge(const std::string& name, const std::string& help) {
  std::lock_guard lk(mu_);
  if (Error e = Claim({name})) return e;
  try {
    auto& family = prometheus::BuildGauge().Name(name).Help(help).Register(*prom_);
    return &family.Add({});
  } catch (const std::exception& ex) {
    names_.erase(name);
    return Errorf("registering {}: {}", name, ex.what());
  }
}

Error Registry::AddCallbackGauge(const std::string& name, const std::string& help, std::function<double()> fn) {
  std::lock_guard lk(mu_);
  if (Error e = Claim({name})) return e;
  collectables_.push_back(std::make_shared<CallbackGauge>(name, help, std::move(fn)));
  return Error();
}

Error Registry::AddCollector(const std::vector<std::string>& names,
                             std::shared_ptr<prometheus::Collectable> collector) {
  std::lock_guard lk(mu_);
  if (Error e = Claim(names)) return e;
  collectables_.push_back(std::move(collector));
  return Error();
}

std::vector<prometheus::MetricFamily> Registry::Gather() const {
  std::vector<std::shared_ptr<prometheus::Collectable>> collectables;
  {
    std::lock_guard lk(mu_);
    collectables = collectables_;
  }
  std::vector<prometheus::MetricFamily> out;
  out.reserve(64);
  for (const auto& c : collectables) {
    auto families = c->Collect();
    for (auto& f : families) out.push_back(std::move(f));
  }
  std::sort(out.begin(), out.end(),
            [](const prometheus::MetricFamily& a, const prometheus::MetricFamily& b) { return a.name < b.name; });
  return out;
}

Registry& DefaultRegistry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace inverter::metrics
