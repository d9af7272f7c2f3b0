// inverter_exporter: serves the inverter's input registers, the scraper's bookkeeping and the
// tariff as Prometheus metrics on /metrics, and the current time on every other path.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/flags.h"
#include "base/logger.h"
#include "base/version.h"
#include "dongle/dial.h"
#include "dongle/key_mask_file.h"
#include "exporter/exporter.h"
#include "exporter/tariff_reload.h"
#include "gateway/gateway.h"
#include "http/server.h"
#include "http/web.h"
#include "metrics/registry.h"

using namespace inverter;

namespace {

// Every open connection is a descriptor, and the only bound on connections is the process's
// descriptor limit: take all of it that we may.
void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // glibc gives each thread that allocates an arena of its own (up to eight per core), and each
  // keeps the memory it once held; the few threads here share two.
  mallopt(M_ARENA_MAX, 2);
  RaiseOpenFileLimit();

  // Initialisation: define the options, then register the platform's metrics and ours.
  static exporter::Options options;
  FlagSet flags("inverter_exporter");
  std::string& httpAddr = flags.String("http-addr", options.httpAddr, "Address to listen on");
  std::string& inverterAddrs =
      flags.String("inverter-addrs", options.inverterAddrs,
                   "Comma-separated list of inverter addresses (modbus-tcp with 'encryption')");
  Duration& scrapeInterval =
      flags.DurationFlag("scrape-interval", options.scrapeInterval, "Period of modbus scraping loop");
  std::string& keyMaskFile = flags.String(
      "key-mask-file", "", "File holding the dongle's key mask, 32 hex digits (default: the build's mask)");
  std::string& tariffFile = flags.String(
      "tariff-file", "", "YAML file of the electricity tariff, re-read on SIGHUP (default: the compiled-in tariff)");
  bool& version = flags.Bool("version", false, "Print the version and the build's commit, then exit");
  std::string& scrapeFailure = flags.String(
      "scrape-failure", "exit",
      "When no dongle answers: exit (at start-up, and after four failed attempts in one request) or "
      "report (serve all the same; such a request answers with sungrow_scraper_up 0 and no inverter readings)");

  std::string& webConfig =
      flags.String("web.config.file", "", "Path to a web configuration file that enables TLS or authentication");
  std::string& gatewayAddr = flags.String(
      "modbus-gateway", "", "Address to serve plain Modbus TCP on, carried through to the inverter (off when empty)");
  bool& gatewayWrites =
      flags.Bool("modbus-gateway-writes", false, "Let Modbus gateway clients use the write functions");

  // With the gateway on, scrapes and gateway requests take turns on the one dongle connection.
  static dongle::dongleLine line;
  static bool gatewayOn = false;
  exporter::Dependencies deps;
  deps.dial = [](exporter::DialAttempt& attempt) -> Result<std::shared_ptr<net::Conn>> {
    auto dial = [&attempt] { return exporter::dialDongle(options, attempt); };
    return gatewayOn ? line.dialForScrape(dial, attempt.deadline) : dial();
  };

  metrics::Registry& registry = metrics::DefaultRegistry();
  auto created = exporter::Exporter::New(registry, options, std::move(deps));
  if (!created.ok()) Fatalf("{}", created.error());
  exporter::Exporter& exp = **created;

  // The entry point proper.
  flags.ParseOrExit(argc, argv);
  if (version) {
    std::string text = fmt::format("inverter_exporter {}\n", versionText());
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  options.httpAddr = httpAddr;
  options.inverterAddrs = inverterAddrs;
  options.scrapeInterval = scrapeInterval;
  if (auto mode = exporter::parseScrapeFailure(scrapeFailure); mode.ok()) {
    options.scrapeFailure = *mode;
  } else {
    std::string text = mode.error().message() + "\n" + flags.Usage();
    (void)!::write(2, text.data(), text.size());
    std::exit(2);
  }

  dongle::loadKeyMaskFileOrExit(keyMaskFile);
  // Before any thread starts, so that SIGHUP reaches the thread that waits for it alone.
  std::thread tariffReloads;
  if (!tariffFile.empty()) {
    tariffReloads = exporter::startTariffFile(tariffFile);
  } else {
    // Nothing to re-read, and a reload (systemctl reload) must not end the process.
    signal(SIGHUP, SIG_IGN);
  }
  if (Error err = exp.registerRegisterGauges()) Fatalf("{}", err);

  // A web configuration that cannot be honoured is fatal before anything is dialled.
  http::Web web;
  if (!webConfig.empty()) {
    auto loaded = http::Web::Load(webConfig);
    if (!loaded.ok()) Fatalf("{}", loaded.error());
    web = std::move(*loaded);
  }

  // Some dongle must answer before anything is served (unless failures are to be reported);
  // the connection is closed at once.
  if (dongle::checkReachable(options.inverterAddrs)) {
    if (options.scrapeFailure == exporter::ScrapeFailure::kExit) Fatalf("Couldn't dial any addresses, aborting");
    Logf("Couldn't dial any addresses, serving all the same (-scrape-failure=report)");
  }

  std::unique_ptr<gateway::Gateway> gw;
  if (!gatewayAddr.empty()) {
    gateway::Options gopts;
    gopts.addr = gatewayAddr;
    gopts.writes = gatewayWrites;
    auto started = gateway::Gateway::Start(
        gopts, line, [] { return dongle::dialInverter(options.inverterAddrs); }, &registry);
    if (!started.ok()) Fatalf("Modbus gateway: {}", started.error());
    gw = std::move(*started);
    Logf("Modbus gateway listening on {}", gw->Addr());
    gatewayOn = true;
  }

  exp.startScraper();
  http::Server server(web.limits());
  server.route("/metrics",
               web.wrap([&exp](const http::Request& r, http::Responder w) { exp.serveMetrics(r, std::move(w)); }));
  server.fallback(web.wrap(http::Sync([&exp](const http::Request& r) { return exp.statusHandler(r); })));
  if (Error err = server.listen(options.httpAddr)) Fatalf("http.ListenAndServe: {}", err);
  Logf("Listening on {}", server.addr());
  Error err = server.serve();
  Fatalf("http.ListenAndServe: {}", err);
}
