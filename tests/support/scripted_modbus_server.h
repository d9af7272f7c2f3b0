// A Modbus TCP peer over loopback for what no honest server does: each request (read as header
// and body) goes to the test's responder, whose Reply says which bytes to send back, in which
// pieces and with which pauses, or to stay silent, or to hang up.
//
// Each connection runs on its own thread. The destructor stops accepting, closes every
// connection and joins all threads, so a test cannot leave a thread behind.
//
// Thread-safety: the responder runs on connection threads (several at once when several
// clients are connected); the accessors may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "net/listener.h"
#include "support/fake_conn.h"

namespace inverter::testsupport {

class ScriptedModbusServer {
 public:
  struct Reply {
    std::vector<ByteVector> pieces;      // written in order; none: send nothing
    std::chrono::milliseconds pause{0};  // between pieces
    bool hang_up = false;                // close the connection after the pieces
  };
  using Responder = std::function<Reply(const ByteVector& request)>;

  static Result<std::unique_ptr<ScriptedModbusServer>> Start(Responder responder);
  ~ScriptedModbusServer();
  ScriptedModbusServer(const ScriptedModbusServer&) = delete;
  ScriptedModbusServer& operator=(const ScriptedModbusServer&) = delete;

  std::string Addr() const { return listener_->Addr(); }
  int Connections() const;
  int Requests() const;
  // Connections whose client hung up (end of stream while waiting for a request).
  int ClientHangUps() const;
  // Waits until ClientHangUps() reaches `n`; false after `timeout`.
  bool WaitForClientHangUps(int n, std::chrono::milliseconds timeout) const;

  // The reply a correct server might give: the request's header with the length set for
  // `pdu` (function code and data) in place of the request's PDU.
  static ByteVector Answer(const ByteVector& request, const ByteVector& pdu);
  // A correct reply to a Read Input Registers request, the registers numbered from 1 (register
  // N at address N-1) taken from `words`, 0 where absent.
  static ByteVector InputRegisters(const ByteVector& request, const std::map<std::uint16_t, std::uint16_t>& words);

 private:
  explicit ScriptedModbusServer(std::unique_ptr<net::Listener> listener, Responder responder);
  void AcceptLoop();
  void Serve(std::shared_ptr<net::Conn> conn);

  const std::unique_ptr<net::Listener> listener_;
  const Responder responder_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<net::Conn>> conns_;  // guarded by mu_
  std::vector<std::thread> threads_;               // guarded by mu_
  bool stopping_ = false;                          // guarded by mu_
  int requests_ = 0;                               // guarded by mu_
  int hang_ups_ = 0;                               // guarded by mu_
  std::thread acceptor_;
};

}  // namespace inverter::testsupport
