#include "http/server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <latch>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "http/request.h"
#include "net/listener.h"

namespace inverter::http {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A connection that waits for a request gets this long for all of it, head and body, counted
// from when it began to wait (accepted, or its previous answer sent); an idle keep-alive
// connection is closed when it passes. An answer gets as long to be written, and a connection
// shut for writing as long to be drained.
constexpr Clock::duration kRequestTimeout = 5s;
constexpr Clock::duration kWriteTimeout = 5s;
constexpr Clock::duration kDrainTimeout = 5s;
// Requests answered on one connection; the last answer closes it.
constexpr std::size_t kKeepAliveMax = 100;
// Work done for one connection before the loop turns to the others (requests parsed or
// reads made); what is left is taken up again after the other ready connections.
constexpr int kBudget = 32;
constexpr std::size_t kReadChunk = 16384;
constexpr int kMaxEvents = 64;
constexpr int kMaxAcceptsPerWake = 64;

const char* StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown Status";
  }
}

// The IMF-fixdate of `t`, as "Tue, 22 Dec 2026 09:22:34 GMT" (29 characters), in any locale.
void FormatDate(std::time_t t, char out[30]) {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::tm tm{};
  gmtime_r(&t, &tm);
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  std::memcpy(out, kDays + 3 * tm.tm_wday, 3);
  out[3] = ',';
  out[4] = ' ';
  two(out + 5, tm.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths + 3 * tm.tm_mon, 3);
  out[11] = ' ';
  const int year = tm.tm_year + 1900;
  two(out + 12, year / 100 % 100);
  two(out + 14, year % 100);
  out[16] = ' ';
  two(out + 17, tm.tm_hour);
  out[19] = ':';
  two(out + 20, tm.tm_min);
  out[22] = ':';
  two(out + 23, tm.tm_sec);
  std::memcpy(out + 25, " GMT", 5);
}

class Plain final : public Transport {
 public:
  explicit Plain(int fd) : fd_(fd) {}
  int Handshake() override { return 1; }
  long Read(char* buf, std::size_t n) override { return ::recv(fd_, buf, n, 0); }
  long Write(const iovec* iov, int count) override {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<std::size_t>(count);
    return ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
  }
  void ShutdownWrite() override { ::shutdown(fd_, SHUT_WR); }

 private:
  const int fd_;
};

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

}  // namespace

std::unique_ptr<Transport> PlainTransport(int fd) { return std::make_unique<Plain>(fd); }

Handler Sync(SyncHandler h) {
  return [h = std::move(h)](const Request& r, Responder w) { w.respond(h(r)); };
}

namespace detail {

struct Connection {
  enum class State : std::uint8_t { kHandshake, kReading, kHandling, kWriting, kDraining };

  Connection(int f, std::unique_ptr<Transport> t) : fd(f), transport(std::move(t)) {}

  const int fd;
  std::unique_ptr<Transport> transport;
  State state = State::kHandshake;
  bool readable = true;          // a readiness edge may have left bytes unread
  bool in_handler = false;       // its handler is running on the loop's thread right now
  bool answered_inline = false;  // ... and answered before returning
  bool close_after = false;      // the answer under way is the connection's last
  bool head_only = false;        // ... and answers HEAD
  bool keep_alive10 = false;     // ... to an HTTP/1.0 client that asked to keep the connection
  bool queued = false;           // in Loop::again
  bool dead = false;             // closed; freed at the end of the loop's turn
  std::uint32_t served = 0;
  // Received and not yet parsed; holds no memory while empty (the loop lends it its buffer).
  std::string in;
  RequestParser parser;
  ParsedRequest req;
  // The unsent rest of an answer whose write would have blocked.
  std::string pending_head;
  std::string pending_body;
  std::size_t body_sent = 0;
  Clock::time_point deadline{};
  // The loop's lists: `deadline` order (every bound is the same, so appending keeps the order)
  // and every open connection.
  Connection* prev = nullptr;
  Connection* next = nullptr;
  bool listed = false;
  Connection* all_prev = nullptr;
  Connection* all_next = nullptr;
};

// What other threads hand a loop: answers owed to its connections and accepted descriptors.
struct Inbox {
  explicit Inbox(int fd) : wake_fd(fd) {}
  ~Inbox() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void Wake() const {
    std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  void Post(Connection* c, Response r) EXCLUDES(mu) {
    MutexLock lk(mu);
    if (closed) return;
    if (answers.empty() && fds.empty()) Wake();
    answers.emplace_back(c, std::move(r));
  }

  void PostFd(int fd) EXCLUDES(mu) {
    MutexLock lk(mu);
    if (closed) {
      lk.unlock();
      ::close(fd);
      return;
    }
    if (answers.empty() && fds.empty()) Wake();
    fds.push_back(fd);
  }

  const int wake_fd;
  Mutex mu;
  std::vector<std::pair<Connection*, Response>> answers GUARDED_BY(mu);
  std::vector<int> fds GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
};

namespace {
// The loop running on this thread, and the slot for an answer given inline by a handler.
thread_local Inbox* tl_inbox = nullptr;
thread_local Response* tl_answer = nullptr;
}  // namespace

}  // namespace detail

using detail::Connection;
using detail::Inbox;
using State = Connection::State;

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (inbox_) respond(Response{500, "text/plain; charset=utf-8", "", {}, "500 Internal Server Error"});
    inbox_ = std::move(other.inbox_);
    conn_ = other.conn_;
  }
  return *this;
}

