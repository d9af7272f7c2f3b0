/*
 * Accepts Modbus TCP clients and carries their requests, one at a time, over the dongle line that
 * scrapes use too. The loop thread owns the client sockets: judge() parses input and puts a Job in
 * `queue`. The carrier thread takes it, runs the exchange in carry(), moves the Job to `answered`
 * and writes to the eventfd, on which the loop wakes and onAnswers() sends the reply. The jobs and
 * the stop flag that pass between the threads are guarded by mu. Start opens the sockets before it
 * starts the threads, and the destructor joins them before the descriptors are closed.
 */
#include "gateway/gateway.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <thread>
#include <unordered_map>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/gauge.h>

#include "base/mutex.h"
#include "gateway/request.h"
#include "modbus/modbus.h"
#include "modbus/tcpclient.h"
#include "net/listener.h"

namespace inverter::gateway {
namespace {

using Clock = std::chrono::steady_clock;

// kException is an exception sent by the device, kRefused an answer given here without asking it,
// and kFailed an exchange without a usable reply. kOutcomes is the number of values and sizes the
// tables; kOutcomeNames must keep the same order.
enum Outcome { kOk, kException, kRefused, kFailed, kOutcomes };
constexpr const char* kOutcomeNames[kOutcomes] = {"ok", "exception", "refused", "failed"};

std::string reason(int err) { return net::ErrnoText(err); }

// Requests by function code and outcome; only the pairs seen are exposed.
class RequestCounts final : public prometheus::Collectable {
 public:
  static constexpr const char* kName = "sungrow_gateway_requests_total";

  // Called from both threads while a collection may be reading. Relaxed order is enough, as each
  // cell is a count of its own, and a one-byte function code always falls within the 256 rows.
  void Add(std::uint8_t fc, Outcome o) { counts_[fc][o].fetch_add(1, std::memory_order_relaxed); }

  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily f;
    f.name = kName;
    f.help = "Modbus gateway requests by function code and outcome";
    f.type = prometheus::MetricType::Counter;
    for (std::size_t fc = 0; fc < counts_.size(); ++fc) {
      for (std::size_t o = 0; o < kOutcomes; ++o) {
        const std::uint64_t n = counts_[fc][o].load(std::memory_order_relaxed);
        if (n == 0) continue;
        prometheus::ClientMetric m;
        m.label = {{"function", std::to_string(fc)}, {"outcome", kOutcomeNames[o]}};
        m.counter.value = static_cast<double>(n);
        f.metric.push_back(std::move(m));
      }
    }
    return {std::move(f)};
  }

 private:
  std::array<std::array<std::atomic<std::uint64_t>, kOutcomes>, 256> counts_{};
};

// A request on its way to the dongle, and the answer on its way back.
struct Job {
  // An id, not a pointer, because the client may be gone before the answer comes back; onAnswers()
  // looks it up again.
  std::uint64_t client = 0;
  std::uint16_t transactionId = 0;
  std::uint8_t unitId = 0;
  std::uint8_t functionCode = 0;
  std::vector<std::uint8_t> data;  // the PDU after its function code; then the reply's
  std::uint8_t replyCode = 0;      // the reply's function code
  Outcome outcome = kFailed;
};

struct Client {
  int fd = -1;
  std::uint64_t id = 0;
  std::vector<std::uint8_t> in;   // received, not yet judged
  std::vector<std::uint8_t> out;  // answers not yet written, from outPos on
  std::size_t outPos = 0;
  // One request at a time per client keeps the answers in the order of the requests; later ones
  // wait in `in`.
  bool carrying = false;             // a request of this client is queued or carried
  bool peerDone = false;             // the client has shut its side
  bool wantOut = false;              // registered for EPOLLOUT
  Clock::time_point partialSince{};  // {} unless `in` holds part of a request
};

}  // namespace

