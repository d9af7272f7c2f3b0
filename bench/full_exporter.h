// The exporter as it serves a cached request: every gauge registered in a registry of its own,
// the readings of one scrape in the cache, and a clock that stands still so that the cache
// never goes stale while a benchmark runs. Nothing dials: a scrape would fail at once.
#pragma once

#include <memory>

#include "exporter/exporter.h"
#include "metrics/registry.h"

namespace inverter::bench {

struct FullExporter {
  metrics::Registry registry;
  exporter::Options options;
  std::unique_ptr<exporter::Exporter> exp;
};

// Built once; the benchmarks share it, as the request threads of the process do.
FullExporter& SharedExporter();

}  // namespace inverter::bench
