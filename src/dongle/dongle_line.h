// dongleLine: the one place that hands out the dongle's single connection. The dongle takes
// few clients at a time, so the exporter holds at most one connection to it at any moment,
// shared in turns between the scrapes and the Modbus gateway.
//
// A turn is exclusive: whoever holds it may dial, exchange and close; everyone else waits. A
// gateway turn may end by leaving its connection open on the line (idle), so that the next
// gateway request need not dial again; a scrape turn (which dials afresh, as every scrape does)
// first closes such an idle connection. A scrape that waits goes before gateway requests that
// come after it, so gateway traffic cannot starve the scrapes.
//
// Waits are as long as the turn in front: every turn's dial and exchanges are bounded by their
// own deadlines.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <memory>

#include "base/mutex.h"
#include "base/result.h"
#include "net/conn.h"

namespace inverter::dongle {

class dongleLine {
 public:
  // A held turn; ends when handed back with give() or destroyed (keeping nothing).
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept : idle(std::move(other.idle)), line_(other.line_) { other.line_ = nullptr; }
    Turn& operator=(Turn&& other) noexcept;
    ~Turn();
    explicit operator bool() const { return line_ != nullptr; }

    // For a gateway turn: the connection that the previous gateway turn left open, or null.
    std::shared_ptr<net::Conn> idle;

   private:
    friend class dongleLine;
    explicit Turn(dongleLine* line) : line_(line) {}
    dongleLine* line_ = nullptr;
  };

  // Waits for the line; the idle connection, if any, is handed over in the turn.
  Turn takeForGateway() EXCLUDES(mu_);
  // Waits for the line and closes the idle connection, if any, before returning. With a
  // deadline (not the zero time point) it gives up when the deadline passes first, returning an
  // empty turn.
  Turn takeForScrape(net::Deadline deadline = {}) EXCLUDES(mu_);
  // Ends the turn. `keep` (may be null) stays open on the line for the next gateway turn.
  void give(Turn turn, std::shared_ptr<net::Conn> keep) EXCLUDES(mu_);
  // Closes the idle connection when it is `conn` and no turn is held; true when it did.
  bool closeIdle(const net::Conn* conn) EXCLUDES(mu_);

  // Dials with `dial` during a scrape turn. The returned connection ends the turn when it is
  // closed (or destroyed); a failed dial ends it at once. A turn not had by `deadline` fails
  // with "waiting for the Modbus gateway's exchange: i/o timeout" (a time-out) without dialling.
  Result<std::shared_ptr<net::Conn>> dialForScrape(const std::function<Result<std::shared_ptr<net::Conn>>()>& dial,
                                                   net::Deadline deadline = {});

 private:
  void release(std::shared_ptr<net::Conn> keep) EXCLUDES(mu_);

  Mutex mu_;
  CondVar cv_;
  bool busy_ GUARDED_BY(mu_) = false;
  int scrapesWaiting_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<net::Conn> idle_ GUARDED_BY(mu_);  // open only while no turn is held
};

}  // namespace inverter::dongle
