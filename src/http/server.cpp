#include "http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <latch>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "http/request.h"
#include "net/listener.h"

namespace inverter::http {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A connection that waits for a request gets this long for all of it, head and body, counted
// from when it began to wait (accepted, or its previous answer sent); an idle keep-alive
// connection is closed when it passes. The same bound holds for writing an answer.
constexpr Clock::duration kRequestTimeout = 5s;
constexpr Clock::duration kWriteTimeout = 5s;
// Requests answered on one connection before it is closed.
constexpr std::size_t kKeepAliveMax = 100;

const char* StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

// ---- Connections ----

struct Connection;

// An intrusive doubly-linked list: membership costs no allocation.
struct Links {
  Connection* prev = nullptr;
  Connection* next = nullptr;
  bool linked = false;
};

template <Links Connection::*L>
class ConnList {
 public:
  bool empty() const { return head_ == nullptr; }
  Connection* front() const { return head_; }
  void push_back(Connection* c);
  void erase(Connection* c);
  template <typename F>
  void for_each(F f) const;

 private:
  Connection* head_ = nullptr;
  Connection* tail_ = nullptr;
};

struct Connection {
  explicit Connection(int f) : fd(f) {}
  const int fd;
  // Received and not yet parsed; kept (capacity and all) between requests.
  std::string in;
  RequestParser parser;
  ParsedRequest req;
  std::size_t served = 0;
  // Answered with an error and shut for writing: what still comes in is read and dropped
  // until the client closes, so that the answer is not lost to a reset.
  bool draining = false;
  Clock::time_point deadline{};
  Links waiting;  // in Server::waiting
  Links all;      // in Server::all
  // Stored by an owner that gives the connection up, loaded by the thread that takes its next
  // event: the kernel orders the two, but a race detector only sees this.
  std::atomic<bool> handed{false};
};

template <Links Connection::*L>
void ConnList<L>::push_back(Connection* c) {
  Links& l = c->*L;
  l.prev = tail_;
  l.next = nullptr;
  l.linked = true;
  if (tail_ != nullptr) (tail_->*L).next = c;
  else head_ = c;
  tail_ = c;
}

template <Links Connection::*L>
void ConnList<L>::erase(Connection* c) {
  Links& l = c->*L;
  if (!l.linked) return;
  if (l.prev != nullptr) (l.prev->*L).next = l.next;
  else head_ = l.next;
  if (l.next != nullptr) (l.next->*L).prev = l.prev;
  else tail_ = l.prev;
  l = Links{};
}

template <Links Connection::*L>
template <typename F>
void ConnList<L>::for_each(F f) const {
  for (Connection* c = head_; c != nullptr;) {
    Connection* next = (c->*L).next;
    f(c);
    c = next;
  }
}

timespec ToTimespec(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns <= 0) ns = 1;  // zero would disarm the timer
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Sends all of `iov` on a non-blocking socket, waiting while the socket is full, until
// `deadline`. False when the peer is gone or the deadline passes.
bool SendAll(int fd, iovec* iov, int count, Clock::time_point deadline) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left) + 1) < 0 && errno != EINTR) return false;
      continue;
    }
    auto sent = static_cast<std::size_t>(n);
    while (count > 0 && sent >= iov->iov_len) {
      sent -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + sent;
      iov->iov_len -= sent;
    }
  }
  return true;
}

}  // namespace

// A fixed set of threads (the caller of listenAndServe among them) share one epoll set: each
// waits for the next event, and the thread that gets a connection's event reads, parses and
// answers the request itself, handler and all, so that a request costs one wake-up and no
// hand-over between threads. An idle keep-alive connection holds no thread, and a handler that
// blocks (a scrape) holds only its own. The kernel wakes the most recently waiting thread
// first, so a light load keeps running on the same few threads and touches little memory.
//
// Every connection is registered with EPOLLONESHOT: the thread that takes its event owns it
// until it re-arms or closes it, and only the owner frees it. The deadline of a waiting
// connection is enforced by the timer's thread without taking ownership: it shuts the socket
// down, and the owner-to-be then finds the stream ended. The timer is armed only for the
// earliest deadline of a waiting connection, so an idle server wakes no thread.
struct Server::Impl {
  ServerLimits limits;
  std::vector<std::pair<std::string, Handler>> routes;
  Handler fallback;
  // Readable once stop() was called (never read, so every waiting thread sees it).
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::atomic<bool> stopping{false};

