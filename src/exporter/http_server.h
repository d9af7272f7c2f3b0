// The HTTP side of the exporter: one exact path routed to its handler, every other path and
// method to a fallback, served by a bounded pool of worker threads. The HTTP library stays out of
// this header.
//
// Listening binds with SO_REUSEADDR only (never SO_REUSEPORT, which would let a second process
// silently share the port). Errors read as "listen tcp :9455: bind: address already in use".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "exporter/exporter.h"
#include "metrics/handler.h"

namespace inverter::exporter {

using Handler = std::function<metrics::Response(const Request&)>;

struct ServerLimits {
  // Workers that run requests; each keep-alive connection holds one while it is open.
  std::size_t workers = 32;
  // Accepted connections waiting for a worker; accepting pauses while the queue is full, and the
  // kernel's listen backlog holds the rest.
  std::size_t queued = 256;
};

// A listen address split as the command line gives it: ":9455", "host:port", "[::1]:9455", or ""
// (port 80 on every interface).
struct ListenAddress {
  std::string host;  // empty: every interface, IPv4 and IPv6
  std::string port;
};
Result<ListenAddress> parseListenAddress(const std::string& addr);

class HttpServer {
 public:
  explicit HttpServer(ServerLimits limits = {});
  ~HttpServer();

  // Requests for exactly `path`, whatever the method, go to `handler`.
  void route(std::string path, Handler handler);
  // Everything else.
  void fallback(Handler handler);

  // Binds `addr` and serves until serving fails; returns only with an error.
  Error listenAndServe(const std::string& addr);
  // Ends a listenAndServe running on another thread (for tests; the exporter never stops).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace inverter::exporter
