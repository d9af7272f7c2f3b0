// TLS for the HTTP server through OpenSSL's libssl, with the certificate and key re-read when
// their files change.
//
// libssl and libcrypto are loaded (dlopen of the system's libssl.so.3) the first time a context
// is made, not linked: mapped and relocated, they cost more resident memory than the rest of
// the exporter, and a server without TLS must not pay for them.
//
// The client_auth_type meanings are those of the shared web configuration:
//   NoClientCert                no certificate asked for
//   RequestClientCert           asked for, any answer taken, nothing verified
//   RequireAnyClientCert        required, not verified
//   VerifyClientCertIfGiven     not required; one that is sent must verify against client_ca_file
//   RequireAndVerifyClientCert  required, and must verify against client_ca_file
//
// Thread-safety: a TlsContext is shared by every thread that accepts; NewSession may be called
// from any number of threads at once. A TlsSession belongs to one connection and is used by
// one thread at a time.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/logger.h"
#include "base/mutex.h"
#include "base/result.h"
#include "http/server.h"
#include "http/web_config.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace inverter::http {

// The outcome of one non-blocking TLS step.
enum class TlsIo {
  kOk,         // done (for Read and Write: `n` bytes moved)
  kWantRead,   // call again once the socket is readable
  kWantWrite,  // call again once the socket is writable
  kClosed,     // the peer closed the stream (close_notify or end of stream)
  kError,      // a protocol error, a refused certificate, or a failed socket: close
};

class TlsSession {
 public:
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // The server side of the handshake, one step: kOk once it is complete.
  TlsIo Handshake();
  // Reads up to `cap` bytes of application data.
  TlsIo Read(char* buf, std::size_t cap, std::size_t& n);
  // Writes up to `len` bytes; `n` is how many were taken (a partial write is kOk). After
  // kWantRead or kWantWrite, call again with the same bytes.
  TlsIo Write(const char* buf, std::size_t len, std::size_t& n);
  // Sends close_notify, without waiting for the peer's (best effort; never blocks).
  void Shutdown();
  // The reason of the last kError, for logs and tests ("" when there is none).
  const std::string& error() const { return error_; }

 private:
  friend class TlsContext;
  explicit TlsSession(SSL* ssl) : ssl_(ssl) {}
  TlsIo Outcome(int rc);

  SSL* ssl_;
  std::string error_;
};

class TlsContext {
 public:
  // Loads libssl if needed, then the certificate chain, the key (which must match it) and the
  // client CA. Errors name the file and the problem, as "key_file /x/server.key does not match
  // cert_file /x/server.crt".
  static Result<std::unique_ptr<TlsContext>> Create(const TlsServerConfig& cfg, const Logger* log = &DefaultLogger());
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A session for an accepted, non-blocking socket; the caller keeps owning `fd`. At most once
  // a second, it first checks whether the certificate, key or client CA files changed, and if
  // they did, builds a context from them: a failure is logged and the previous one kept.
  Result<std::unique_ptr<TlsSession>> NewSession(int fd) EXCLUDES(mu_);

  // The server's transport for an accepted socket: a session (NewSession) whose handshake runs
  // in Handshake, and a plain "400 Bad Request" (then the connection drained and closed) for a
  // client that speaks plain HTTP to the TLS port. Null when no session can be made.
  std::unique_ptr<Transport> NewTransport(int fd);

  // Builds a context now if the files changed since the last build (what NewSession does at
  // most once a second). True when a new context was taken.
  bool ReloadIfChanged() EXCLUDES(mu_);

 private:
  struct Stamp {
    bool ok = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const Stamp& o) const;
  };
  struct Stamps {
    Stamp cert, key, ca;
    bool operator==(const Stamps& o) const { return cert == o.cert && key == o.key && ca == o.ca; }
  };

  TlsContext(TlsServerConfig cfg, const Logger* log) : cfg_(std::move(cfg)), log_(log) {}
  static Stamp StampOf(const std::string& path);
  Stamps StampFiles() const;
  Result<SSL_CTX*> Build() const;
  bool ReloadLocked() REQUIRES(mu_);

  const TlsServerConfig cfg_;
  const Logger* log_;
  Mutex mu_;
  SSL_CTX* ctx_ GUARDED_BY(mu_) = nullptr;  // sessions hold references
  Stamps stamps_ GUARDED_BY(mu_);           // the files as last tried
  std::chrono::steady_clock::time_point checked_ GUARDED_BY(mu_);
};

}  // namespace inverter::http
