/*
 * Loads the tariff file at start-up, where a failure is fatal, and again on SIGHUP, where a
 * failure keeps the old tariff.
 */
#include "exporter/tariff_reload.h"

#include <pthread.h>
#include <signal.h>

namespace inverter::exporter {

bool reloadTariffFile(const std::string& path, TariffInForce& tariff, const Logger& log, TariffFileParser parser) {
  auto file = loadTariffFile(path, parser);
  if (!file.ok()) {
    log.Printf("SIGHUP: {}; the tariff in force stays", file.error());
    return false;
  }
  tariff.set(std::move(*file));
  log.Printf("SIGHUP: tariff file {} re-read", path);
  return true;
}

std::thread startTariffFile(const std::string& path, TariffInForce& tariff, const Logger& log) {
  auto file = loadTariffFile(path);
  if (!file.ok()) log.Fatalf("{}", file.error());
  tariff.set(std::move(*file));

  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  // Blocked before the thread starts, which inherits the mask: sigwait needs the signal blocked,
  // and an unblocked SIGHUP ends the process by default.
  pthread_sigmask(SIG_BLOCK, &hup, nullptr);
  // `tariff` and `log` are captured by reference and must live as long as the thread.
  return std::thread([path, &tariff, &log, hup] {
    for (;;) {
      int sig = 0;
      if (sigwait(&hup, &sig) == 0) reloadTariffFile(path, tariff, log);
    }
  });
}

}  // namespace inverter::exporter
