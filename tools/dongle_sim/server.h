// The stand-in dongle's server side: accepts connections on a listener, serves each on a
// thread of its own, and speaks the dongle's half of the protocol: the key reply, then Modbus
// TCP Read Input Registers replies, framed and enciphered when the key material is a real key,
// plain otherwise. Other function codes get exception 1 (illegal function).
//
// Every connection and every request is logged as one line, e.g.
// "conn 3: read start=5000 qty=24 unit=1 txid=1", so tests can count scrapes and reads.
//
// Thread-safety: Run on one thread; Stop from any thread (a signal handler thread), once or
// more. At most kMaxConnections are served at once; further connections are closed at once.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/logger.h"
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
  void Run();
  // Stops accepting, closes every open connection and wakes every pause.
  void Stop();

 private:
  struct Session {
    std::shared_ptr<net::Conn> conn;
    std::thread thread;
    bool done = false;  // guarded by mu_
  };
  friend class Connection;

  void ReapLocked();
  // Sleeps up to `d`; false when the server is stopping.
  bool Pause(std::chrono::milliseconds d);
  bool Stopping();

  const Config config_;
  const std::unique_ptr<net::Listener> listener_;
  const Logger& log_;
  std::mutex mu_;
  std::condition_variable cv_;  // signalled by Stop
  bool stopping_ = false;       // guarded by mu_
  std::list<Session> sessions_;  // guarded by mu_
  int accepted_ = 0;            // only touched by Run
};

}  // namespace inverter::dongle_sim
