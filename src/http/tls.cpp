#include "http/tls.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace inverter::http {
namespace {

using Clock = std::chrono::steady_clock;

// The libssl and libcrypto functions we call, looked up in the loaded library. Each keeps the
// type its header declares, so a call is checked as a direct one would be.
#define INVERTER_SSL_FUNCTIONS(X)       \
  X(OpenSSL_version_num)                \
  X(OPENSSL_init_ssl)                   \
  X(TLS_server_method)                  \
  X(SSL_CTX_new)                        \
  X(SSL_CTX_free)                       \
  X(SSL_CTX_ctrl)                       \
  X(SSL_CTX_set_options)                \
  X(SSL_CTX_set_verify)                 \
  X(SSL_CTX_set_session_id_context)     \
  X(SSL_CTX_use_certificate_chain_file) \
  X(SSL_CTX_use_PrivateKey_file)        \
  X(SSL_CTX_check_private_key)          \
  X(SSL_CTX_load_verify_locations)      \
  X(SSL_CTX_set_client_CA_list)         \
  X(SSL_load_client_CA_file)            \
  X(SSL_new)                            \
  X(SSL_free)                           \
  X(SSL_set_fd)                         \
  X(SSL_accept)                         \
  X(SSL_read_ex)                        \
  X(SSL_write_ex)                       \
  X(SSL_get_error)                      \
  X(SSL_shutdown)                       \
  X(ERR_get_error)                      \
  X(ERR_peek_error)                     \
  X(ERR_clear_error)                    \
  X(ERR_reason_error_string)

struct SslApi {
#define INVERTER_SSL_FIELD(name) decltype(&::name) name = nullptr;
  INVERTER_SSL_FUNCTIONS(INVERTER_SSL_FIELD)
#undef INVERTER_SSL_FIELD
};

// Loaded once, never unloaded; the error stays if loading failed.
struct Loaded {
  SslApi api;
  Error error;
};

[[gnu::cold]] const Loaded& Load() {
  static const Loaded loaded = [] {
    Loaded l;
    // Never closed: sessions and contexts may live until the process ends.
    void* lib = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      l.error = Errorf("TLS: cannot load libssl.so.3: {}", ::dlerror());
      return l;
    }
#define INVERTER_SSL_LOOKUP(name)                                        \
  l.api.name = reinterpret_cast<decltype(&::name)>(::dlsym(lib, #name)); \
  if (l.api.name == nullptr) {                                           \
    l.error = Errorf("TLS: libssl.so.3 has no {}", #name);               \
    return l;                                                            \
  }
    INVERTER_SSL_FUNCTIONS(INVERTER_SSL_LOOKUP)
#undef INVERTER_SSL_LOOKUP
    if (l.api.OpenSSL_version_num() < 0x30000000UL) {
      l.error = Errorf("TLS: libssl.so.3 is older than OpenSSL 3.0");
      return l;
    }
    // With its error texts: a certificate that does not load is reported in words. (They cannot
    // be loaded later, once initialisation left them out.)
    l.api.OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    return l;
  }();
  return loaded;
}

const SslApi& Api() { return Load().api; }

// The reason of the oldest queued OpenSSL error, and the queue emptied.
std::string TakeSslError() {
  const SslApi& ssl = Api();
  unsigned long e = ssl.ERR_get_error();
  std::string reason;
  if (e != 0) {
    const char* r = ssl.ERR_reason_error_string(e);
    reason = r != nullptr ? r : fmt::format("OpenSSL error {:#x}", e);
  }
  ssl.ERR_clear_error();
  return reason.empty() ? "unknown TLS error" : reason;
}

std::string Reason(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// A file must be there and readable; OpenSSL's own texts for that are vague.
Error Readable(const char* what, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("{} {}: {}", what, path, Reason(errno));
  ::close(fd);
  return Error();
}

int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

int ProtoVersion(TlsVersion v) {
  switch (v) {
    case TlsVersion::kTls10:
      return TLS1_VERSION;
    case TlsVersion::kTls11:
      return TLS1_1_VERSION;
    case TlsVersion::kTls12:
      return TLS1_2_VERSION;
    case TlsVersion::kTls13:
      return TLS1_3_VERSION;
  }
  return TLS1_2_VERSION;
}

}  // namespace

TlsContext::Stamp TlsContext::StampOf(const std::string& path) {
  TlsContext::Stamp s;
  if (path.empty()) return s;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return s;
  s.ok = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

bool TlsContext::Stamp::operator==(const Stamp& o) const {
  return ok == o.ok && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

// ---- Sessions ----

TlsSession::~TlsSession() { Api().SSL_free(ssl_); }

TlsIo TlsSession::Outcome(int rc) {
  const SslApi& ssl = Api();
  int e = ssl.SSL_get_error(ssl_, rc);
  switch (e) {
    case SSL_ERROR_WANT_READ:
      return TlsIo::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return TlsIo::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      ssl.ERR_clear_error();
      return TlsIo::kClosed;
    case SSL_ERROR_SYSCALL: {
      int err = errno;
      if (ssl.ERR_get_error() == 0) {
        ssl.ERR_clear_error();
        error_ = err != 0 ? Reason(err) : "end of stream";
        // A peer that goes away without close_notify: for us, the same as a close.
        return err == 0 || err == ECONNRESET || err == EPIPE ? TlsIo::kClosed : TlsIo::kError;
      }
      error_ = TakeSslError();
      return TlsIo::kError;
    }
    case SSL_ERROR_SSL:
      error_ = TakeSslError();
      // OpenSSL reports a stream that ends mid-record this way.
      return TlsIo::kError;
    default:
      error_ = TakeSslError();
      return TlsIo::kError;
  }
}

TlsIo TlsSession::Handshake() {
  errno = 0;
  int rc = Api().SSL_accept(ssl_);
  return rc == 1 ? TlsIo::kOk : Outcome(rc);
}

TlsIo TlsSession::Read(char* buf, std::size_t cap, std::size_t& n) {
  n = 0;
  errno = 0;
  if (Api().SSL_read_ex(ssl_, buf, cap, &n) == 1) return TlsIo::kOk;
  return Outcome(0);
}

TlsIo TlsSession::Write(const char* buf, std::size_t len, std::size_t& n) {
  n = 0;
  if (len == 0) return TlsIo::kOk;
  errno = 0;
  if (Api().SSL_write_ex(ssl_, buf, len, &n) == 1) return TlsIo::kOk;
  return Outcome(0);
}

void TlsSession::Shutdown() {
  const SslApi& ssl = Api();
  errno = 0;
  (void)ssl.SSL_shutdown(ssl_);
  ssl.ERR_clear_error();
}

// ---- Contexts ----

[[gnu::cold]] Result<std::unique_ptr<TlsContext>> TlsContext::Create(const TlsServerConfig& cfg, const Logger* log) {
  if (const Error& err = Load().error) return err;
  std::unique_ptr<TlsContext> c(new TlsContext(cfg, log));
  MutexLock lk(c->mu_);  // no other thread knows the context yet; taken for the checker
  c->stamps_ = c->StampFiles();
  auto built = c->Build();
  if (!built.ok()) return built.error();
  c->ctx_ = *built;
  c->checked_ = Clock::now();
  return c;
}

TlsContext::~TlsContext() {
  if (ctx_ != nullptr) Api().SSL_CTX_free(ctx_);
}

TlsContext::Stamps TlsContext::StampFiles() const {
  return Stamps{StampOf(cfg_.certFile), StampOf(cfg_.keyFile), StampOf(cfg_.clientCaFile)};
}

[[gnu::cold]] Result<SSL_CTX*> TlsContext::Build() const {
  const SslApi& ssl = Api();
  if (Error err = Readable("cert_file", cfg_.certFile)) return err;
  if (Error err = Readable("key_file", cfg_.keyFile)) return err;
  if (!cfg_.clientCaFile.empty()) {
    if (Error err = Readable("client_ca_file", cfg_.clientCaFile)) return err;
  }
  ssl.ERR_clear_error();
  SSL_CTX* ctx = ssl.SSL_CTX_new(ssl.TLS_server_method());
  if (ctx == nullptr) return Errorf("TLS: {}", TakeSslError());
  auto fail = [&](Error err) -> Result<SSL_CTX*> {
    ssl.SSL_CTX_free(ctx);
    ssl.ERR_clear_error();
    return err;
  };
  ssl.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, ProtoVersion(cfg_.minVersion), nullptr);
  ssl.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MAX_PROTO_VERSION, ProtoVersion(cfg_.maxVersion), nullptr);
  // Partial writes suit a non-blocking loop; idle connections give their 34 KiB of record
  // buffers back.
  ssl.SSL_CTX_ctrl(ctx, SSL_CTRL_MODE,
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS,
                   nullptr);
  // No server-side session cache, which would keep up to 20,480 sessions of any clients that
  // come by; resumption works through tickets, which the server does not store.
  ssl.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, nullptr);
  std::uint64_t options = SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION;
  if (cfg_.preferServerCipherSuites) options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  ssl.SSL_CTX_set_options(ctx, options);

  if (ssl.SSL_CTX_use_certificate_chain_file(ctx, cfg_.certFile.c_str()) != 1)
    return fail(Errorf("cert_file {}: {}", cfg_.certFile, TakeSslError()));
  if (ssl.SSL_CTX_use_PrivateKey_file(ctx, cfg_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    const unsigned long code = ssl.ERR_peek_error();
    std::string reason = TakeSslError();
    if (ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH)
      return fail(Errorf("key_file {} does not match cert_file {}", cfg_.keyFile, cfg_.certFile));
    return fail(Errorf("key_file {}: {}", cfg_.keyFile, reason));
  }
  if (ssl.SSL_CTX_check_private_key(ctx) != 1)
    return fail(Errorf("key_file {} does not match cert_file {}", cfg_.keyFile, cfg_.certFile));

  if (!cfg_.clientCaFile.empty()) {
    if (ssl.SSL_CTX_load_verify_locations(ctx, cfg_.clientCaFile.c_str(), nullptr) != 1)
      return fail(Errorf("client_ca_file {}: {}", cfg_.clientCaFile, TakeSslError()));
    STACK_OF(X509_NAME)* names = ssl.SSL_load_client_CA_file(cfg_.clientCaFile.c_str());
    if (names == nullptr) return fail(Errorf("client_ca_file {}: no certificate in it", cfg_.clientCaFile));
    ssl.SSL_CTX_set_client_CA_list(ctx, names);
  }
  switch (cfg_.clientAuth) {
    case ClientAuth::kNoClientCert:
      ssl.SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuth::kRequestClientCert:
      ssl.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptAnyCertificate);
      break;
    case ClientAuth::kRequireAnyClientCert:
      ssl.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAnyCertificate);
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      ssl.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      ssl.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
  }
  // Resumed sessions carry the client's verified identity; they need a context id.
  static constexpr unsigned char kSessionContext[] = "inverter_exporter";
  ssl.SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  ssl.ERR_clear_error();
  return ctx;
}

bool TlsContext::ReloadLocked() {
  Stamps now = StampFiles();
  if (now == stamps_) return false;
  // Remembered whatever the outcome: a bad pair is reported once, not every second.
  stamps_ = now;
  auto built = Build();
  if (!built.ok()) {
    log_->Printf("TLS: reloading the certificate failed, keeping the one in use: {}", built.error());
    return false;
  }
  Api().SSL_CTX_free(ctx_);
  ctx_ = *built;
  log_->Printf("TLS: certificate reloaded from {}", cfg_.certFile);
  return true;
}

bool TlsContext::ReloadIfChanged() {
  MutexLock lk(mu_);
  checked_ = Clock::now();
  return ReloadLocked();
}

Result<std::unique_ptr<TlsSession>> TlsContext::NewSession(int fd) {
  const SslApi& ssl = Api();
  SSL* s = nullptr;
  {
    MutexLock lk(mu_);
    const auto now = Clock::now();
    if (now - checked_ >= std::chrono::seconds(1)) {
      checked_ = now;
      ReloadLocked();
    }
    // The session holds its own reference to the context: a reload does not pull it away.
    s = ssl.SSL_new(ctx_);
  }
  if (s == nullptr) return Errorf("TLS: {}", TakeSslError());
  if (ssl.SSL_set_fd(s, fd) != 1) {
    ssl.SSL_free(s);
    return Errorf("TLS: {}", TakeSslError());
  }
  return std::unique_ptr<TlsSession>(new TlsSession(s));
}

// ---- The server's transport ----

namespace {

// A plain HTTP request to a TLS port starts with a method; a TLS client's first byte is 22.
constexpr char kPlainToTls[] =
    "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "Client sent an HTTP request to an HTTPS server.\n";

class TlsTransport final : public Transport {
 public:
  TlsTransport(int fd, std::unique_ptr<TlsSession> s) : fd_(fd), session_(std::move(s)) {}

