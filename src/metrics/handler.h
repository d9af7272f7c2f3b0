// The exposition handler: gathers a registry and renders it as a response, instrumented with the
// request metrics Prometheus users know from other exporters
// (promhttp_metric_handler_requests_total{code}, promhttp_metric_handler_requests_in_flight),
// which it registers in the registry it serves. Independent of any HTTP server library.
// Thread-safe: Serve may run on many threads at once.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include "base/result.h"
#include "http/message.h"
#include "metrics/registry.h"

namespace inverter::metrics {

using http::Response;

class ExpositionHandler {
 public:
  // Registers the request metrics in `registry`.
  static Result<std::unique_ptr<ExpositionHandler>> New(Registry& registry);

  // `accept_encoding` is the request's Accept-Encoding header, empty when absent.
  Response Serve(std::string_view accept_encoding);

 private:
  ExpositionHandler(Registry& registry, prometheus::Gauge* in_flight, prometheus::Counter* ok,
                    prometheus::Counter* failed)
      : registry_(registry), in_flight_(in_flight), ok_(ok), failed_(failed) {}

  Registry& registry_;
  prometheus::Gauge* in_flight_;
  prometheus::Counter* ok_;                   // code="200"
  prometheus::Counter* failed_;               // code="500"
  std::atomic<std::size_t> size_hint_{8192};  // the length of the latest exposition
};

}  // namespace inverter::metrics
