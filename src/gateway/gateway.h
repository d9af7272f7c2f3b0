// The Modbus gateway: a plain Modbus TCP server for the other tools on the network, carrying
// each request through the dongle's encrypted connection to the unit id the client named, and
// the reply (or the inverter's exception) back under the client's own transaction id.
//
// Two threads of its own, whatever the number of clients: an event loop on epoll that accepts,
// reads, judges (request.h) and answers every client, and one that carries the requests to the
// dongle one at a time, in the order they came. The dongle connection comes from the
// dongleLine, shared with the scrapes; it stays open between requests and is closed after
// `idleClose` without any. Waiting requests are bounded by `maxQueue`: beyond it a request gets
// exception 6 (server device busy). A client has one request carried at a time; what it sends
// meanwhile waits in its buffer (at most kMaxBuffered bytes, or the client is dropped).
//
// A dongle that cannot be dialled or fails an exchange (no reply within `exchangeTimeout`, a
// broken or mismatched reply) gives the client exception 11 (gateway target device failed to
// respond); its connection is closed and the next request dials again. A client that goes
// away loses its queued request and its answer, nothing else. A request left half sent for
// `partialTimeout` closes its connection.
//
// Metrics, when a registry is given: sungrow_gateway_requests_total{function,outcome} (outcome
// ok, exception, refused, failed) and sungrow_gateway_clients.
//
// Thread-safety: Start, Addr and the destructor from one thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/duration.h"
#include "base/logger.h"
#include "base/result.h"
#include "dongle/dongle_line.h"
#include "dongle/sungrow_conn.h"
#include "metrics/registry.h"

namespace inverter::gateway {

struct Options {
  std::string addr;     // listen address, in the forms -http-addr takes
  bool writes = false;  // carry the write functions too
  Duration exchangeTimeout = std::chrono::seconds(10);
  Duration idleClose = std::chrono::seconds(2);
  Duration partialTimeout = std::chrono::seconds(10);
  std::size_t maxQueue = 16;    // requests waiting for the dongle, beyond the one carried
  std::size_t maxClients = 64;  // further connections are closed as they come
};

// Opens a dongle connection (key exchange included), bounded in time.
using DongleDialer = std::function<Result<std::shared_ptr<dongle::sungrowConn>>()>;

class Gateway {
 public:
  static constexpr std::size_t kMaxBuffered = 8192;

  // Binds the address and starts both threads. Errors: the listen address's ("listen tcp
  // ADDR: bind: address already in use"), or a metric already registered.
  static Result<std::unique_ptr<Gateway>> Start(Options options, dongle::dongleLine& line, DongleDialer dial,
                                                metrics::Registry* registry, const Logger& log = DefaultLogger());
  // Stops serving, closes every client and the idle dongle connection, joins both threads
  // (after the exchange in flight, if any).
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // The bound address, "ip:port" with the real port.
  std::string Addr() const;

  struct Impl;

 private:
  explicit Gateway(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace inverter::gateway