  int Handshake() override {
    if (refusing_) return DrainRefused();
    if (!peeked_) {
      char first;
      ssize_t n = ::recv(fd_, &first, 1, MSG_PEEK);
      if (n == 0) return -1;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
      peeked_ = true;
      if (first >= 'A' && first <= 'Z') {
        // Read what came, answer, and drain until the client closes: closing with its request
        // unread would reset the connection and lose the answer.
        refusing_ = true;
        char buf[4096];
        while (::recv(fd_, buf, sizeof buf, 0) > 0) {
        }
        ssize_t sent = ::send(fd_, kPlainToTls, sizeof kPlainToTls - 1, MSG_NOSIGNAL);
        (void)sent;
        ::shutdown(fd_, SHUT_WR);
        return DrainRefused();
      }
    }
    switch (session_->Handshake()) {
      case TlsIo::kOk:
        return 1;
      case TlsIo::kWantRead:
      case TlsIo::kWantWrite:
        return 0;
      default:
        return -1;
    }
  }

  // Reads records until `n` bytes are in or the socket has no more: a short count means the
  // socket is drained (the loop then waits for the next edge), as for a plain socket.
  long Read(char* buf, std::size_t n) override {
    std::size_t total = 0;
    while (total < n) {
      std::size_t got = 0;
      TlsIo io = session_->Read(buf + total, n - total, got);
      if (io == TlsIo::kOk) {
        total += got;
        continue;
      }
      if (total > 0) break;  // what failed is seen again on the next call
      if (io == TlsIo::kWantRead || io == TlsIo::kWantWrite) {
        errno = EAGAIN;
        return -1;
      }
      if (io == TlsIo::kClosed) return 0;
      errno = ECONNRESET;
      return -1;
    }
    return static_cast<long>(total);
  }

