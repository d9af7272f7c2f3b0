// inverter_exporter: serves the inverter's input registers, the scraper's bookkeeping and the
// tariff as Prometheus metrics on /metrics, and the current time on every other path.
#include "base/flags.h"
#include "base/logger.h"
#include "dongle/key_exchange.h"
#include "exporter/exporter.h"
#include "http/server.h"
#include "metrics/registry.h"

using namespace inverter;

int main(int argc, char** argv) {
  // Initialisation: define the options, then register the platform's metrics and ours.
  static exporter::Options options;
  FlagSet flags("inverter_exporter");
  std::string& httpAddr = flags.String("http-addr", options.httpAddr, "Address to listen on");
  std::string& inverterAddrs =
      flags.String("inverter-addrs", options.inverterAddrs,
                   "Comma-separated list of inverter addresses (modbus-tcp with 'encryption')");
  Duration& scrapeInterval =
      flags.DurationFlag("scrape-interval", options.scrapeInterval, "Period of modbus scraping loop");

  metrics::Registry& registry = metrics::DefaultRegistry();
  auto created = exporter::Exporter::Create(registry, options);
  if (!created.ok()) Fatalf("{}", created.error());
  exporter::Exporter& exp = **created;

  // The entry point proper.
  flags.ParseOrExit(argc, argv);
  options.httpAddr = httpAddr;
  options.inverterAddrs = inverterAddrs;
  options.scrapeInterval = scrapeInterval;

  if (Error err = exp.registerRegisterGauges()) Fatalf("{}", err);

  // Some dongle must answer before anything is served; the connection is closed at once.
  if (dongle::checkReachable(options.inverterAddrs)) Fatalf("Couldn't dial any addresses, aborting");

  http::Server server;
  server.route("/metrics", [&exp](const http::Request& r) { return exp.metricsHandler(r); });
  server.fallback([&exp](const http::Request& r) { return exp.statusHandler(r); });
  if (Error err = server.listen(options.httpAddr)) Fatalf("http.ListenAndServe: {}", err);
  Logf("Listening on {}", server.addr());
  Error err = server.serve();
  Fatalf("http.ListenAndServe: {}", err);
}