// The state of both threads. `line` and `log` are references, so the objects behind them must
// outlive the Gateway.
struct Gateway::Impl {
  Options opts;
  dongle::dongleLine& line;
  DongleDialer dial;
  const Logger& log;
  std::shared_ptr<RequestCounts> counts = std::make_shared<RequestCounts>();
  prometheus::Gauge* clientsGauge = nullptr;

  int listenFd = -1;
  int epfd = -1;
  int wakeFd = -1;  // the carrier's answers, and stop
  std::string addr;

  Mutex mu;
  CondVar cv;  // wakes the carrier
  bool stopping GUARDED_BY(mu) = false;
  std::deque<Job> queue GUARDED_BY(mu);      // waiting for the carrier
  std::vector<Job> answered GUARDED_BY(mu);  // waiting for the loop

  // Owned by the loop thread.
  std::unordered_map<std::uint64_t, Client> clients;
  // Ids are not reused, unlike descriptors, so a late answer or event cannot reach another client
  // that was given the same fd.
  std::uint64_t nextId = 0;

  std::thread loopThread, carrierThread;

  Impl(Options o, dongle::dongleLine& l, DongleDialer d, const Logger& lg)
      : opts(std::move(o)), line(l), dial(std::move(d)), log(lg) {}

  // Runs after stop() has joined the threads, or when Start fails before there are any; -1 marks a
  // descriptor that was never opened.
  ~Impl() {
    for (int fd : {listenFd, epfd, wakeFd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Adds 1 to the eventfd's counter. Several wakes before the next read merge into one, which is
  // enough because onAnswers() takes the whole `answered` list.
  void wake() {
    std::uint64_t one = 1;
    ssize_t n = ::write(wakeFd, &one, sizeof one);
    (void)n;
  }

  // The flag is set under mu so that the carrier cannot miss it between its test and its wait. The
  // condition variable then wakes the carrier and the eventfd the loop. An exchange under way is
  // finished first, since the carrier looks at the flag only between jobs.
  void stop() {
    {
      MutexLock lk(mu);
      stopping = true;
    }
    cv.notify_all();
    wake();
    if (loopThread.joinable()) loopThread.join();
    if (carrierThread.joinable()) carrierThread.join();
  }

  // ---- The carrier ----

  void carrier() {
    // Kept from one job to the next; the connection and the handler built on it are made and
    // dropped together.
    std::shared_ptr<dongle::sungrowConn> conn;
    std::unique_ptr<modbus::TCPClientHandler> handler;
    Clock::time_point lastUse{};
    for (;;) {
      Job job;
      {
        MutexLock lk(mu);
        auto ready = [this]() REQUIRES(mu) { return stopping || !queue.empty(); };
        if (conn) {
          bool idleOver = false;
          while (!ready()) {
            // The deadline counts from the last exchange, so a spurious wake-up does not extend
            // it.
            if (cv.wait_until(mu, lastUse + opts.idleClose) == std::cv_status::timeout) {
              // A job may have arrived just as the wait timed out; it then goes ahead on the open
              // connection.
              idleOver = !ready();
              break;
            }
          }
          if (idleOver) {
            // The loop thread needs mu to queue requests, so it is released before the connection
            // is closed.
            lk.unlock();
            line.closeIdle(conn.get());
            handler.reset();
            conn.reset();
            continue;
          }
        } else {
          while (!ready()) cv.wait(mu);
        }
        // Tested before the queue is, so jobs still waiting at a stop are not carried.
        if (stopping) break;
        job = std::move(queue.front());
        queue.pop_front();
      }
      carry(job, conn, handler);
      lastUse = Clock::now();
      counts->Add(job.functionCode, job.outcome);
      {
        // The answer has to be in the list before wake(), or the loop could wake and find nothing.
        MutexLock lk(mu);
        answered.push_back(std::move(job));
      }
      wake();
    }
    if (conn) line.closeIdle(conn.get());
  }

  // Takes a turn on the line, reuses or dials the connection, runs one exchange and leaves the
  // answer in `job`. Every path gives the turn back once: with the connection if it can be used
  // again, with null if it cannot.
  void carry(Job& job, std::shared_ptr<dongle::sungrowConn>& conn, std::unique_ptr<modbus::TCPClientHandler>& handler) {
    // Modbus marks an exception by the top bit of the function code, followed by one byte of data:
    // function 3 is answered with 0x83 and the exception code.
    auto fail = [&](std::uint8_t exception) {
      job.replyCode = static_cast<std::uint8_t>(job.functionCode | 0x80);
      job.data.assign(1, exception);
    };
    dongle::dongleLine::Turn turn = line.takeForGateway();
    if (!conn || turn.idle.get() != conn.get()) {
      // A scrape came between and closed what we held.
      handler.reset();
      conn.reset();
    }
    if (!conn) {
      Result<std::shared_ptr<dongle::sungrowConn>> dialled = dial();
      if (!dialled.ok()) {
        log.Printf("Modbus gateway: function {} unit {}: {}", job.functionCode, job.unitId, dialled.error());
        line.give(std::move(turn), nullptr);
        job.outcome = kFailed;
        fail(modbus::ExceptionCodeGatewayTargetDeviceFailedToRespond);
        return;
      }
      conn = std::move(*dialled);
      handler = modbus::TCPHandlerFromConnection(conn);
      handler->Timeout = opts.exchangeTimeout;
      handler->IdleTimeout = Duration::zero();  // the idle close is ours
    }
    // Counts the header, one byte of function code and the data. As nothing has been sent yet, the
    // connection is still in step and goes back to the line for reuse.
    if (conn->Framed() && modbus::tcpHeaderSize + 1 + job.data.size() > dongle::sungrowConn::kMaxMessage) {
      // Well-formed Modbus, but longer than the dongle's frame can carry.
      line.give(std::move(turn), conn);
      job.outcome = kRefused;
      fail(modbus::ExceptionCodeIllegalDataValue);
      return;
    }
    handler->SlaveId = job.unitId;
    modbus::ProtocolDataUnit pdu{job.functionCode, modbus::SharedBytes::Copy(job.data)};
    Result<modbus::SharedBytes> request = handler->Encode(pdu);
    Error err;
    modbus::ProtocolDataUnit reply;
    // Each step runs only if those before it succeeded, so `err` holds the first failure and
    // `reply` is set only when there was none.
    if (!request.ok()) {
      err = request.error();
    } else if (Result<modbus::SharedBytes> response = handler->Send(*request); !response.ok()) {
      err = response.error();
    } else if (Error e = handler->Verify(*request, *response)) {
      err = e;
    } else if (Result<modbus::ProtocolDataUnit> decoded = handler->Decode(*response); !decoded.ok()) {
      err = decoded.error();
    } else if ((decoded->FunctionCode & 0x7F) != job.functionCode ||
               (decoded->FunctionCode & 0x80 && decoded->Data.size() != 1)) {
      // The stream is out of step with the requests: nothing later on it can be trusted.
      err = Errorf("modbus: response function code '{}' does not answer '{}'", decoded->FunctionCode, job.functionCode);
    } else {
      reply = std::move(*decoded);
    }
    // After a failed exchange a late reply could still arrive and be taken for the answer to the
    // next request. The connection is therefore closed, and the next job dials anew.
    if (err) {
      log.Printf("Modbus gateway: function {} unit {}: {}", job.functionCode, job.unitId, err);
      (void)conn->Close();
      handler.reset();
      conn.reset();
      line.give(std::move(turn), nullptr);
      job.outcome = kFailed;
      fail(modbus::ExceptionCodeGatewayTargetDeviceFailedToRespond);
      return;
    }
    line.give(std::move(turn), conn);
    // An exception from the device is a proper answer: it is passed on as it came, and the
    // connection is kept.
    job.outcome = reply.FunctionCode & 0x80 ? kException : kOk;
    job.replyCode = reply.FunctionCode;
    job.data.assign(reply.Data.begin(), reply.Data.end());
  }

  // ---- The loop ----

  void setInterest(Client& c) {
    epoll_event ev{};
    // A client that has shut its side is not read again: its end of stream would stay readable.
    ev.events = (c.peerDone ? 0u : EPOLLIN | EPOLLRDHUP) | (c.outPos < c.out.size() ? EPOLLOUT : 0u);
    // Events carry the id, so that loop() notices when a client was closed earlier in the same
    // batch.
    ev.data.u64 = c.id;
    epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
    c.wantOut = c.outPos < c.out.size();
  }

  // Also removes the client's waiting job. One that the carrier already holds runs on, and
  // onAnswers() drops its answer. References to the Client dangle after this call, so callers must
  // not touch theirs again.
  void closeClient(std::uint64_t id) {
    auto it = clients.find(id);
    if (it == clients.end()) return;
    {
      MutexLock lk(mu);
      std::erase_if(queue, [id](const Job& j) { return j.client == id; });
    }
    ::close(it->second.fd);  // leaves the epoll set with it
    clients.erase(it);
    if (clientsGauge) clientsGauge->Set(static_cast<double>(clients.size()));
  }

  // Writes what it can; false when the client is gone.
  bool flush(Client& c) {
    while (c.outPos < c.out.size()) {
      // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE; otherwise it would
      // raise SIGPIPE, which ends the process by default.
      ssize_t n = ::send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The socket's buffer is full. The rest stays in `out`, and EPOLLOUT leads back here
        // through settle().
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return false;
      }
      c.outPos += static_cast<std::size_t>(n);
    }
    if (c.outPos == c.out.size()) {
      c.out.clear();
      c.outPos = 0;
    } else if (c.out.size() - c.outPos > kMaxBuffered) {
      return false;  // a client that does not read its answers
    }
    // Goes to epoll only when the need for EPOLLOUT has changed. Left on with nothing to write, it
    // would wake the loop without pause.
    if (c.wantOut != (c.outPos < c.out.size())) setInterest(c);
    return true;
  }

  // Judges what the client has sent, answering or queueing, until a request is being carried
  // or the buffer holds no whole request. False when the connection is to close.
  bool judge(Client& c) {
    std::size_t pos = 0;
    bool ok = true;
    // Requests answered on the spot do not end this loop, but a queued one does: what follows it
    // stays in `in` until its answer has come and settle() judges again.
    while (!c.carrying) {
      const std::span<const std::uint8_t> rest(c.in.data() + pos, c.in.size() - pos);
      Parsed p = parseRequest(rest, opts.writes);
      if (p.verdict == Verdict::incomplete) break;
      if (p.verdict == Verdict::close) {
        ok = false;
        break;
      }
      pos += p.consumed;
      if (p.verdict == Verdict::answer) {
        appendException(c.out, p.transactionId, p.unitId, p.functionCode, p.exception);
        counts->Add(p.functionCode, kRefused);
        continue;
      }
      bool busy;
      {
        MutexLock lk(mu);
        // Counts the waiting jobs, not the one being carried. With maxQueue at 2, one carried and
        // two waiting make the next request be answered as busy.
        busy = queue.size() >= opts.maxQueue;
        if (!busy) {
          // The job gets its own copy of the data, as c.in is cut below while the job still waits.
          queue.push_back(Job{c.id, p.transactionId, p.unitId, p.functionCode, {p.data.begin(), p.data.end()}});
        }
      }
      if (busy) {
        appendException(c.out, p.transactionId, p.unitId, p.functionCode, modbus::ExceptionCodeServerDeviceBusy);
        counts->Add(p.functionCode, kRefused);
      } else {
        c.carrying = true;
        cv.notify_one();
      }
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(pos));
    if (c.in.empty())
      c.partialSince = {};
    else if (!c.carrying && c.partialSince == Clock::time_point{})
      c.partialSince = Clock::now();
    return ok;
  }

  void onReadable(Client& c) {
    std::uint8_t buf[4096];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        closeClient(c.id);
        return;
      }
      if (n == 0) {
        // A client may shut its sending side and still wait for answers, so the end of the stream
        // closes nothing yet; settle() does so once they are written.
        c.peerDone = true;
        setInterest(c);
        break;
      }
      c.in.insert(c.in.end(), buf, buf + n);
      // While a request is carried, judge() takes nothing out of `in`, so this bound is what
      // limits a client that keeps sending ahead.
      if (c.in.size() > kMaxBuffered) {
        closeClient(c.id);
        return;
      }
    }
    settle(c);
  }