  // Head and body go out as one record where they fit: small answers then take one segment.
  long Write(const iovec* iov, int count) override {
    if (count == 2 && iov[0].iov_len + iov[1].iov_len <= kCoalesce) {
      thread_local std::string joined;
      joined.assign(static_cast<const char*>(iov[0].iov_base), iov[0].iov_len);
      joined.append(static_cast<const char*>(iov[1].iov_base), iov[1].iov_len);
      return WriteOne(joined.data(), joined.size());
    }
    long total = 0;
    for (int i = 0; i < count; ++i) {
      long n = WriteOne(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
      if (n < 0) return total > 0 ? total : -1;
      total += n;
      if (static_cast<std::size_t>(n) < iov[i].iov_len) break;
    }
    return total;
  }

  void ShutdownWrite() override {
    if (!refusing_) session_->Shutdown();
    ::shutdown(fd_, SHUT_WR);
  }

 private:
  static constexpr std::size_t kCoalesce = 16384;

  long WriteOne(const char* data, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
      std::size_t n = 0;
      TlsIo io = session_->Write(data + done, len - done, n);
      if (io == TlsIo::kOk) {
        done += n;
        continue;
      }
      if (done > 0) break;
      errno = io == TlsIo::kWantRead || io == TlsIo::kWantWrite ? EAGAIN : EPIPE;
      return -1;
    }
    return static_cast<long>(done);
  }

  // After the plain answer: 0 while the client still sends, -1 once it closed.
  int DrainRefused() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
      return -1;
    }
  }

  const int fd_;
  std::unique_ptr<TlsSession> session_;
  bool peeked_ = false;
  bool refusing_ = false;
};

}  // namespace

std::unique_ptr<Transport> TlsContext::NewTransport(int fd) {
  auto session = NewSession(fd);
  if (!session.ok()) return nullptr;
  return std::make_unique<TlsTransport>(fd, std::move(*session));
}

}  // namespace inverter::http
