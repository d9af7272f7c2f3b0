// What a scraper's request and the metric data do to the exposition: the Accept-Encoding test,
// gzip, the value writer and WriteText.
//
// The input is read with FuzzedDataProvider: an Accept-Encoding value, a double's bit pattern,
// then metric families (type, name, help, and samples with labels, values, quantiles, buckets
// and timestamps). The whole input is also gzipped.
//
// Checked: adding a coding that is neither gzip nor "*" in front changes no AcceptsGzip answer;
// every double is written in text that parses back to the same double ("NaN", "+Inf", "-Inf"
// for the special values); gzip output inflates back to its input; WriteText writes exactly one
// line per HELP, TYPE and sample whatever the help texts and label values hold (they are
// escaped), for names that the registry would accept as far as line breaks go.
#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <prometheus/metric_family.h>

#include "fuzz_conn.h"
#include "inflate.h"
#include "metrics/exposition.h"
#include "metrics/gzip.h"

namespace inverter::fuzz {
namespace {

void CheckAcceptsGzip(const std::string& header) {
  const bool accepts = metrics::AcceptsGzip(header);
  FUZZ_CHECK(metrics::AcceptsGzip("identity, " + header) == accepts);
}

void CheckValue(double v) {
  std::string text;
  metrics::AppendValue(v, text);
  if (std::isnan(v)) {
    FUZZ_CHECK(text == "NaN");
  } else if (std::isinf(v)) {
    FUZZ_CHECK(text == (v > 0 ? "+Inf" : "-Inf"));
  } else {
    char* end = nullptr;
    const double back = std::strtod(text.c_str(), &end);
    FUZZ_CHECK(end == text.c_str() + text.size());
    FUZZ_CHECK(std::bit_cast<std::uint64_t>(back) == std::bit_cast<std::uint64_t>(v));
  }
}

void CheckGzip(std::string_view data) {
  Result<std::string> gz = metrics::Gzip(data);
  FUZZ_CHECK(gz.ok());
  FUZZ_CHECK(Inflate(*gz) == data);
}

double Double(FuzzedDataProvider& in) { return std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>()); }

// A name as far as line breaks go: the registry refuses anything else, so WriteText writes names
// as they are.
std::string Name(FuzzedDataProvider& in) {
  std::string s = in.ConsumeRandomLengthString(24);
  std::replace(s.begin(), s.end(), '\n', '_');
  return s;
}

void CheckWriteText(FuzzedDataProvider& in) {
  std::vector<prometheus::MetricFamily> families(in.ConsumeIntegralInRange<std::size_t>(0, 4));
  std::size_t lines = 0;
  for (auto& f : families) {
    f.type = static_cast<prometheus::MetricType>(in.ConsumeIntegralInRange(0, 4));
    f.name = Name(in);
    f.help = in.ConsumeRandomLengthString(64);
    f.metric.resize(in.ConsumeIntegralInRange<std::size_t>(0, 3));
    if (!f.metric.empty()) lines += 2;
    for (auto& m : f.metric) {
      m.label.resize(in.ConsumeIntegralInRange<std::size_t>(0, 3));
      for (auto& l : m.label) {
        l.name = Name(in);
        l.value = in.ConsumeRandomLengthString(32);
      }
      if (in.ConsumeBool()) m.timestamp_ms = in.ConsumeIntegral<std::int64_t>();
      m.counter.value = m.gauge.value = m.untyped.value = Double(in);
      switch (f.type) {
        case prometheus::MetricType::Summary:
          m.summary.quantile.resize(in.ConsumeIntegralInRange<std::size_t>(0, 3));
          for (auto& q : m.summary.quantile) q = {Double(in), Double(in)};
          m.summary.sample_count = in.ConsumeIntegral<std::uint64_t>();
          m.summary.sample_sum = Double(in);
          lines += m.summary.quantile.size() + 2;
          break;
        case prometheus::MetricType::Histogram:
          m.histogram.bucket.resize(in.ConsumeIntegralInRange<std::size_t>(0, 3));
          for (auto& b : m.histogram.bucket) b = {in.ConsumeIntegral<std::uint64_t>(), Double(in)};
          m.histogram.sample_count = in.ConsumeIntegral<std::uint64_t>();
          m.histogram.sample_sum = Double(in);
          lines += m.histogram.bucket.size() + 2;
          break;
        default:
          lines += 1;
          break;
      }
    }
  }
  std::string out = "already there\n";
  metrics::WriteText(families, out);
  FUZZ_CHECK(out.starts_with("already there\n"));  // WriteText appends
  FUZZ_CHECK(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) == lines + 1);
  FUZZ_CHECK(out.back() == '\n');
}

}  // namespace
}  // namespace inverter::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace inverter::fuzz;
  CheckGzip(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider in(data, size);
  CheckAcceptsGzip(in.ConsumeRandomLengthString(256));
  CheckValue(Double(in));
  CheckWriteText(in);
  return 0;
}
