#include "http/web.h"

#include <signal.h>

#include <deque>
#include <functional>
#include <thread>

#include "base/mutex.h"

#include "http/basic_auth.h"
#include "http/tls.h"

namespace inverter::http {

// The thread that runs bcrypt for requests whose password the cache cannot vouch for, so that
// an event loop never waits for one (a check costs tens of milliseconds, more on a small board).
// Started with the first such request; at most kMaxPending wait, beyond which a request is
// answered 503 at once, so that a flood of wrong passwords holds a bounded amount of memory.
class Web::AuthWorker {
 public:
  static constexpr std::size_t kMaxPending = 64;

  ~AuthWorker() {
    std::thread t;
    {
      MutexLock lk(mu_);
      stopping_ = true;
      t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.joinable()) t.join();
  }

  // False when too many wait.
  bool Post(std::function<void()> job) {
    MutexLock lk(mu_);
    if (stopping_ || jobs_.size() >= kMaxPending) return false;
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    cv_.notify_one();
    return true;
  }

 private:
  void Run() {
    MutexLock lk(mu_);
    for (;;) {
      while (!stopping_ && jobs_.empty()) cv_.wait(mu_);
      if (stopping_) return;  // what still waits is dropped: its Responder answers 500
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      job = nullptr;
      lk.lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);  // started by the first Post, joined by the destructor
};

namespace {

void Deny(Responder& w, int status) {
  Response out;
  out.status = status;
  out.content_type = "text/plain; charset=utf-8";
  if (status == 401) {
    out.body = "Unauthorized\n";
    out.headers.emplace_back("WWW-Authenticate", "Basic");
  } else {
    out.body = "Service Unavailable\n";
  }
  w.respond(std::move(out));
}

}  // namespace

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
  if (!cfg.users.empty()) {
    web.auth_ = std::make_shared<BasicAuth>(std::move(cfg.users));
    web.worker_ = std::make_shared<AuthWorker>();
  }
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
  return [handler = std::move(handler), auth = auth_, worker = worker_](const Request& r, Responder w) {
    switch (auth->Quick(r.header("Authorization"))) {
      case BasicAuth::Verdict::kAllow:
        return handler(r, std::move(w));
      case BasicAuth::Verdict::kDeny:
        return Deny(w, 401);
      case BasicAuth::Verdict::kBcrypt:
        break;
    }
    // The request is valid only during this call: the job keeps a copy. The Responder moves in
    // through a shared box, as std::function needs a copyable job.
    auto box = std::make_shared<std::pair<Request, Responder>>(r, std::move(w));
    bool posted = worker->Post([handler, auth, box] {
      if (auth->Allows(box->first.header("Authorization")))
        handler(box->first, std::move(box->second));
      else
        Deny(box->second, 401);
    });
    if (!posted) Deny(box->second, 503);
  };
}

}  // namespace inverter::http
