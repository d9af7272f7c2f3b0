// Opening a connection to the inverter's network dongle: the TCP connect, the key exchange
// (dongle/key_exchange.h) and the choice between a framed and a pass-through sungrowConn. Every
// call starts afresh: no key, address or connection is remembered.
//
// Both the connect and the key exchange are bounded (10 s unless a caller says otherwise), so a
// dongle that accepts and then never answers cannot hold up a scrape for ever.
//
// Thread-safety: the functions share no state; each call owns the connection it makes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/result.h"
#include "dongle/sungrow_conn.h"
#include "net/conn.h"

namespace inverter::dongle {

// The bound on the TCP connect and, separately, on the key exchange.
inline constexpr std::chrono::nanoseconds kDialTimeout = std::chrono::seconds(10);

// How far a failed dial got: the TCP connect, or the key exchange (and cipher) on a connection
// that stood.
enum class DialStep { kConnect, kKeyExchange };

// Connects to `addr` ("host:port", used as it stands) within `timeout`, runs getKey under a
// deadline of `timeout`, and returns a framed or pass-through connection with no deadline set.
// A `limit` other than the zero time point caps both bounds: neither runs past it (one that has
// passed leaves each step no time). Errors: "dialing: %w", "obtaining key: %w", "setting
// cipher: %w"; after a failure the TCP connection is closed, and `failedAt`, when given, says
// which step failed.
Result<std::shared_ptr<sungrowConn>> dialSungrow(const std::string& addr,
                                                 std::chrono::nanoseconds timeout = kDialTimeout,
                                                 net::Deadline limit = {}, DialStep* failedAt = nullptr);

// The address list as it is given: cut at every ",", nothing trimmed, empty pieces kept (so an
// empty text gives one empty address).
std::vector<std::string> splitAddrs(std::string_view addrs);

using Dialer = std::function<Result<std::shared_ptr<sungrowConn>>(const std::string& addr)>;

// Tries each address of `addrs` in order with `dial` and returns the first connection made;
// later addresses are not tried. Each failure is logged as "Couldn't dial inverter: %v". When
// every address fails: "all addresses unreachable", wrapping nothing (the causes were logged).
Result<std::shared_ptr<sungrowConn>> dialInverterWith(std::string_view addrs, const Dialer& dial,
                                                      const Logger& log = DefaultLogger());

// dialInverterWith over dialSungrow with the given bound.
Result<std::shared_ptr<sungrowConn>> dialInverter(std::string_view addrs, const Logger& log = DefaultLogger(),
                                                  std::chrono::nanoseconds timeout = kDialTimeout);

// The start-up check: dials as dialInverter does and closes the connection at once (the
// result of the close is ignored). Returns dialInverter's error, if any; the caller decides
// to abort.
Error checkReachable(std::string_view addrs, const Logger& log = DefaultLogger(),
                     std::chrono::nanoseconds timeout = kDialTimeout);

}  // namespace inverter::dongle
