// One scrape of the inverter: a fresh connection through the dongle, the six register ranges in
// an order drawn afresh from the shared generator, every mapped register decoded into a fresh
// map, and on success the cached readings and the scraper metrics replaced at once.
//
// A scrape either succeeds whole or changes nothing but sungrow_scraper_scrape_start (set once
// the connection stands). On every way out the Modbus handler is closed, then the connection.
// The caller holds the exporter's scrapeMu for writing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "base/logger.h"
#include "base/random.h"
#include "base/result.h"
#include "modbus/api.h"
#include "net/conn.h"

namespace inverter::exporter {

struct Range {
  std::uint16_t start;  // Modbus start address; covers registers start+1 .. start+qty
  std::uint16_t qty;
};

// The ranges every scrape reads, in their stored order.
inline constexpr std::array<Range, 6> ranges = {{
    {5000, 24}, {5030, 7}, {5048, 1}, {5082, 18}, {5112, 1}, {5143, 6},
}};

// Opens the connection a scrape reads through.
using ConnDialer = std::function<Result<std::shared_ptr<net::Conn>>()>;

// Reads registers start+1 .. start+qty with ReadInputRegisters and stores every mapped register
// of that range in `vals`. A skippable misread logs "Couldn't parse input register data at %d,
// skipping: %v" and stores the register's value from `previous` (0 when absent). Errors embed
// their cause's text: "read input registers %d-%d: %v", "... len(data) = %d != %d = 2*qty",
// "parse input register data at %d: %v".
Error readRegs(std::map<std::uint16_t, double>& vals, modbus::Client& client, std::uint16_t start,
               std::uint16_t qty, const std::map<std::uint16_t, double>& previous,
               const Logger& log = DefaultLogger());

}  // namespace inverter::exporter