  // After input or an answer: judge, write, and close when there is nothing left to do.
  void settle(Client& c) {
    const std::uint64_t id = c.id;
    // judge() fills `out` and flush() then writes it. A false from judge() skips flush(), which is
    // why it is tried once more below.
    if (!judge(c) || !flush(c)) {
      // A broken header: what was answered before it still goes out if it can.
      if (c.outPos < c.out.size()) (void)flush(c);
      closeClient(id);
      return;
    }
    if (c.peerDone && !c.carrying) {
      // Nothing more will come: what is left is half a request at most. Once the answers
      // are out, the connection is done.
      c.in.clear();
      c.partialSince = {};
      // With answers still unwritten the client stays open, and EPOLLOUT brings it back here.
      if (c.outPos == c.out.size()) closeClient(id);
    }
  }

  void onAccept() {
    for (;;) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // ECONNABORTED concerns one connection that went away before it was accepted, so the next
        // one is tried.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) log.Printf("Modbus gateway: accept: {}", reason(errno));
        return;
      }
      // Over the limit, a connection is accepted and closed at once. Left waiting, it would keep
      // the listening socket readable and epoll_wait would return without pause.
      if (clients.size() >= opts.maxClients) {
        ::close(fd);
        continue;
      }
      Client& c = clients[++nextId];
      c.fd = fd;
      c.id = nextId;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = c.id;
      epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
      if (clientsGauge) clientsGauge->Set(static_cast<double>(clients.size()));
    }
  }

  void onAnswers() {
    std::uint64_t ticks;
    // Resets the counter to 0. This comes before the list is taken, so an answer added later
    // raises a new event and is not left lying.
    ssize_t n = ::read(wakeFd, &ticks, sizeof ticks);
    (void)n;
    std::vector<Job> done;
    {
      MutexLock lk(mu);
      // Swapped out so that mu is free again below, where settle() may lock it through judge().
      done.swap(answered);
    }
    for (Job& j : done) {
      auto it = clients.find(j.client);
      if (it == clients.end()) continue;  // gone: only its answer is lost
      Client& c = it->second;
      // Cleared before settle(), which can then judge the requests that have gathered in `in`.
      c.carrying = false;
      std::vector<std::uint8_t> pdu;
      pdu.reserve(1 + j.data.size());
      pdu.push_back(j.replyCode);
      pdu.insert(pdu.end(), j.data.begin(), j.data.end());
      appendReply(c.out, j.transactionId, j.unitId, pdu);
      settle(c);
    }
  }

  // Closes connections whose half-sent request has waited too long; returns the epoll wait
  // bound in milliseconds (-1: none).
  int expirePartial() {
    const auto now = Clock::now();
    Clock::time_point next{};
    // Collected first, because closeClient() erases from the map being walked.
    std::vector<std::uint64_t> expired;
    for (auto& [id, c] : clients) {
      if (c.partialSince == Clock::time_point{}) continue;
      const auto at = c.partialSince + opts.partialTimeout;
      if (at <= now)
        expired.push_back(id);
      else if (next == Clock::time_point{} || at < next)
        next = at;
    }
    for (std::uint64_t id : expired) closeClient(id);
    if (next == Clock::time_point{}) return -1;
    // Rounded up: with 0.4 ms left this gives 1, where rounding down would give 0 and make the
    // loop spin until the deadline.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
  }

  // Client ids count up from 1, so these two values at the very top of the range stay clear of
  // them in practice.
  static constexpr std::uint64_t kListenTag = ~std::uint64_t{0};
  static constexpr std::uint64_t kWakeTag = ~std::uint64_t{0} - 1;

  // Each round closes overdue half-sent requests, waits until the next such deadline at most and
  // handles up to 16 events. Epoll is level-triggered here, so whatever did not fit is reported
  // again in the next round.
  void loop() {
    for (;;) {
      const int timeout = expirePartial();
      epoll_event evs[16];
      int n = epoll_wait(epfd, evs, 16, timeout);
      {
        // Tested before the events are handled, so a stop does not wait for the work that came
        // with the same wake-up.
        MutexLock lk(mu);
        if (stopping) break;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        log.Printf("Modbus gateway: epoll_wait: {}", reason(errno));
        break;
      }
      for (int i = 0; i < n; ++i) {
        const std::uint64_t tag = evs[i].data.u64;
        if (tag == kListenTag) {
          onAccept();
        } else if (tag == kWakeTag) {
          onAnswers();
        } else if (auto it = clients.find(tag); it != clients.end()) {
          Client& c = it->second;
          // Epoll reports these two without being asked, so they arrive even for a client that is
          // no longer read. Input comes before EPOLLOUT because onReadable() normally ends in
          // settle(), which writes as well.
          if (evs[i].events & (EPOLLHUP | EPOLLERR))
            closeClient(tag);
          else if (evs[i].events & (EPOLLIN | EPOLLRDHUP))
            onReadable(c);
          else if (evs[i].events & EPOLLOUT)
            settle(c);
        }
      }
    }
    // On the way out clients are closed at once, even with answers still unwritten.
    std::vector<std::uint64_t> ids;
    for (auto& [id, c] : clients) ids.push_back(id);
    for (std::uint64_t id : ids) closeClient(id);
  }
};

