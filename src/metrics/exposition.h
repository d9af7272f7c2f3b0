// The Prometheus text exposition format (version 0.0.4), written by hand over prometheus-cpp's
// MetricFamily: every value is written in the shortest form that parses back to the same double
// (std::to_chars), so a stored 3 x 0.1 reaches the server as 0.30000000000000004 rather than the
// 0.3 that a 16-digit serializer would print.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <prometheus/metric_family.h>

namespace inverter::metrics {

inline constexpr const char* kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Appends the exposition of `families`, in the order given (Registry::Gather sorts them).
void WriteText(const std::vector<prometheus::MetricFamily>& families, std::string& out);

// One family as WriteText writes it; nothing for a family without samples.
void AppendFamily(const prometheus::MetricFamily& family, std::string& out);

// "# HELP <name> <help>\n# TYPE <name> <type>\n", the lines that open a family.
void AppendFamilyHeader(std::string_view name, std::string_view help, prometheus::MetricType type, std::string& out);

// Appends a sample value: shortest round-trip text, "+Inf", "-Inf" or "NaN".
void AppendValue(double v, std::string& out);

}  // namespace inverter::metrics
