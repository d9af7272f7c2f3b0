// A scrape's register decoding, and a whole cached /metrics request as the HTTP server hands it
// to the exporter.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>

#include "exporter/scrape.h"
#include "full_exporter.h"
#include "modbus/api.h"
#include "support/unused_modbus_client.h"

namespace inverter::bench {
namespace {

// A client whose register reads answer at once with fixed data: 0x0101 in every register,
// which no decoder takes for a misread (frequency_2 reads 257, above its skip bound).
class FixedClient final : public testsupport::UnusedModbusClient {
 public:
  FixedClient() {
    for (const auto& r : exporter::ranges) {
      std::vector<std::uint8_t> data(2 * r.qty, 0x01);
      replies_[r.start] = modbus::SharedBytes::Copy(data);
    }
  }
  Result<modbus::SharedBytes> ReadInputRegisters(std::uint16_t address, std::uint16_t) override {
    return replies_.at(address);
  }

 private:
  std::map<std::uint16_t, modbus::SharedBytes> replies_;
};

void BM_ReadRegsAllRanges(benchmark::State& state) {
  FixedClient client;
  const std::map<std::uint16_t, double> previous;
  for (auto _ : state) {
    std::map<std::uint16_t, double> vals;
    for (const auto& r : exporter::ranges) {
      if (Error e = exporter::readRegs(vals, client, r.start, r.qty, previous)) {
        state.SkipWithError(e.message().c_str());
        return;
      }
    }
    benchmark::DoNotOptimize(vals.size());
  }
}
BENCHMARK(BM_ReadRegsAllRanges);

// The full exposition of a cached request: the freshness check under the scrape lock, every
// collector and callback gauge, the text (gzipped when the request accepts it).
void BM_MetricsHandlerCached(benchmark::State& state, const char* accept_encoding) {
  exporter::Exporter& exp = *SharedExporter().exp;
  const exporter::Request req{"GET", "/metrics", accept_encoding};
  std::size_t bytes = 0;
  for (auto _ : state) {
    http::Response r = exp.metricsHandler(req);
    bytes = r.body.size();
    benchmark::DoNotOptimize(r.body.data());
  }
  state.counters["body_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgThreads);
}
BENCHMARK_CAPTURE(BM_MetricsHandlerCached, plain, "")->ThreadRange(1, 4)->UseRealTime();
BENCHMARK_CAPTURE(BM_MetricsHandlerCached, gzip, "gzip");

}  // namespace
}  // namespace inverter::bench
