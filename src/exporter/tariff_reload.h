// Putting a tariff file in force at start-up and re-reading it on SIGHUP.
#pragma once

#include <string>
#include <thread>

#include "base/logger.h"
#include "exporter/tariff.h"
#include "exporter/tariff_file.h"

namespace inverter::exporter {

// Reads `path` and puts it in force in `tariff`, or ends the process with the file's error as a
// fatal line (status 1). Then blocks SIGHUP in the calling thread (and so in every thread it
// starts later) and returns a thread that waits for SIGHUP and re-reads the file each time: a
// good file is put in force, to be published from the next exposition on; a bad one is logged,
// and the tariff in force stays. Call it before any other thread is started. The thread runs for
// the life of the process and sleeps between signals.
std::thread startTariffFile(const std::string& path, TariffInForce& tariff = tariffInForce(),
                            const Logger& log = DefaultLogger());

// One re-read: puts the file in force and logs "SIGHUP: tariff file PATH re-read", or logs the
// error and keeps the tariff in force. Returns whether the file was good. `parser` as for
// loadTariffFile.
bool reloadTariffFile(const std::string& path, TariffInForce& tariff, const Logger& log,
                      TariffFileParser parser = nullptr);

}  // namespace inverter::exporter
