// The exposition in its two steps, gathering the registry and writing the text, and the gzip
// of the result.
#include <benchmark/benchmark.h>

#include "full_exporter.h"
#include "metrics/exposition.h"
#include "metrics/gzip.h"

namespace inverter::bench {
namespace {

void BM_Gather(benchmark::State& state) {
  metrics::Registry& reg = SharedExporter().registry;
  for (auto _ : state) {
    auto families = reg.Gather();
    benchmark::DoNotOptimize(families.data());
  }
}
BENCHMARK(BM_Gather);

void BM_GatherWriteText(benchmark::State& state) {
  metrics::Registry& reg = SharedExporter().registry;
  for (auto _ : state) {
    std::string out;
    metrics::WriteText(reg.Gather(), out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_GatherWriteText);

void BM_Gzip(benchmark::State& state) {
  std::string text;
  metrics::WriteText(SharedExporter().registry.Gather(), text);
  for (auto _ : state) {
    auto gz = metrics::Gzip(text);
    benchmark::DoNotOptimize(gz->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Gzip);

}  // namespace
}  // namespace inverter::bench
