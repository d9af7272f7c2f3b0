/*
 * Builds a sungrowConn in stages: a TCP connect, the key exchange and, if a key came back, a
 * cipher for framing. dialSungrow does this for one address. dialInverterWith runs a dialer over
 * the address list until one succeeds, and dialInverter and checkReachable give it dialSungrow as
 * that dialer.
 */
#include "dongle/dial.h"

#include <algorithm>
#include <utility>

#include "dongle/key_exchange.h"
#include "net/tcp.h"

namespace inverter::dongle {

Result<std::shared_ptr<sungrowConn>> dialSungrow(const std::string& addr, std::chrono::nanoseconds timeout,
                                                 net::Deadline limit, DialStep* failedAt) {
  const bool limited = limit != net::Deadline{};
  // The time a step may take: `timeout`, cut to what is left before the limit. Zero or less
  // means unbounded below, so a limit that has passed leaves the least bound there is.
  auto bound = [&]() -> std::chrono::nanoseconds {
    if (!limited) return timeout;
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(limit - net::Clock::now());
    // A timeout of zero or less must not win here by being the smaller, as it stands for no bound.
    // With 3 s left, a timeout of 10 s or of 0 gives 3 s, and one of 2 s gives 2 s.
    if (timeout > std::chrono::nanoseconds::zero() && timeout < left) return timeout;
    return std::max(left, std::chrono::nanoseconds(1));
  };
  if (failedAt != nullptr) *failedAt = DialStep::kConnect;
  Result<std::shared_ptr<net::Conn>> dialed = net::DialTCP(addr, bound());
  if (!dialed.ok()) return WrapPrefix("dialing", dialed.error());
  std::shared_ptr<net::Conn> conn = std::move(dialed).value();

  // Whatever fails from here on, the connection must not outlive this call.
  if (failedAt != nullptr) *failedAt = DialStep::kKeyExchange;
  // The result of the close is dropped so that the caller sees the step's own error.
  auto fail = [&](std::string_view step, Error cause) {
    (void)conn->Close();
    return WrapPrefix(step, std::move(cause));
  };

  // A bound of zero or less leaves the exchange unbounded, as it does the connect.
  const std::chrono::nanoseconds exchange = bound();
  const bool bounded = exchange > std::chrono::nanoseconds::zero();
  if (bounded) {
    const net::Deadline deadline =
        net::SaturatingAdd(net::Clock::now(), std::chrono::duration_cast<net::Clock::duration>(exchange));
    if (Error e = conn->SetDeadline(deadline); e) return fail("obtaining key", e);
  }
  Result<std::optional<AesKey>> key = getKey(*conn);
  if (!key.ok()) return fail("obtaining key", key.error());
  if (bounded) {
    // The deadline is a fixed point in time and would otherwise cut off the caller's later reads
    // and writes.
    if (Error e = conn->SetDeadline(net::Deadline{}); e) return fail("obtaining key", e);
  }

  if (!key->has_value()) return std::make_shared<sungrowConn>(std::move(conn));

  Result<std::unique_ptr<AesCipher>> block = AesCipher::New((*key)->bytes);
  if (!block.ok()) return fail("setting cipher", block.error());
  return std::make_shared<sungrowConn>(std::move(conn), std::move(block).value());
}

std::vector<std::string> splitAddrs(std::string_view addrs) {
  std::vector<std::string> pieces;
  for (;;) {
    std::size_t comma = addrs.find(',');
    // With no comma left, substr takes the whole rest, so the last piece is stored before the
    // return: "a,,b" gives "a", "" and "b".
    pieces.emplace_back(addrs.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    addrs.remove_prefix(comma + 1);
  }
}

Result<std::shared_ptr<sungrowConn>> dialInverterWith(std::string_view addrs, const Dialer& dial, const Logger& log) {
  for (const std::string& addr : splitAddrs(addrs)) {
    Result<std::shared_ptr<sungrowConn>> conn = dial(addr);
    if (conn.ok()) return conn;
    log.Printf("Couldn't dial inverter: {}", conn.error());
  }
  return Error::New("all addresses unreachable");
}

Result<std::shared_ptr<sungrowConn>> dialInverter(std::string_view addrs, const Logger& log,
                                                  std::chrono::nanoseconds timeout) {
  // No overall limit is passed, so every address gets the full timeout for its connect and again
  // for its exchange.
  return dialInverterWith(
      addrs, [timeout](const std::string& addr) { return dialSungrow(addr, timeout); }, log);
}

Error checkReachable(std::string_view addrs, const Logger& log, std::chrono::nanoseconds timeout) {
  Result<std::shared_ptr<sungrowConn>> conn = dialInverter(addrs, log, timeout);
  if (!conn.ok()) return conn.error();
  (void)(*conn)->Close();
  return Error();
}

}  // namespace inverter::dongle
