// What a web configuration file asks of a server, put in place: TLS on its connections, the
// configured header fields on every answer, and each handler behind basic auth.
//
// Thread-safety: a Web is set up before serving; what it hands out (the transport factory, the
// wrapped handlers) may then run on any thread.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "http/server.h"
#include "http/web_config.h"

namespace inverter::http {

class BasicAuth;
class TlsContext;

class Web {
 public:
  // Plain HTTP for everyone: limits() and wrap() change nothing.
  Web() = default;

  // Reads the file at `path` (LoadWebConfig) and, when it asks for TLS, makes its context
  // (TlsContext::Create; SIGPIPE is ignored from then on, as OpenSSL's writes would raise it
  // when a client goes away). Errors start with "web config file PATH: ".
  static Result<Web> Load(const std::string& path, const Logger* log = &DefaultLogger());
  // The same from a parsed configuration; errors name no file.
  static Result<Web> Make(WebConfig cfg, const Logger* log = &DefaultLogger());

  // `base` with the TLS transport and the configured header fields.
  ServerLimits limits(ServerLimits base = {}) const;

  // `handler`, answering 401 with "WWW-Authenticate: Basic" instead while users are configured
  // and the request does not name one of them with their password. A password the cache cannot
  // vouch for is checked with bcrypt on a thread of the Web's own (one at a time, at most 64
  // waiting; beyond them 503), and `handler` then runs there: never on the calling event loop.
  Handler wrap(Handler handler) const;

 private:
  class AuthWorker;

  std::shared_ptr<TlsContext> tls_;
  std::shared_ptr<BasicAuth> auth_;
  std::shared_ptr<AuthWorker> worker_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace inverter::http