Responder::~Responder() {
  if (inbox_) respond(Response{500, "text/plain; charset=utf-8", "", {}, "500 Internal Server Error"});
}

void Responder::respond(Response r) {
  if (!inbox_) return;
  std::shared_ptr<Inbox> inbox = std::move(inbox_);
  // On the connection's own loop, inside its handler: the loop writes it when the handler
  // returns. Anywhere else: through the loop's inbox.
  if (detail::tl_inbox == inbox.get() && conn_->in_handler) {
    *detail::tl_answer = std::move(r);
    conn_->answered_inline = true;
    return;
  }
  inbox->Post(conn_, std::move(r));
}

namespace {

class Loop {
 public:
  Loop(Server::Impl& srv, std::shared_ptr<Inbox> inbox, int epfd) : srv_(srv), inbox_(std::move(inbox)), epfd_(epfd) {}
  ~Loop();

  void Run();
  void Adopt(int fd);
  std::size_t open() const { return open_; }

 private:
  void Progress(Connection* c);
  bool ReadRequest(Connection* c, int& budget);
  void Dispatch(Connection* c);
  void Fail(Connection* c, int status);
  void StartAnswer(Connection* c, Response&& r);
  bool Flush(Connection* c);
  void AfterAnswer(Connection* c);
  void Drain(Connection* c, int& budget);
  void Close(Connection* c);
  void OnAccept();
  void OnInbox();
  void Expire();
  int Timeout() const;
  const char* Date();

  void List(Connection* c, Clock::duration bound);
  void Unlist(Connection* c);
  void Requeue(Connection* c) {
    if (!c->queued) {
      c->queued = true;
      again_.push_back(c);
    }
  }
  // Lends the loop's buffer to a connection about to read, and takes it back once the
  // connection holds nothing unparsed.
  void Lend(Connection* c) {
    if (c->in.empty() && c->in.capacity() < scratch_.capacity()) c->in.swap(scratch_);
  }
  void Reclaim(Connection* c) {
    if (c->in.empty() && c->in.capacity() > scratch_.capacity()) c->in.swap(scratch_);
    if (c->in.empty() && c->in.capacity() > std::string().capacity()) std::string().swap(c->in);
  }

  Server::Impl& srv_;
  const std::shared_ptr<Inbox> inbox_;
  const int epfd_;
  bool listening_ = true;
  Clock::time_point accept_retry_{};  // {}: none
  std::size_t open_ = 0;
  Connection* head_ = nullptr;  // deadline order
  Connection* tail_ = nullptr;
  Connection* all_ = nullptr;
  std::vector<Connection*> again_;  // with work left after their budget
  std::vector<Connection*> dead_;   // closed this turn
  std::string scratch_;
  std::string out_head_;
  Request req_;
  Response answer_;
  char buf_[kReadChunk];
  char date_[30] = {};
  std::time_t date_at_ = 0;
};

}  // namespace

struct Server::Impl {
  ServerLimits limits;
  std::vector<std::pair<std::string, Handler>> routes;
  Handler fallback = Sync([](const Request&) {
    return Response{404, "text/plain; charset=utf-8", "", {}, "404 page not found\n"};
  });
  int listen_fd = -1;
  std::string bound;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> next_loop{0};
  Mutex mu;
  std::vector<std::shared_ptr<Inbox>> inboxes GUARDED_BY(mu);  // one per loop while serving
  int failure GUARDED_BY(mu) = 0;                              // errno of a failed wait or accept
  std::vector<Loop*> loops;                                    // set before the loops run

