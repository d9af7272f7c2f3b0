// The stand-in dongle's server side: accepts connections on a listener, serves each on a
// thread of its own, and speaks the dongle's half of the protocol: the key reply, then Modbus
// TCP Read Input Registers replies, framed and enciphered when the key material is a real key,
// plain otherwise. It answers the other Modbus data functions too, from a data model that every
// connection shares: coils (all off at start), discrete inputs (on at every address divisible
// by 3), holding registers (each reads its own address at start) that the write functions 5,
// 6, 15, 16, 22 and 23 change; every other function code gets exception 1 (illegal function).
//
// Every connection and every request is logged as one line, e.g.
// "conn 3: read start=5000 qty=24 unit=1 txid=1", so tests can count scrapes and reads. An
// accepted connection's line gives the number open with it, "conn 3: accepted from ADDR
// (open: 1)", and the end "most connections open at once: N". A connection counts as open until
// its peer has closed it (as the kernel knows it when the next one is accepted).
//
// Thread-safety: Run on one thread; Stop from any thread (a signal handler thread), once or
// more. At most kMaxConnections are served at once; further connections are closed at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/mutex.h"
#include "faults.h"
#include "net/conn.h"
#include "net/listener.h"
#include "registers.h"

namespace inverter::dongle_sim {

struct Config {
  // The key material handed out in the key reply; all 00 or all FF means plain Modbus TCP.
  std::array<std::uint8_t, 16> material{};
  Registers registers = Registers::DayProfile();
  Faults faults;
};

// True when `material` selects framed, enciphered traffic.
bool IsFramed(const std::array<std::uint8_t, 16>& material);

class Server {
 public:
  static constexpr std::size_t kMaxConnections = 64;

  Server(Config config, std::unique_ptr<net::Listener> listener, const Logger& log);
  ~Server();

  // Accepts and serves until Stop; returns after every connection's thread has been joined.
  void Run() EXCLUDES(mu_);
  // Stops accepting, closes every open connection and wakes every pause.
  void Stop() EXCLUDES(mu_);

 private:
  struct Session {
    std::shared_ptr<net::Conn> conn;
    std::thread thread;
    bool done = false;  // guarded by the server's mu_
  };
  friend class Connection;

  void ReapLocked() REQUIRES(mu_);
  // Sleeps up to `d`; false when the server is stopping.
  bool Pause(std::chrono::milliseconds d) EXCLUDES(mu_);
  bool Stopping() EXCLUDES(mu_);

  const Config config_;
  const std::unique_ptr<net::Listener> listener_;
  const Logger& log_;
  Mutex mu_;
  CondVar cv_;  // signalled by Stop
  bool stopping_ GUARDED_BY(mu_) = false;
  std::list<Session> sessions_ GUARDED_BY(mu_);
  int accepted_ = 0;          // only touched by Run
  std::size_t mostOpen_ = 0;  // only touched by Run

  struct DataModel {
    std::vector<bool> coils = std::vector<bool>(0x10000, false);
    std::vector<std::uint16_t> holding = [] {
      std::vector<std::uint16_t> h(0x10000);
      for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint16_t>(i);
      return h;
    }();
  };
  Mutex model_mu_;
  DataModel model_ GUARDED_BY(model_mu_);
};

}  // namespace inverter::dongle_sim
