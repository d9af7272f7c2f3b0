// A small HTTP/1.1 server: one exact path routed to its handler, every other path and method
// to a fallback. Keep-alive, pipelining, request bodies read and dropped.
//
// Threads: a fixed number of event loops (`ServerLimits::threads`, the caller of serve() among
// them), each owning the connections it was given for their whole life: a connection's bytes
// are read, parsed, handled and written on its loop's thread, with no lock and no hand-over.
// Accepted connections are dealt to the loops in turn. An idle connection holds no thread and a
// few hundred bytes (no buffer while nothing is pending); an idle server wakes no thread.
// Open connections are limited only by the process's descriptor limit.
//
// Handlers run on a loop's thread and must not block it: a handler either answers before it
// returns or keeps its Responder and answers later from any thread (for the exporter: a request
// that waits for a scrape parks its Responder and the thread that finishes the scrape answers
// it). Meanwhile the connection's loop goes on serving its other connections. A connection's
// answers go out in the order of its requests; a later pipelined request waits for the earlier
// one's answer.
//
// Bounds: a request must arrive whole within 5 s of its connection starting to wait for it
// (accepted, or its previous answer sent), and an answer must be written within 5 s of its
// start; a connection past either is closed. There is no bound on a handler. A connection
// serves at most 100 requests: the 100th answer carries "Connection: close", after which the
// connection is shut down for writing and what the client still sends is read and dropped until
// it closes (or 5 s pass), so that no queued answer is lost to a reset. Malformed requests get
// their status with a short text/plain body and "Connection: close", then the same drain.
// Every answer carries Date.
//
// Listening binds with SO_REUSEADDR only (never SO_REUSEPORT, which would let a second process
// silently share the port).
//
// Extending it:
// - TLS: give ServerLimits::transport a factory that wraps each accepted descriptor in a
//   Transport doing non-blocking SSL_accept in Handshake and SSL_read / SSL_write in Read /
//   Write (SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, since a write
//   that would block is retried with the rest of the same bytes), SSL_shutdown then
//   shutdown(SHUT_WR) in ShutdownWrite. The loop calls them whenever the socket becomes readable
//   or writable (edge-triggered), so WANT_READ / WANT_WRITE both map to EAGAIN. The handshake
//   runs under the request bound.
// - Request headers: Request::header("Authorization") (any header, first of its name). A check
//   such as basic auth wraps a handler: answer 401 with a WWW-Authenticate field in
//   Response::headers, or pass the request on. Extra fields for every answer go the same way.
//
// Thread-safety: route/fallback before serve(); stop() from any thread; Responder::respond from
// any thread.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "http/message.h"

namespace inverter::http {

// A connection's bytes on a non-blocking socket. The server owns the descriptor (it closes it
// after destroying the transport). Each call returns like read(2)/writev(2): a count, 0 for the
// end of the stream (Read), or -1 with errno set, EAGAIN when the call must wait for the socket.
// Read returns fewer bytes than asked only when no more are available right now: the loop waits
// for the next readiness edge after a short read.
class Transport {
 public:
  virtual ~Transport() = default;
  // 1 once the transport is ready for Read and Write, 0 while it waits for the socket, -1 when
  // it failed. Called until it returns 1.
  virtual int Handshake() = 0;
  virtual long Read(char* buf, std::size_t n) = 0;
  virtual long Write(const iovec* iov, int count) = 0;
  // No more bytes will be written; reading goes on.
  virtual void ShutdownWrite() = 0;
};

// The plain transport: the socket's own read, writev and shutdown.
std::unique_ptr<Transport> PlainTransport(int fd);

struct ServerLimits {
  // Event loops, the caller of serve() among them: fixed for the server's life.
  std::size_t threads = 2;
  // Wraps each accepted descriptor; empty: PlainTransport.
  std::function<std::unique_ptr<Transport>(int fd)> transport;
  // Header fields added to every answer, after the handler's own (names and values checked by
  // whoever sets them: no line breaks).
  std::vector<std::pair<std::string, std::string>> headers = {};
};

class Server;
namespace detail {
struct Inbox;
struct Connection;
}  // namespace detail

// The one answer a request is owed. Move-only; answer once, from any thread. A Responder
// dropped without answering answers 500, so that no connection waits for ever. Answering after
// the client went away, or after the server stopped, does nothing.
class Responder {
 public:
  Responder(Responder&& other) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void respond(Response r);

  // For the server.
  Responder(std::shared_ptr<detail::Inbox> inbox, detail::Connection* c) : inbox_(std::move(inbox)), conn_(c) {}

 private:
  std::shared_ptr<detail::Inbox> inbox_;  // null once answered
  detail::Connection* conn_;              // touched only on its loop's thread
};

// `r` is valid only during the call: a handler that answers later copies what it needs.
using Handler = std::function<void(const Request& r, Responder w)>;
// A handler that answers before it returns.
using SyncHandler = std::function<Response(const Request& r)>;
Handler Sync(SyncHandler h);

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
  // Ends a serve running on another thread (for tests; a server in production never stops).
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace inverter::http