  // Tag of the listening socket's events.
  static inline int listen_tag;

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
  }

  const Handler& Route(const std::string& path) const {
    for (const auto& [p, handler] : routes) {
      if (path == p) return handler;
    }
    return fallback;
  }

  void Stop() EXCLUDES(mu) {
    stopping = true;
    MutexLock lk(mu);
    for (auto& in : inboxes) in->Wake();
  }

  void Failed(int err) EXCLUDES(mu) {
    {
      MutexLock lk(mu);
      if (failure == 0) failure = err;
    }
    Stop();
  }

  // Deals an accepted connection to the loops in turn.
  void Deal(Loop* self, int fd) EXCLUDES(mu) {
    std::size_t i = next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size();
    if (loops[i] == self) {
      self->Adopt(fd);
      return;
    }
    std::shared_ptr<Inbox> target;
    {
      MutexLock lk(mu);
      target = inboxes[i];
    }
    target->PostFd(fd);
  }

  Error Run() EXCLUDES(mu);
};

namespace {

Loop::~Loop() {
  for (Connection* c = all_; c != nullptr;) {
    Connection* next = c->all_next;
    c->transport.reset();
    ::close(c->fd);
    delete c;
    c = next;
  }
  for (Connection* c : dead_) delete c;
  ::close(epfd_);
}

void Loop::List(Connection* c, Clock::duration bound) {
  Unlist(c);
  c->deadline = Clock::now() + bound;
  c->prev = tail_;
  c->next = nullptr;
  c->listed = true;
  if (tail_ != nullptr)
    tail_->next = c;
  else
    head_ = c;
  tail_ = c;
}

void Loop::Unlist(Connection* c) {
  if (!c->listed) return;
  if (c->prev != nullptr)
    c->prev->next = c->next;
  else
    head_ = c->next;
  if (c->next != nullptr)
    c->next->prev = c->prev;
  else
    tail_ = c->prev;
  c->prev = c->next = nullptr;
  c->listed = false;
}

void Loop::Adopt(int fd) {
  std::unique_ptr<Transport> t = srv_.limits.transport ? srv_.limits.transport(fd) : PlainTransport(fd);
  auto* c = new Connection(fd, std::move(t));
  epoll_event ev{};
  // Edge-triggered, both directions, registered once: no re-arming per request.
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = c;
  if (!c->transport || epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    c->transport.reset();
    ::close(fd);
    delete c;
    return;
  }
  ++open_;
  c->all_next = all_;
  if (all_ != nullptr) all_->all_prev = c;
  all_ = c;
  List(c, kRequestTimeout);
  Progress(c);
}

void Loop::Close(Connection* c) {
  if (c->dead) return;
  c->dead = true;
  Unlist(c);
  if (c->all_prev != nullptr)
    c->all_prev->all_next = c->all_next;
  else
    all_ = c->all_next;
  if (c->all_next != nullptr) c->all_next->all_prev = c->all_prev;
  c->transport.reset();
  ::close(c->fd);  // leaves the epoll set with it
  --open_;
  // Freed at the end of the turn: an event later in this batch may still name it.
  dead_.push_back(c);
}

void Loop::Progress(Connection* c) {
  int budget = kBudget;
  for (;;) {
    if (c->dead) return;
    switch (c->state) {
      case State::kHandshake: {
        int r = c->transport->Handshake();
        if (r < 0) return Close(c);
        if (r == 0) return;
        c->state = State::kReading;
        continue;
      }
      case State::kReading:
        if (!ReadRequest(c, budget)) return;
        continue;
      case State::kHandling:
        return;
      case State::kWriting:
        if (!Flush(c)) return;
        continue;
      case State::kDraining:
        return Drain(c, budget);
    }
  }
}

// Parses what is buffered, reading more while the socket has it. True when the request was
// dispatched or refused (the state moved on); false when the connection waits (or closed).
bool Loop::ReadRequest(Connection* c, int& budget) {
  bool fresh = !c->in.empty();  // input the parser has not seen yet
  for (;;) {
    if (budget-- <= 0) {
      Requeue(c);
      return false;
    }
    if (fresh) {
      fresh = false;
      bool send_continue = false;
      Parse p = c->parser.Feed(c->in, c->req, send_continue);
      if (p == Parse::kComplete) {
        Dispatch(c);
        return true;
      }
      if (p == Parse::kError) {
        Fail(c, c->parser.error_status());
        return true;
      }
      if (send_continue) {
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        iovec iov{const_cast<char*>(kContinue), sizeof kContinue - 1};
        (void)c->transport->Write(&iov, 1);  // a client that does not read it sends its body anyway
      }
    }
    if (!c->readable) {
      Reclaim(c);
      return false;
    }
    long n = c->transport->Read(buf_, sizeof buf_);
    if (n > 0) {
      // A short read took all there was: the next bytes bring a new edge.
      if (static_cast<std::size_t>(n) < sizeof buf_) c->readable = false;
      Lend(c);
      c->in.append(buf_, static_cast<std::size_t>(n));
      fresh = true;
      continue;
    }
    if (n < 0 && WouldBlock(errno)) {
      if (errno != EINTR) c->readable = false;
      continue;
    }
    // The client closed (or failed) while no answer was owed: what it sent of a request is
    // dropped.
    Close(c);
    return false;
  }
}

void Loop::Dispatch(Connection* c) {
  Unlist(c);  // a handler takes as long as it takes
  c->state = State::kHandling;
  ++c->served;
  c->close_after = c->req.close || c->served >= kKeepAliveMax;
  c->keep_alive10 = c->req.keep_alive10;
  c->head_only = c->req.method == "HEAD";
  req_.method = std::move(c->req.method);
  req_.path = std::move(c->req.path);
  req_.acceptEncoding = std::move(c->req.accept_encoding);
  req_.headers = std::move(c->req.headers);
  c->req = ParsedRequest();
  const Handler& h = srv_.Route(req_.path);
  c->in_handler = true;
  h(req_, Responder(inbox_, c));
  c->in_handler = false;
  if (c->answered_inline) {
    c->answered_inline = false;
    StartAnswer(c, std::move(answer_));
  }
}

void Loop::Fail(Connection* c, int status) {
  c->close_after = true;
  c->head_only = false;
  c->keep_alive10 = false;
  c->in.clear();
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::to_string(status) + " " + StatusText(status);
  StartAnswer(c, std::move(r));
}

const char* Loop::Date() {
  std::time_t now = std::time(nullptr);
  if (now != date_at_) {
    FormatDate(now, date_);
    date_at_ = now;
  }
  return date_;
}

void Loop::StartAnswer(Connection* c, Response&& r) {
  std::string& h = out_head_;
  char num[24];
  h.clear();
  h += "HTTP/1.1 ";
  h.append(num, std::to_chars(num, num + sizeof num, r.status).ptr);
  h += ' ';
  h += StatusText(r.status);
  h += "\r\nDate: ";
  h.append(Date(), 29);
  h += "\r\n";
  if (!r.content_type.empty()) {
    h += "Content-Type: ";
    h += r.content_type;
    h += "\r\n";
  }
  if (!r.content_encoding.empty()) {
    h += "Content-Encoding: ";
    h += r.content_encoding;
    h += "\r\n";
  }
  for (const auto& [name, value] : r.headers) {
    h += name;
    h += ": ";
    h += value;
    h += "\r\n";
  }
  for (const auto& [name, value] : srv_.limits.headers) {
    h += name;
    h += ": ";
    h += value;
    h += "\r\n";
  }
  h += "Content-Length: ";
  h.append(num, std::to_chars(num, num + sizeof num, r.body.size()).ptr);
  if (c->close_after)
    h += "\r\nConnection: close";
  else if (c->keep_alive10)
    h += "\r\nConnection: keep-alive";
  h += "\r\n\r\n";

  c->state = State::kWriting;
  iovec iov[2] = {{h.data(), h.size()}, {r.body.data(), r.body.size()}};
  const int count = c->head_only || r.body.empty() ? 1 : 2;
  const std::size_t total = h.size() + (count == 2 ? r.body.size() : 0);
  long n = c->transport->Write(iov, count);
  if (n >= 0 && static_cast<std::size_t>(n) == total) {
    AfterAnswer(c);
    return;
  }
  if (n < 0 && !WouldBlock(errno)) {
    Close(c);
    return;
  }
  // The socket is full: the rest goes out as it drains, under the write bound.
  std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (sent < h.size()) {
    c->pending_head.assign(h, sent, std::string::npos);
    sent = 0;
  } else {
    sent -= h.size();
  }
  if (count == 2) {
    c->pending_body = std::move(r.body);
    c->body_sent = sent;
  }
  List(c, kWriteTimeout);
}

// Writes what is pending. True when the answer is out (the state moved on).
bool Loop::Flush(Connection* c) {
  iovec iov[2];
  int count = 0;
  if (!c->pending_head.empty()) iov[count++] = {c->pending_head.data(), c->pending_head.size()};
  if (c->body_sent < c->pending_body.size()) {
    iov[count++] = {c->pending_body.data() + c->body_sent, c->pending_body.size() - c->body_sent};
  }
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  long n = count == 0 ? 0 : c->transport->Write(iov, count);
  if (n < 0) {
    if (!WouldBlock(errno)) Close(c);
    return false;
  }
  std::size_t sent = static_cast<std::size_t>(n);
  if (sent < total) {
    std::size_t from_head = std::min(sent, c->pending_head.size());
    c->pending_head.erase(0, from_head);
    c->body_sent += sent - from_head;
    return false;
  }
  std::string().swap(c->pending_head);
  std::string().swap(c->pending_body);
  c->body_sent = 0;
  AfterAnswer(c);
  return true;
}

void Loop::AfterAnswer(Connection* c) {
  if (c->close_after) {
    // Shut for writing, then read and drop what the client still sends until it closes: closing
    // with unread bytes would reset the connection and could throw away answers it has not read.
    c->transport->ShutdownWrite();
    c->state = State::kDraining;
    c->in.clear();
    Reclaim(c);
    List(c, kDrainTimeout);
    return;
  }
  c->state = State::kReading;
  List(c, kRequestTimeout);
}

void Loop::Drain(Connection* c, int& budget) {
  while (c->readable) {
    if (budget-- <= 0) {
      Requeue(c);
      return;
    }
    long n = c->transport->Read(buf_, sizeof buf_);
    if (n > 0) {
      if (static_cast<std::size_t>(n) < sizeof buf_) c->readable = false;
      continue;
    }
    if (n < 0 && WouldBlock(errno)) {
      if (errno != EINTR) c->readable = false;
      continue;
    }
    Close(c);
    return;
  }
}

void Loop::OnAccept() {
  for (int i = 0; i < kMaxAcceptsPerWake; ++i) {
    int fd = ::accept4(srv_.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      srv_.Deal(this, fd);
      continue;
    }
    switch (errno) {
      case EAGAIN:
#if EAGAIN != EWOULDBLOCK
      case EWOULDBLOCK:
#endif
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
      case ENOMEM:
        // Out of descriptors or memory: this loop stops accepting for a moment rather than spin;
        // the kernel's backlog holds the clients meanwhile.
        epoll_ctl(epfd_, EPOLL_CTL_DEL, srv_.listen_fd, nullptr);
        listening_ = false;
        accept_retry_ = Clock::now() + 100ms;
        return;
      default:
        srv_.Failed(errno);
        return;
    }
  }
}

void Loop::OnInbox() {
  std::uint64_t ticks;
  (void)!::read(inbox_->wake_fd, &ticks, sizeof ticks);
  std::vector<std::pair<Connection*, Response>> answers;
  std::vector<int> fds;
  {
    MutexLock lk(inbox_->mu);
    answers.swap(inbox_->answers);
    fds.swap(inbox_->fds);
  }
  for (auto& [c, r] : answers) {
    StartAnswer(c, std::move(r));
    Progress(c);
  }
  for (int fd : fds) Adopt(fd);
}

void Loop::Expire() {
  const auto now = Clock::now();
  while (head_ != nullptr && head_->deadline <= now) Close(head_);
  if (!listening_ && now >= accept_retry_ && !srv_.stopping) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &Server::Impl::listen_tag;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, srv_.listen_fd, &ev) == 0)
      listening_ = true;
    else
      accept_retry_ = now + 100ms;
  }
}