  int epfd = -1;
  int listen_fd = -1;
  std::string bound;  // listen_fd's address
  int timer_fd = -1;
  std::size_t max_open = 0;

  std::mutex mu;
  // Connections whose deadline runs, in deadline order (every bound is the same).
  ConnList<&Connection::waiting> waiting;  // guarded by mu
  ConnList<&Connection::all> all;          // guarded by mu
  std::size_t open = 0;                    // guarded by mu
  bool accept_paused = false;              // guarded by mu
  Clock::time_point accept_retry{};        // guarded by mu; {} = none
  Clock::time_point timer_at{};            // guarded by mu; {} = disarmed
  int failure = 0;                         // guarded by mu; errno of a failed accept or wait

  // Tags that tell the fixed descriptors' events from connections'.
  static inline int listen_tag, wake_tag, timer_tag;

  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void Stop() {
    {
      std::lock_guard lk(mu);
      stopping = true;
      // Wakes handlers' blocked writes; the connections are closed once every thread is out.
      all.for_each([](Connection* c) { ::shutdown(c->fd, SHUT_RDWR); });
    }
    std::uint64_t one = 1;
    ssize_t n = ::write(wake_fd, &one, sizeof one);
    (void)n;
  }

  void Arm(int fd, void* tag, bool add = false) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = tag;
    epoll_ctl(epfd, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
  }

