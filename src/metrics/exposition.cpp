/*
 * Writes metric families as text, each function appending to the caller's string without clearing
 * it. WriteText passes its families one by one to AppendFamily, which writes the header and then
 * the sample lines through AppendSample, where labels, value and optional timestamp are put
 * together. The registry calls AppendFamilyHeader and AppendValue directly for its one-sample
 * metrics, so a change to either shows on both paths.
 */
#include "metrics/exposition.h"

#include <charconv>
#include <cmath>

namespace inverter::metrics {
namespace {

// `quotes` is true for label values, which stand in double quotes, and false for help text, where
// a quote needs no escape. A raw newline would end the line early in either.
void AppendEscaped(std::string_view s, bool quotes, std::string& out) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quotes)
          out += "\\\"";
        else
          out += c;
        break;
      default:
        out += c;
    }
  }
}

// A non-null `extra_name` adds a last label after the sample's own, as in {code="200",le="0.5"};
// with no label at all the braces are left out too.
void AppendLabels(const std::vector<prometheus::ClientMetric::Label>& labels, const char* extra_name,
                  double extra_value, std::string& out) {
  if (labels.empty() && extra_name == nullptr) return;
  out += '{';
  bool first = true;
  for (const auto& l : labels) {
    if (!first) out += ',';
    first = false;
    out += l.name;
    out += "=\"";
    AppendEscaped(l.value, true, out);
    out += '"';
  }
  if (extra_name != nullptr) {
    if (!first) out += ',';
    out += extra_name;
    out += "=\"";
    AppendValue(extra_value, out);
    out += '"';
  }
  out += '}';
}

void AppendSample(const std::string& name, const char* suffix, const prometheus::ClientMetric& m, double value,
                  std::string& out, const char* extra_name = nullptr, double extra_value = 0) {
  out += name;
  if (suffix != nullptr) out += suffix;
  AppendLabels(m.label, extra_name, extra_value, out);
  out += ' ';
  AppendValue(value, out);
  // 0 stands for no timestamp, which leaves the server to date the sample itself.
  if (m.timestamp_ms != 0) {
    out += ' ';
    out += std::to_string(m.timestamp_ms);
  }
  out += '\n';
}

const char* TypeName(prometheus::MetricType t) {
  switch (t) {
    case prometheus::MetricType::Counter:
      return "counter";
    case prometheus::MetricType::Gauge:
      return "gauge";
    case prometheus::MetricType::Summary:
      return "summary";
    case prometheus::MetricType::Histogram:
      return "histogram";
    default:
      return "untyped";
  }
}

}  // namespace

void AppendValue(double v, std::string& out) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    // The shortest form of a double takes at most 24 characters, so 32 suffice and res.ec needs no
    // test. to_chars adds no terminator; res.ptr marks the end. Round numbers may come out in
    // exponent form: 100000 as 1e+05.
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  }
}

void AppendFamilyHeader(std::string_view name, std::string_view help, prometheus::MetricType type, std::string& out) {
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendEscaped(help, false, out);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += TypeName(type);
  out += '\n';
}

void WriteText(const std::vector<prometheus::MetricFamily>& families, std::string& out) {
  for (const auto& f : families) AppendFamily(f, out);
}

void AppendFamily(const prometheus::MetricFamily& f, std::string& out) {
  if (f.metric.empty()) return;
  AppendFamilyHeader(f.name, f.help, f.type, out);
  for (const auto& m : f.metric) {
    switch (f.type) {
      case prometheus::MetricType::Counter:
        AppendSample(f.name, nullptr, m, m.counter.value, out);
        break;
      case prometheus::MetricType::Gauge:
        AppendSample(f.name, nullptr, m, m.gauge.value, out);
        break;
      case prometheus::MetricType::Summary:
        for (const auto& q : m.summary.quantile) {
          AppendSample(f.name, nullptr, m, q.value, out, "quantile", q.quantile);
        }
        AppendSample(f.name, "_sum", m, m.summary.sample_sum, out);
        AppendSample(f.name, "_count", m, static_cast<double>(m.summary.sample_count), out);
        break;
      case prometheus::MetricType::Histogram:
        // The counts are cumulative already and are written as they stand. An le="+Inf" line comes
        // only from a bucket whose bound is infinite; none is added here.
        for (const auto& b : m.histogram.bucket) {
          AppendSample(f.name, "_bucket", m, static_cast<double>(b.cumulative_count), out, "le", b.upper_bound);
        }
        AppendSample(f.name, "_sum", m, m.histogram.sample_sum, out);
        AppendSample(f.name, "_count", m, static_cast<double>(m.histogram.sample_count), out);
        break;
      default:
        AppendSample(f.name, nullptr, m, m.untyped.value, out);
        break;
    }
  }
}

}  // namespace inverter::metrics