int Loop::Timeout() const {
  if (!again_.empty()) return 0;
  Clock::time_point t = Clock::time_point::max();
  if (head_ != nullptr) t = head_->deadline;
  if (!listening_ && accept_retry_ < t) t = accept_retry_;
  if (t == Clock::time_point::max()) return -1;  // nothing to time: an idle loop sleeps
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  if (ms <= 0) return 0;
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

void Loop::Run() {
  detail::tl_inbox = inbox_.get();
  detail::tl_answer = &answer_;
  epoll_event events[kMaxEvents];
  while (!srv_.stopping.load(std::memory_order_relaxed)) {
    int n = epoll_wait(epfd_, events, kMaxEvents, Timeout());
    if (n < 0) {
      if (errno == EINTR) continue;
      srv_.Failed(errno);
      break;
    }
    if (srv_.stopping.load(std::memory_order_relaxed)) break;
    for (int i = 0; i < n; ++i) {
      void* p = events[i].data.ptr;
      if (p == &Server::Impl::listen_tag) {
        OnAccept();
      } else if (p == inbox_.get()) {
        OnInbox();
      } else {
        auto* c = static_cast<Connection*>(p);
        if (c->dead) continue;
        if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->readable = true;
        Progress(c);
      }
    }
    if (!again_.empty()) {
      std::vector<Connection*> again;
      again.swap(again_);
      for (Connection* c : again) {
        c->queued = false;
        Progress(c);
      }
    }
    Expire();
    for (Connection* c : dead_) {
      if (c->queued) {
        std::erase(again_, c);
      }
      delete c;
    }
    dead_.clear();
  }
  detail::tl_inbox = nullptr;
  detail::tl_answer = nullptr;
}

}  // namespace