Gateway::Gateway(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The threads work on the Impl through a raw pointer, so they are joined before impl_ is
// destroyed.
Gateway::~Gateway() { impl_->stop(); }

std::string Gateway::Addr() const { return impl_->addr; }

// Everything that can return an error comes before the threads are started, so an early return has
// no thread to join and ~Impl() closes what was opened.
Result<std::unique_ptr<Gateway>> Gateway::Start(Options options, dongle::dongleLine& line, DongleDialer dial,
                                                metrics::Registry* registry, const Logger& log) {
  auto impl = std::make_unique<Impl>(std::move(options), line, std::move(dial), log);
  if (registry != nullptr) {
    if (Error err = registry->AddCollector({RequestCounts::kName}, impl->counts)) return err;
    auto gauge = registry->AddGauge("sungrow_gateway_clients", "Open Modbus gateway client connections");
    if (!gauge.ok()) return gauge.error();
    impl->clientsGauge = *gauge;
  }
  Result<net::ListeningSocket> sock = net::ListenSocket(impl->opts.addr);
  if (!sock.ok()) return sock.error();
  impl->listenFd = sock->fd;
  impl->addr = std::move(sock->addr);
  impl->epfd = epoll_create1(EPOLL_CLOEXEC);
  impl->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->epfd < 0 || impl->wakeFd < 0) return Errorf("modbus gateway: {}", reason(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = Impl::kListenTag;
  epoll_ctl(impl->epfd, EPOLL_CTL_ADD, impl->listenFd, &ev);
  ev.data.u64 = Impl::kWakeTag;
  epoll_ctl(impl->epfd, EPOLL_CTL_ADD, impl->wakeFd, &ev);
  // Stays valid when `impl` is moved into the Gateway below, as only the owning pointer moves and
  // not the object.
  Impl* p = impl.get();
  p->carrierThread = std::thread([p] { p->carrier(); });
  p->loopThread = std::thread([p] { p->loop(); });
  return std::unique_ptr<Gateway>(new Gateway(std::move(impl)));
}

}  // namespace inverter::gateway
