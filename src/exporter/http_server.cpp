#include "exporter/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace inverter::exporter {
namespace {

// The operating system's reason in lower case, as in "address already in use".
std::string Reason(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// A fixed pool whose queue is bounded: enqueue blocks while it is full, which stops the accept
// loop, so neither threads nor queued connections grow with the load.
class BoundedPool : public httplib::TaskQueue {
 public:
  BoundedPool(std::size_t workers, std::size_t queued) : max_queued_(queued) {
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~BoundedPool() override { BoundedPool::shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [this] { return jobs_.size() < max_queued_ || stopping_; });
    if (stopping_) return;
    jobs_.push_back(std::move(fn));
    not_empty_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lk(mu_);
      if (stopping_ && threads_.empty()) return;
      stopping_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        not_empty_.wait(lk, [this] { return !jobs_.empty() || stopping_; });
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
        not_full_.notify_one();
      }
      fn();
    }
  }

  const std::size_t max_queued_;
  std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::vector<std::thread> threads_;
};

struct Resolved {
  std::string host;  // numeric, for the HTTP library
  int port;
  int family;
};

Result<Resolved> Resolve(const std::string& addr, const ListenAddress& la) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  const char* host = la.host.empty() ? nullptr : la.host.c_str();
  int rc = getaddrinfo(host, la.port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? Reason(errno) : gai_strerror(rc);
    if (host == nullptr) return Errorf("listen tcp {}: lookup port {}: {}", addr, la.port, reason);
    return Errorf("listen tcp {}: lookup {}: {}", addr, la.host, reason);
  }
  Resolved out{"", 0, AF_UNSPEC};
  // Prefer IPv4 for a named host, as most resolvers order it; every interface means "::" with
  // IPv4 mapped in, falling back to 0.0.0.0 where IPv6 is missing.
  const addrinfo* pick = res;
  for (const addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (host == nullptr ? p->ai_family == AF_INET6 : p->ai_family == AF_INET) {
      pick = p;
      break;
    }
  }
  char buf[INET6_ADDRSTRLEN] = {};
  if (pick->ai_family == AF_INET6) {
    auto* sa = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
    inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
    out.port = ntohs(sa->sin6_port);
  } else {
    auto* sa = reinterpret_cast<const sockaddr_in*>(pick->ai_addr);
    inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
    out.port = ntohs(sa->sin_port);
  }
  out.host = buf;
  out.family = pick->ai_family;
  freeaddrinfo(res);
  return out;
}

void SetListenOptions(int sock) {
  int yes = 1, no = 0;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Accepted connections inherit it: headers and body go out as separate writes, and Nagle's
  // algorithm would hold the body back for the client's delayed acknowledgement (40 ms).
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);  // fails harmlessly on IPv4
}

// Binds a socket with the listener's own options to learn the operating system's reason when
// the address cannot be had; the HTTP library itself reports only success or failure.
Error ProbeBind(const std::string& addr, const Resolved& r) {
  int sock = ::socket(r.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return Errorf("listen tcp {}: socket: {}", addr, Reason(errno));
  SetListenOptions(sock);
  sockaddr_storage ss{};
  socklen_t len;
  if (r.family == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<std::uint16_t>(r.port));
    inet_pton(AF_INET6, r.host.c_str(), &sa->sin6_addr);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<std::uint16_t>(r.port));
    inet_pton(AF_INET, r.host.c_str(), &sa->sin_addr);
    len = sizeof *sa;
  }
  Error err;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    err = Errorf("listen tcp {}: bind: {}", addr, Reason(errno));
  } else if (::listen(sock, 1) != 0) {
    err = Errorf("listen tcp {}: listen: {}", addr, Reason(errno));
  }
  ::close(sock);
  return err;
}

}  // namespace

Result<ListenAddress> parseListenAddress(const std::string& addr) {
  if (addr.empty()) return ListenAddress{"", "80"};
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Errorf("listen tcp {}: address {}: missing port in address", addr, addr);
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Errorf("listen tcp {}: address {}: missing ']' in address", addr, addr);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Errorf("listen tcp {}: address {}: too many colons in address", addr, addr);
  }
  if (port.empty()) port = "0";
  return ListenAddress{host, port};
}

struct HttpServer::Impl {
  ServerLimits limits;
  httplib::Server server;
  std::vector<std::pair<std::string, Handler>> routes;
  Handler fallback;
};

HttpServer::HttpServer(ServerLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  auto& s = impl_->server;
  s.new_task_queue = [limits] { return new BoundedPool(limits.workers, limits.queued); };
  s.set_socket_options(SetListenOptions);
  s.set_keep_alive_max_count(100);
  // Every path and method is ours to route: the exact path to its handler, the rest to the
  // fallback, before the library's own method-based routing.
  s.set_pre_routing_handler([impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    Request r{req.method, req.path, req.get_header_value("Accept-Encoding")};
    const Handler* h = &impl->fallback;
    for (const auto& [path, handler] : impl->routes) {
      if (req.path == path) {
        h = &handler;
        break;
      }
    }
    metrics::Response out = (*h)(r);
    res.status = out.status;
    if (!out.content_encoding.empty()) res.set_header("Content-Encoding", out.content_encoding);
    // A sized content provider goes out as it is: the library would otherwise compress any
    // text/* body on its own, a second time over an exposition we already gzipped.
    auto body = std::make_shared<std::string>(std::move(out.body));
    res.set_content_provider(body->size(), out.content_type.c_str(),
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(body->data() + offset, length);
                             });
    return httplib::Server::HandlerResponse::Handled;
  });
}

HttpServer::~HttpServer() = default;

void HttpServer::route(std::string path, Handler handler) { impl_->routes.emplace_back(std::move(path), std::move(handler)); }

void HttpServer::fallback(Handler handler) { impl_->fallback = std::move(handler); }

void HttpServer::stop() { impl_->server.stop(); }

Error HttpServer::listenAndServe(const std::string& addr) {
  auto la = parseListenAddress(addr);
  if (!la.ok()) return la.error();
  auto resolved = Resolve(addr, *la);
  if (!resolved.ok()) return resolved.error();
  if (resolved->family == AF_INET6 && la->host.empty()) {
    int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) resolved->host = "0.0.0.0", resolved->family = AF_INET;
    else ::close(probe);
  }
  if (Error e = ProbeBind(addr, *resolved)) return e;
  if (!impl_->server.bind_to_port(resolved->host, resolved->port)) {
    return Errorf("listen tcp {}: bind failed", addr);
  }
  if (!impl_->server.listen_after_bind()) return Errorf("serve tcp {}: accept failed", addr);
  return Errorf("serve tcp {}: server stopped", addr);
}

}  // namespace inverter::exporter