Error Server::Impl::Run() {
  const std::size_t n = limits.threads > 0 ? limits.threads : 1;
  std::vector<std::unique_ptr<Loop>> owned;
  Error err;
  for (std::size_t i = 0; i < n && !err; ++i) {
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epfd < 0 || wake < 0) {
      err = Errorf("serve tcp {}: {}", bound, net::ErrnoText(errno));
      if (epfd >= 0) ::close(epfd);
      if (wake >= 0) ::close(wake);
      break;
    }
    auto inbox = std::make_shared<Inbox>(wake);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.ptr = inbox.get();
    epoll_ctl(epfd, EPOLL_CTL_ADD, wake, &ev);
    // Every loop waits on the listening socket; EPOLLEXCLUSIVE wakes one of them per
    // connection rather than all.
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &listen_tag;
    epoll_ctl(epfd, EPOLL_CTL_ADD, listen_fd, &ev);
    owned.push_back(std::make_unique<Loop>(*this, inbox, epfd));
    MutexLock lk(mu);
    inboxes.push_back(std::move(inbox));
  }
  if (!err) {
    for (auto& l : owned) loops.push_back(l.get());
    // Every thread exists before the first request is answered, so that the process's thread
    // count is settled once it serves.
    std::latch started(static_cast<std::ptrdiff_t>(n));
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < n; ++i) {
      threads.emplace_back([&started, loop = loops[i]] {
        started.arrive_and_wait();
        loop->Run();
      });
    }
    started.arrive_and_wait();
    if (!stopping) loops[0]->Run();
    Stop();  // one loop's failure ends them all
    for (auto& t : threads) t.join();
  }
  // Nothing runs any more: answers posted from now on are dropped, and what is still open is
  // closed with its loop.
  {
    MutexLock lk(mu);
    for (auto& in : inboxes) {
      MutexLock ilk(in->mu);
      in->closed = true;
      for (int fd : in->fds) ::close(fd);
      in->fds.clear();
      in->answers.clear();
    }
    inboxes.clear();
  }
  loops.clear();
  owned.clear();
  if (listen_fd >= 0) ::close(listen_fd);
  listen_fd = -1;
  if (err) return err;
  MutexLock lk(mu);
  if (failure != 0) return Errorf("serve tcp {}: accept: {}", bound, net::ErrnoText(failure));
  return Errorf("serve tcp {}: server stopped", bound);
}

Server::Server(ServerLimits limits) : impl_(std::make_unique<Impl>()) { impl_->limits = std::move(limits); }

Server::~Server() = default;

void Server::route(std::string path, Handler handler) {
  impl_->routes.emplace_back(std::move(path), std::move(handler));
}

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
  return impl_->Run();
}

Error Server::listenAndServe(const std::string& addr) {
  if (Error err = listen(addr)) return err;
  return serve();
}

}  // namespace inverter::http
