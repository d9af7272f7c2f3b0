// One scrape of the inverter: a fresh connection through the dongle, the six register ranges in
// an order drawn afresh from the shared generator, every mapped register decoded into a fresh
// map, and on success the cached readings and the scraper metrics replaced at once.
//
// A scrape either succeeds whole or changes nothing but sungrow_scraper_scrape_start (set once
// the connection stands). On every way out the Modbus handler is closed, then the connection.
// The caller holds the exporter's scrapeMu for writing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <type_traits>

#include "base/logger.h"
#include "base/random.h"
#include "base/result.h"
#include "exporter/scrape_health.h"
#include "modbus/api.h"
#include "net/conn.h"

namespace inverter::exporter {

struct Range {
  std::uint16_t start;  // Modbus start address; covers registers start+1 .. start+qty
  std::uint16_t qty;
};

// The ranges every scrape reads, in their stored order.
inline constexpr std::array<Range, 6> ranges = {{
    {5000, 24},
    {5030, 7},
    {5048, 1},
    {5082, 18},
    {5112, 1},
    {5143, 6},
}};

// What a scrape asks of the dialer that opens its connection, and what the dialer tells back.
struct DialAttempt {
  // Nothing the dialer does may run past it; the zero time point: the dialer's own bounds only.
  std::chrono::steady_clock::time_point deadline{};
  // Where the dialer's lines ("Couldn't dial inverter: ...") go.
  const Logger* log = &DefaultLogger();
  // On a failure: kKeyExchange when some dongle took the connection and then failed the key
  // exchange, kDial (left as it is) when no connection stood.
  ScrapeStage failedAt = ScrapeStage::kDial;
};

// Opens the connection a scrape reads through. Made from a callable that takes a DialAttempt&,
// or from one that takes nothing (it then knows no deadline, and its failures count as kDial).
class ConnDialer {
 public:
  using Fn = std::function<Result<std::shared_ptr<net::Conn>>(DialAttempt&)>;

  ConnDialer() = default;
  template <typename F>
  requires std::is_invocable_r_v<Result<std::shared_ptr<net::Conn>>, F&, DialAttempt&> ConnDialer(F f)
      : fn_(std::move(f)) {}  // NOLINT: implicit, as std::function's
  template <typename F>
  requires(!std::is_invocable_v<F&, DialAttempt&> && std::is_invocable_r_v<Result<std::shared_ptr<net::Conn>>, F&>)
      ConnDialer(F f)
      : fn_([f = std::move(f)](DialAttempt&) mutable { return f(); }) {}  // NOLINT

  explicit operator bool() const { return static_cast<bool>(fn_); }
  Result<std::shared_ptr<net::Conn>> operator()(DialAttempt& attempt) const { return fn_(attempt); }

 private:
  Fn fn_;
};

// Reads registers start+1 .. start+qty with ReadInputRegisters and stores every mapped register
// of that range in `vals`. A skippable misread logs "Couldn't parse input register data at %d,
// skipping: %v" and stores the register's value from `previous` (0 when absent). Errors embed
// their cause's text: "read input registers %d-%d: %v", "... len(data) = %d != %d = 2*qty",
// "parse input register data at %d: %v". On an error, `failedAt` (when given) is kRead or
// kParse: the read itself failed or its reply had the wrong size, or a decoder refused a value.
Error readRegs(std::map<std::uint16_t, double>& vals, modbus::Client& client, std::uint16_t start, std::uint16_t qty,
               const std::map<std::uint16_t, double>& previous, const Logger& log = DefaultLogger(),
               ScrapeStage* failedAt = nullptr);

}  // namespace inverter::exporter
