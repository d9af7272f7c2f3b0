// A small HTTP/1.1 server: one exact path routed to its handler, every other path and method
// to a fallback. HTTP/1.1 with keep-alive (at most 100 requests a connection), written
// for this process alone: a fixed set of threads waits on every connection at once and runs the
// handlers, so an idle keep-alive connection holds no thread and an idle server wakes none.
// A request must arrive whole within 5 s of its connection starting to wait for it, and an
// answer must be written within 5 s; request bodies are read and dropped.
//
// Listening binds with SO_REUSEADDR only (never SO_REUSEPORT, which would let a second process
// silently share the port).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "http/message.h"

namespace inverter::http {

using Handler = std::function<Response(const Request&)>;

struct ServerLimits {
  // Threads that wait for requests and run their handlers (listenAndServe's caller is one),
  // started with the server; a request waits for a free one. The most recently idle thread
  // takes the next request, so a light load keeps touching the same few threads' memory.
  std::size_t workers = 16;
  // Open connections beyond `workers`: accepting pauses at workers + queued open connections,
  // and the kernel's listen backlog holds the rest until one closes.
  std::size_t queued = 280;
};

class Server {
 public:
  explicit Server(ServerLimits limits = {});
  ~Server();

  // Requests for exactly `path`, whatever the method, go to `handler`.
  void route(std::string path, Handler handler);
  // Everything else.
  void fallback(Handler handler);

  // Binds `addr`: ":9455", "host:port", "[::1]:9455", or "" (port 80 on every interface).
  // Errors read as "listen tcp :9455: bind: address already in use".
  Error listen(const std::string& addr);
  // The bound address, as "[::]:9455" or "127.0.0.1:9455", once listen succeeded.
  std::string addr() const;
  // Serves on the bound address until serving fails; returns only with an error.
  Error serve();
  // listen, then serve.
  Error listenAndServe(const std::string& addr);
  // Ends a listenAndServe running on another thread (for tests; a server in production never stops).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace inverter::http
