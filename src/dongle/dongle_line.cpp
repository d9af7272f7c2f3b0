/*
 * Passes one connection slot between gateway and scrape turns, with busy_, scrapesWaiting_ and
 * idle_ kept under one mutex. Taking a turn sets busy_ and empties idle_; release() undoes the
 * first and may refill the second. For a scrape, dialForScrape ties the turn to a turnConn, so
 * that closing the connection frees the line.
 */
#include "dongle/dongle_line.h"

namespace inverter::dongle {
namespace {

// A scrape's connection: closing it (the scrape closes on every way out) ends the turn.
class turnConn final : public net::Conn {
 public:
  turnConn(std::shared_ptr<net::Conn> conn, dongleLine::Turn turn, dongleLine& line)
      : conn_(std::move(conn)), turn_(std::move(turn)), line_(line) {}
  ~turnConn() override { end(); }

  net::IoResult Read(std::span<std::uint8_t> out) override { return conn_->Read(out); }
  net::IoResult ReadNoWait(std::span<std::uint8_t> out) override { return conn_->ReadNoWait(out); }
  net::IoResult Write(std::span<const std::uint8_t> in) override { return conn_->Write(in); }
  Error Close() override {
    // Closed before the turn ends, so that the next holder does not dial while this connection is
    // still open.
    Error err = conn_->Close();
    end();
    return err;
  }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }

 private:
  // Runs from both Close and the destructor. Moving the turn out leaves it empty, so a second run
  // gives nothing back and cannot free a turn that someone else holds by then.
  void end() EXCLUDES(mu_) {
    MutexLock lk(mu_);
    if (turn_) line_.give(std::move(turn_), nullptr);
  }

  const std::shared_ptr<net::Conn> conn_;
  Mutex mu_;
  dongleLine::Turn turn_ GUARDED_BY(mu_);
  dongleLine& line_;
};

}  // namespace

dongleLine::Turn& dongleLine::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    // A turn still held here is ended before it is overwritten; otherwise busy_ would stay set and
    // every later taker would wait.
    if (line_ != nullptr) line_->release(nullptr);
    line_ = other.line_;
    idle = std::move(other.idle);
    other.line_ = nullptr;
  }
  return *this;
}

dongleLine::Turn::~Turn() {
  // A turn dropped without give() keeps nothing open: its connection is its holder's to close.
  if (line_ != nullptr) line_->release(nullptr);
}

dongleLine::Turn dongleLine::takeForGateway() {
  MutexLock lk(mu_);
  while (busy_ || scrapesWaiting_ != 0) cv_.wait(mu_);
  busy_ = true;
  Turn t(this);
  t.idle = std::move(idle_);
  return t;
}

dongleLine::Turn dongleLine::takeForScrape(net::Deadline deadline) {
  std::shared_ptr<net::Conn> stale;
  {
    MutexLock lk(mu_);
    // Counted before the wait, because takeForGateway holds back while the count is not zero.
    ++scrapesWaiting_;
    bool got = true;
    while (busy_) {
      if (deadline == net::Deadline{}) {
        cv_.wait(mu_);
      } else if (cv_.wait_until(mu_, deadline) == std::cv_status::timeout) {
        // The line may be freed just as the wait times out, so busy_ decides, not the time-out.
        got = !busy_;
        break;
      }
    }
    --scrapesWaiting_;
    if (!got) {
      lk.unlock();
      cv_.notify_all();  // gateway turns may have waited behind this scrape
      return Turn();
    }
    busy_ = true;
    stale = std::move(idle_);
  }
  // Closed outside the lock, so that a slow close does not hold up other callers; busy_ is already
  // set, so no one else can dial meanwhile.
  if (stale) (void)stale->Close();
  return Turn(this);
}

void dongleLine::give(Turn turn, std::shared_ptr<net::Conn> keep) {
  if (turn.line_ != this) return;
  // Disarms the turn's destructor, which would otherwise release again and drop the connection
  // just kept.
  turn.line_ = nullptr;
  release(std::move(keep));
}

void dongleLine::release(std::shared_ptr<net::Conn> keep) {
  {
    MutexLock lk(mu_);
    busy_ = false;
    idle_ = std::move(keep);
  }
  // Scrapes and gateway turns wait on the same variable under different conditions. Waking just
  // one could pick a gateway turn that goes back to waiting while the scrape sleeps on.
  cv_.notify_all();
}

bool dongleLine::closeIdle(const net::Conn* conn) {
  std::shared_ptr<net::Conn> stale;
  {
    MutexLock lk(mu_);
    // Compared by identity, so a caller with an outdated pointer does not close a connection left
    // by a later turn.
    if (busy_ || !idle_ || idle_.get() != conn) return false;
    stale = std::move(idle_);
  }
  (void)stale->Close();
  return true;
}

Result<std::shared_ptr<net::Conn>> dongleLine::dialForScrape(
    const std::function<Result<std::shared_ptr<net::Conn>>()>& dial, net::Deadline deadline) {
  Turn turn = takeForScrape(deadline);
  if (!turn) return Error::New("waiting for the Modbus gateway's exchange: i/o timeout", ErrorKind::kTimeout);
  Result<std::shared_ptr<net::Conn>> conn = dial();
  if (!conn.ok()) return conn.error();  // the turn ends here
  // From here the turn lives in the returned connection, which refers to this line, so the line
  // must outlive it.
  return std::shared_ptr<net::Conn>(std::make_shared<turnConn>(std::move(*conn), std::move(turn), *this));
}

}  // namespace inverter::dongle
