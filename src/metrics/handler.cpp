#include "metrics/handler.h"

#include <deque>
#include <exception>

#include <prometheus/family.h>

#include "metrics/exposition.h"
#include "metrics/gzip.h"

namespace inverter::metrics {
namespace {

// A counter family with one child per status code; the codes are known up front so that every
// series exists from the start, at 0.
class CodeCounters : public prometheus::Collectable {
 public:
  CodeCounters() {
    for (const char* code : {"200", "500", "503"}) {
      auto& c = codes_.emplace_back();
      c.code = code;
    }
  }
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> out(1);
    auto& f = out[0];
    f.name = "promhttp_metric_handler_requests_total";
    f.help = "Total number of scrapes by HTTP status code.";
    f.type = prometheus::MetricType::Counter;
    for (const auto& c : codes_) {
      auto& m = f.metric.emplace_back();
      m.label.push_back(prometheus::ClientMetric::Label{"code", c.code});
      m.counter.value = c.counter.Value();
    }
    return out;
  }
  prometheus::Counter* Code(std::string_view code) {
    for (auto& c : codes_) {
      if (c.code == code) return &c.counter;
    }
    return nullptr;
  }

 private:
  struct Entry {
    std::string code;
    prometheus::Counter counter;
  };
  std::deque<Entry> codes_;
};

}  // namespace

Result<std::unique_ptr<ExpositionHandler>> ExpositionHandler::New(Registry& registry) {
  auto in_flight =
      registry.AddGauge("promhttp_metric_handler_requests_in_flight", "Current number of scrapes being served.");
  if (!in_flight.ok()) return in_flight.error();
  auto codes = std::make_shared<CodeCounters>();
  prometheus::Counter* ok = codes->Code("200");
  prometheus::Counter* failed = codes->Code("500");
  if (Error e = registry.AddCollector({"promhttp_metric_handler_requests_total"}, codes)) return e;
  return std::unique_ptr<ExpositionHandler>(new ExpositionHandler(registry, *in_flight, ok, failed));
}

Response ExpositionHandler::Serve(std::string_view accept_encoding) {
  in_flight_->Increment();
  Response r;
  r.content_type = kTextContentType;
  // The answer depends on Accept-Encoding: caches must not hand a gzipped one to a client
  // that did not ask for it.
  r.headers.emplace_back("Vary", "Accept-Encoding");
  // Room for the last exposition and some growth, so that the text is written without moving.
  r.body.reserve(size_hint_.load(std::memory_order_relaxed) + 1024);
  registry_.Render(r.body);
  size_hint_.store(r.body.size(), std::memory_order_relaxed);
  if (AcceptsGzip(accept_encoding)) {
    auto gz = Gzip(r.body);
    if (gz.ok()) {
      r.body = std::move(*gz);
      r.content_encoding = "gzip";
    } else {
      r.status = 500;
      r.content_type = "text/plain; charset=utf-8";
      r.body = "An error has occurred while serving metrics:\n\n" + gz.error().message() + "\n";
    }
  }
  (r.status == 200 ? ok_ : failed_)->Increment();
  in_flight_->Decrement();
  return r;
}

}  // namespace inverter::metrics
