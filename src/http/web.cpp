#include "http/web.h"

#include <signal.h>

#include "http/basic_auth.h"
#include "http/tls.h"

namespace inverter::http {

[[gnu::cold]] Result<Web> Web::Load(const std::string& path, const Logger* log) {
  auto cfg = LoadWebConfig(path);
  if (!cfg.ok()) return cfg.error();
  auto web = Make(std::move(*cfg), log);
  if (!web.ok()) return WrapPrefix(fmt::format("web config file {}", path), web.error());
  return web;
}

[[gnu::cold]] Result<Web> Web::Make(WebConfig cfg, const Logger* log) {
  Web web;
  if (cfg.tls) {
    auto tls = TlsContext::Create(*cfg.tls, log);
    if (!tls.ok()) return tls.error();
    web.tls_ = std::move(*tls);
    ::signal(SIGPIPE, SIG_IGN);
  }
  if (!cfg.users.empty()) web.auth_ = std::make_shared<BasicAuth>(std::move(cfg.users));
  web.headers_ = std::move(cfg.headers);
  return web;
}

ServerLimits Web::limits(ServerLimits base) const {
  if (tls_) base.transport = [tls = tls_](int fd) { return tls->NewTransport(fd); };
  base.headers.insert(base.headers.end(), headers_.begin(), headers_.end());
  return base;
}

Handler Web::wrap(Handler handler) const {
  if (!auth_) return handler;
  return [handler = std::move(handler), auth = auth_](const Request& r, Responder w) {
    if (auth->Allows(r.header("Authorization"))) return handler(r, std::move(w));
    Response out;
    out.status = 401;
    out.content_type = "text/plain; charset=utf-8";
    out.body = "Unauthorized\n";
    out.headers.emplace_back("WWW-Authenticate", "Basic");
    w.respond(std::move(out));
  };
}

}  // namespace inverter::http
