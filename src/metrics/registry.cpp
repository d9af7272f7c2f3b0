/*
 * Keeps the registered metrics in two forms, both filled under mu_: collectables_, which Gather
 * collects into sorted families, and sorted_, a snapshot of entries in name order that Render
 * turns straight into text. A registration claims its names first and inserts its entries after.
 * Gather and Render hold mu_ only while copying pointers, so callbacks and collectors run outside
 * the lock.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <exception>
#include <type_traits>

#include <prometheus/check_names.h>

#include "metrics/callback_gauge.h"
#include "metrics/exposition.h"

namespace inverter::metrics {

// One name in the exposition. Registration sets one of the four pointers, and Render picks its
// path by which one it is. The raw counter and gauge pointers refer to metrics owned by prom_;
// entries with a collector leave `head` empty, as their header comes from the collected family.
struct Registry::Entry {
  std::string name;
  // For one-sample kinds: the family's opening lines, then the sample's name and the blank
  // before its value.
  std::string head;
  const prometheus::Counter* counter = nullptr;
  const prometheus::Gauge* gauge = nullptr;
  std::shared_ptr<const CallbackGauge> callback;
  std::shared_ptr<prometheus::Collectable> collector;

  static Entry OneSample(const std::string& name, const std::string& help, prometheus::MetricType type) {
    Entry e;
    e.name = name;
    AppendFamilyHeader(name, help, type, e.head);
    e.head += name;
    e.head += ' ';
    return e;
  }
};

// Empty parts bring no underscore: "a", "" and "b" give "a_b".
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
    : sorted_(std::make_shared<const std::vector<Entry>>()),
      prom_(std::make_shared<prometheus::Registry>(prometheus::Registry::InsertBehavior::Throw)) {
  collectables_.push_back(prom_);
}

// Call with mu_ held. It changes a copy and then swaps the pointer, so a Render under way goes on
// reading its old snapshot undisturbed. lower_bound keeps the name order that Render writes in.
void Registry::Insert(std::vector<Entry> entries) {
  auto next = std::make_shared<std::vector<Entry>>(*sorted_);
  for (Entry& e : entries) {
    auto at = std::lower_bound(next->begin(), next->end(), e.name,
                               [](const Entry& x, const std::string& name) { return x.name < name; });
    next->insert(at, std::move(e));
  }
  sorted_ = std::move(next);
}

// Call with mu_ held. All names are claimed or none: they gather in `fresh` and reach names_ only
// once the whole list has passed. The list {"a", "b", "a"} is refused by the second insert of "a".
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

template <typename Metric>
Result<Metric*> Registry::AddPlain(const std::string& name, const std::string& help) {
  MutexLock lk(mu_);
  if (Error e = Claim({name})) return e;
  try {
    Metric* m;
    Entry e;
    if constexpr (std::is_same_v<Metric, prometheus::Counter>) {
      // Add({}) makes the family's single child, without labels, which is why a ready-made head
      // fits it. prom_ owns the child, so the returned pointer must not be deleted.
      m = &prometheus::BuildCounter().Name(name).Help(help).Register(*prom_).Add({});
      e = Entry::OneSample(name, help, prometheus::MetricType::Counter);
      e.counter = m;
    } else {
      m = &prometheus::BuildGauge().Name(name).Help(help).Register(*prom_).Add({});
      e = Entry::OneSample(name, help, prometheus::MetricType::Gauge);
      e.gauge = m;
    }
    Insert({std::move(e)});
    return m;
  } catch (const std::exception& ex) {  // prometheus-cpp reports bad names by throwing
    // Gives the name back, or a later attempt at it would be refused as a duplicate.
    names_.erase(name);
    return Errorf("registering {}: {}", name, ex.what());
  }
}

Result<prometheus::Counter*> Registry::AddCounter(const std::string& name, const std::string& help) {
  return AddPlain<prometheus::Counter>(name, help);
}

Result<prometheus::Gauge*> Registry::AddGauge(const std::string& name, const std::string& help) {
  return AddPlain<prometheus::Gauge>(name, help);
}

Error Registry::AddCallbackGauge(const std::string& name, const std::string& help, std::function<double()> fn) {
  return AddCallbackGauge(name, help, std::move(fn), {});
}

Error Registry::AddCallbackGauge(const std::string& name, const std::string& help, std::function<double()> fn,
                                 std::function<bool()> shown) {
  MutexLock lk(mu_);
  if (Error e = Claim({name})) return e;
  auto gauge = std::make_shared<CallbackGauge>(name, help, std::move(fn), std::move(shown));
  Entry entry = Entry::OneSample(name, help, prometheus::MetricType::Gauge);
  entry.callback = gauge;
  Insert({std::move(entry)});
  collectables_.push_back(std::move(gauge));
  return Error();
}

// `names` should list every family the collector can return: Render finds families by these names,
// so an unlisted one would show up in Gather only.
Error Registry::AddCollector(const std::vector<std::string>& names,
                             std::shared_ptr<prometheus::Collectable> collector) {
  MutexLock lk(mu_);
  if (Error e = Claim(names)) return e;
  std::vector<Entry> entries(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    entries[i].name = names[i];
    entries[i].collector = collector;
  }
  Insert(std::move(entries));
  collectables_.push_back(std::move(collector));
  return Error();
}

std::vector<prometheus::MetricFamily> Registry::Gather() const {
  std::vector<std::shared_ptr<prometheus::Collectable>> collectables;
  {
    MutexLock lk(mu_);
    collectables = collectables_;
  }
  std::vector<prometheus::MetricFamily> out;
  out.reserve(64);
  for (const auto& c : collectables) {
    auto families = c->Collect();
    for (auto& f : families) out.push_back(std::move(f));
  }
  // Families arrive grouped by collectable; sorting gives the name order that Render gets from
  // sorted_.
  std::sort(out.begin(), out.end(),
            [](const prometheus::MetricFamily& a, const prometheus::MetricFamily& b) { return a.name < b.name; });
  return out;
}

void Registry::Render(std::string& out) const {
  std::shared_ptr<const std::vector<Entry>> entries;
  {
    MutexLock lk(mu_);
    entries = sorted_;
  }
  // Each collector's families, collected when the first of its names comes up.
  struct Collected {
    const prometheus::Collectable* from;
    std::vector<prometheus::MetricFamily> families;
  };
  std::vector<Collected> collected;
  for (const Entry& e : *entries) {
    if (e.collector == nullptr) {
      // Asked before Value, as in CallbackGauge::Collect, so both outputs leave out a hidden
      // gauge.
      if (e.callback && !e.callback->Shown()) continue;
      double v = e.callback ? e.callback->Value() : e.counter ? e.counter->Value() : e.gauge->Value();
      out += e.head;
      AppendValue(v, out);
      out += '\n';
      continue;
    }
    // Matching by address runs Collect once per collector in each Render, however many names it
    // has: the process collector's six names share one collection.
    auto it = std::find_if(collected.begin(), collected.end(),
                           [&e](const Collected& c) { return c.from == e.collector.get(); });
    if (it == collected.end()) {
      collected.push_back(Collected{e.collector.get(), e.collector->Collect()});
      it = collected.end() - 1;
    }
    // A name without a family this time writes nothing, such as process_start_time_seconds when
    // the start time cannot be read.
    for (const auto& f : it->families) {
      if (f.name == e.name) {
        AppendFamily(f, out);
        break;
      }
    }
  }
}

// Never deleted, so references to it stay valid even while static objects are destroyed at exit.
Registry& DefaultRegistry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace inverter::metrics