  // Arms the timer for the earliest of the waiting deadlines and the accept retry. mu held.
  void ArmTimerLocked() {
    Clock::time_point want{};
    if (!waiting.empty()) want = waiting.front()->deadline;
    if (accept_retry != Clock::time_point{} && (want == Clock::time_point{} || accept_retry < want)) {
      want = accept_retry;
    }
    if (want == timer_at) return;
    itimerspec spec{};
    if (want != Clock::time_point{}) spec.it_value = ToTimespec(want);
    timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &spec, nullptr);
    timer_at = want;
  }

  // Hands the connection back to the epoll set; its next event goes to any thread. Done under
  // mu, like every close, so that the next owner's close is ordered after this call even for
  // a race detector that cannot see through epoll.
  void Rearm(Connection* c) {
    std::lock_guard lk(mu);
    ArmLocked(c);
  }

  // mu held.
  void ArmLocked(Connection* c, bool add = false) {
    c->handed.store(true, std::memory_order_release);
    Arm(c->fd, c, add);
  }

  // Starts the connection's deadline afresh. mu held.
  void ListLocked(Connection* c) {
    waiting.erase(c);
    c->deadline = Clock::now() + kRequestTimeout;
    waiting.push_back(c);
    if (timer_at == Clock::time_point{}) ArmTimerLocked();
  }

  void Close(Connection* c) {
    {
      std::lock_guard lk(mu);
      waiting.erase(c);
      all.erase(c);
      --open;
      if (accept_paused && open < max_open && accept_retry == Clock::time_point{} && !stopping) {
        accept_paused = false;
        Arm(listen_fd, &listen_tag);
      }
      if (waiting.empty() && accept_retry == Clock::time_point{}) ArmTimerLocked();
    }
    ::close(c->fd);
    delete c;
  }

  // An answer to a request that cannot be served; then the connection is shut for writing and
  // drained until the client closes or the deadline passes, so that the answer is not lost to a
  // reset. The caller owns the connection and gives it up here.
  void FailAndDrain(Connection* c, int status) {
    char buf[160];
    int n = std::snprintf(buf, sizeof buf, "HTTP/1.1 %d %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                          status, StatusText(status));
    ssize_t sent = ::send(c->fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    (void)sent;  // a client that does not read its answer gets none
    ::shutdown(c->fd, SHUT_WR);
    c->draining = true;
    c->in.clear();
    c->in.shrink_to_fit();
    std::lock_guard lk(mu);
    ListLocked(c);
    ArmLocked(c);
  }

  void SendContinue(Connection* c) {
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    ssize_t sent = ::send(c->fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
    (void)sent;
  }

  void OnConnection(Connection* c, std::string& head) {
    char buf[16384];
    if (c->draining) {
      for (int i = 0; i < 8; ++i) {
        ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          Close(c);
          return;
        }
        if (n < 0) break;
      }
      Rearm(c);
      return;
    }
    ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      Rearm(c);
      return;
    }
    if (n <= 0) {
      Close(c);
      return;
    }
    c->in.append(buf, static_cast<std::size_t>(n));
    bool send_continue;
    switch (c->parser.Feed(c->in, c->req, send_continue)) {
      case Parse::kIncomplete:
        if (send_continue) SendContinue(c);
        Rearm(c);
        return;
      case Parse::kComplete: {
        std::unique_lock lk(mu);
        waiting.erase(c);  // a handler takes as long as it takes
        lk.unlock();
        Serve(c, head);
        return;
      }
      case Parse::kError:
        FailAndDrain(c, c->parser.error_status());
        return;
    }
  }

  void OnAccept() {
    for (;;) {
      {
        std::lock_guard lk(mu);
        if (stopping) return;
        if (open >= max_open) {
          // Full: the kernel's backlog holds further clients until a connection closes.
          accept_paused = true;
          return;
        }
      }
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        switch (errno) {
          case EAGAIN:
#if EAGAIN != EWOULDBLOCK
          case EWOULDBLOCK:
#endif
            Arm(listen_fd, &listen_tag);
            return;
          case EINTR:
          case ECONNABORTED:
          case EPROTO:
          case ENETDOWN:
          case ENOPROTOOPT:
          case EHOSTDOWN:
          case ENONET:
          case EHOSTUNREACH:
          case EOPNOTSUPP:
          case ENETUNREACH:
            continue;
          case EMFILE:
          case ENFILE:
          case ENOBUFS:
          case ENOMEM: {
            // Out of descriptors or memory: try again shortly rather than spin.
            std::lock_guard lk(mu);
            accept_paused = true;
            accept_retry = Clock::now() + 100ms;
            ArmTimerLocked();
            return;
          }
          default: {
            {
              std::lock_guard lk(mu);
              failure = errno;
            }
            Stop();
            return;
          }
        }
      }
      auto* c = new Connection(fd);
      {
        std::lock_guard lk(mu);
        ++open;
        all.push_back(c);
        ListLocked(c);
        ArmLocked(c, true);
      }
    }
  }

  void OnTimer() {
    std::uint64_t ticks;
    ssize_t n = ::read(timer_fd, &ticks, sizeof ticks);
    (void)n;
    {
      std::lock_guard lk(mu);
      timer_at = Clock::time_point{};
      const auto now = Clock::now();
      while (!waiting.empty() && waiting.front()->deadline <= now) {
        Connection* c = waiting.front();
        waiting.erase(c);
        // Under mu, so the owner cannot close the descriptor meanwhile.
        ::shutdown(c->fd, SHUT_RDWR);
      }
      if (accept_retry != Clock::time_point{} && accept_retry <= now) {
        accept_retry = Clock::time_point{};
        if (accept_paused && open < max_open && !stopping) {
          accept_paused = false;
          Arm(listen_fd, &listen_tag);
        }
      }
      ArmTimerLocked();
    }
    Arm(timer_fd, &timer_tag);
  }

  const Handler& Route(const std::string& path) const {
    for (const auto& [p, handler] : routes) {
      if (path == p) return handler;
    }
    return fallback;
  }

  // Answers the parsed request and any complete one behind it, then hands the connection back
  // to the epoll set with a fresh deadline, or closes it.
  void Serve(Connection* c, std::string& head) {
    for (;;) {
      if (stopping) {
        Close(c);
        return;
      }
      const bool head_only = c->req.method == "HEAD";
      Request r{std::move(c->req.method), std::move(c->req.path), std::move(c->req.accept_encoding)};
      Response out = Route(r.path)(r);
      const bool close = c->req.close || ++c->served >= kKeepAliveMax;

      head.clear();
      head += "HTTP/1.1 ";
      char num[24];
      head.append(num, std::to_chars(num, num + sizeof num, out.status).ptr);
      head += ' ';
      head += StatusText(out.status);
      head += "\r\n";
      if (!out.content_type.empty()) {
        head += "Content-Type: ";
        head += out.content_type;
        head += "\r\n";
      }
      if (!out.content_encoding.empty()) {
        head += "Content-Encoding: ";
        head += out.content_encoding;
        head += "\r\n";
      }
      head += "Content-Length: ";
      head.append(num, std::to_chars(num, num + sizeof num, out.body.size()).ptr);
      if (close) head += "\r\nConnection: close";
      else if (c->req.keep_alive10) head += "\r\nConnection: keep-alive";
      head += "\r\n\r\n";
      iovec iov[2] = {{head.data(), head.size()}, {out.body.data(), out.body.size()}};
      if (!SendAll(c->fd, iov, head_only ? 1 : 2, Clock::now() + kWriteTimeout) || close) {
        Close(c);
        return;
      }
      if (c->in.empty()) break;
      // A request that came right behind the one answered (pipelining).
      bool send_continue;
      Parse p = c->parser.Feed(c->in, c->req, send_continue);
      if (p == Parse::kComplete) continue;
      if (p == Parse::kIncomplete && send_continue) SendContinue(c);
      if (p == Parse::kError) {
        FailAndDrain(c, c->parser.error_status());
        return;
      }
      break;
    }
    {
      std::lock_guard lk(mu);
      if (stopping) {
        // Closed below, once every thread is out.
        return;
      }
      ListLocked(c);
      ArmLocked(c);
    }
  }

  void Loop() {
    std::string head;  // the answer's head, its storage reused
    for (;;) {
      epoll_event ev;
      // One event at a time: a thread busy in a handler must not sit on events others could serve.
      int n = epoll_wait(epfd, &ev, 1, -1);
      if (stopping) return;
      if (n < 0) {
        if (errno == EINTR) continue;
        {
          std::lock_guard lk(mu);
          failure = errno;
        }
        Stop();
        return;
      }
      if (n == 0) continue;
      void* p = ev.data.ptr;
      if (p == &listen_tag) OnAccept();
      else if (p == &timer_tag) OnTimer();
      else if (p != &wake_tag) {
        auto* c = static_cast<Connection*>(p);
        (void)c->handed.load(std::memory_order_acquire);
        OnConnection(c, head);
      }
    }
  }

  Error Run(const std::string& addr) {
    epfd = epoll_create1(EPOLL_CLOEXEC);
    timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    Error err;
    if (epfd < 0 || timer_fd < 0 || wake_fd < 0) err = Errorf("serve tcp {}: {}", addr, net::ErrnoText(errno));
    max_open = limits.workers + limits.queued;
    if (!err) {
      Arm(listen_fd, &listen_tag, true);
      Arm(timer_fd, &timer_tag, true);
      epoll_event ev{};
      ev.events = EPOLLIN;  // level-triggered and never read: every thread sees it
      ev.data.ptr = &wake_tag;
      epoll_ctl(epfd, EPOLL_CTL_ADD, wake_fd, &ev);

      // Every thread exists before the first request is answered, so that the process's
      // thread count is settled once it serves.
      const std::size_t n = limits.workers > 0 ? limits.workers : 1;
      std::latch started(static_cast<std::ptrdiff_t>(n));
      std::vector<std::thread> threads;
      for (std::size_t i = 1; i < n; ++i) {
        threads.emplace_back([this, &started] {
          started.arrive_and_wait();
          Loop();
        });
      }
      started.arrive_and_wait();
      Loop();
      for (auto& t : threads) t.join();
    }
    // Nothing runs any more: whatever is still open is closed here.
    std::vector<Connection*> left;
    {
      std::lock_guard lk(mu);
      all.for_each([&](Connection* c) { left.push_back(c); });
    }
    for (Connection* c : left) Close(c);
    for (int* fd : {&timer_fd, &epfd, &listen_fd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    if (err) return err;
    std::lock_guard lk(mu);
    if (failure != 0) return Errorf("serve tcp {}: accept: {}", addr, net::ErrnoText(failure));
    return Errorf("serve tcp {}: server stopped", addr);
  }
};

Server::Server(ServerLimits limits) : impl_(std::make_unique<Impl>()) { impl_->limits = limits; }

Server::~Server() = default;

void Server::route(std::string path, Handler handler) { impl_->routes.emplace_back(std::move(path), std::move(handler)); }

void Server::fallback(Handler handler) { impl_->fallback = std::move(handler); }

void Server::stop() { impl_->Stop(); }

Error Server::listen(const std::string& addr) {
  auto sock = net::ListenSocket(addr.empty() ? ":80" : addr);
  if (!sock.ok()) return sock.error();
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  impl_->listen_fd = sock->fd;
  impl_->bound = std::move(sock->addr);
  return Error();
}

std::string Server::addr() const { return impl_->bound; }

Error Server::serve() {
  if (impl_->listen_fd < 0) return Error::New("serve: not listening");
  return impl_->Run(impl_->bound);
}

Error Server::listenAndServe(const std::string& addr) {
  if (Error err = listen(addr)) return err;
  return serve();
}

}  // namespace inverter::http
