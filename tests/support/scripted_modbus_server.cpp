/*
 * Listens on a free loopback port and plays a test's script to whoever connects. Start launches an
 * accept thread, which gives each connection a thread in Serve; there a request is read, counted
 * and passed to the responder, and its Reply is written back piece by piece. The counters, the
 * connection list and the thread list share one mutex, and a condition variable tells waiting
 * tests about hang-ups. Answer and InputRegisters build well-formed replies for a responder to
 * send whole or cut up.
 */
#include "support/scripted_modbus_server.h"

#include <algorithm>
#include <thread>

namespace inverter::testsupport {

Result<std::unique_ptr<ScriptedModbusServer>> ScriptedModbusServer::Start(Responder responder) {
  auto listener = net::ListenTCP("127.0.0.1:0");
  if (!listener.ok()) return listener.error();
  std::unique_ptr<ScriptedModbusServer> s(new ScriptedModbusServer(std::move(listener.value()), std::move(responder)));
  // The thread starts only after construction is complete, and its raw pointer stays valid because
  // the destructor joins it.
  s->acceptor_ = std::thread([raw = s.get()] { raw->AcceptLoop(); });
  return s;
}

ScriptedModbusServer::ScriptedModbusServer(std::unique_ptr<net::Listener> listener, Responder responder)
    : listener_(std::move(listener)), responder_(std::move(responder)) {}

ScriptedModbusServer::~ScriptedModbusServer() {
  (void)listener_->Close();
  // Joining the acceptor first means no connection can be added after the sweep below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (auto& c : conns_) (void)c->Close();
    // The threads are joined with mu_ released, because Serve takes mu_ to count requests and
    // hang-ups and could not finish while it was held here.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void ScriptedModbusServer::AcceptLoop() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn.ok()) return;
    std::lock_guard lk(mu_);
    if (stopping_) return;
    conns_.push_back(*conn);
    threads_.emplace_back([this, c = *conn] { Serve(c); });
  }
}

void ScriptedModbusServer::Serve(std::shared_ptr<net::Conn> conn) {
  for (;;) {
    ByteVector request(7);
    net::IoResult r = net::ReadFull(*conn, request);
    if (r.err) {
      std::lock_guard lk(mu_);
      if (r.err.IsEndOfStream()) ++hang_ups_;
      cv_.notify_all();
      return;
    }
    // The length counts the unit byte, which is already in as the seventh header byte: 6 means 5
    // more bytes, 12 in all.
    std::size_t length = static_cast<std::size_t>(request[4] << 8 | request[5]);
    if (length > 1) {
      request.resize(7 + length - 1);
      if (net::ReadFull(*conn, std::span(request).subspan(7)).err) return;
    }
    {
      std::lock_guard lk(mu_);
      ++requests_;
    }
    Reply reply = responder_(request);
    for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
      if (i > 0 && reply.pause.count() > 0) std::this_thread::sleep_for(reply.pause);
      if (conn->Write(reply.pieces[i]).err) return;
    }
    if (reply.hang_up) {
      (void)conn->Close();
      return;
    }
  }
}

int ScriptedModbusServer::Connections() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(conns_.size());
}

int ScriptedModbusServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

int ScriptedModbusServer::ClientHangUps() const {
  std::lock_guard lk(mu_);
  return hang_ups_;
}

bool ScriptedModbusServer::WaitForClientHangUps(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return hang_ups_ >= n; });
}

ByteVector ScriptedModbusServer::Answer(const ByteVector& request, const ByteVector& pdu) {
  ByteVector out(7 + pdu.size());
  std::copy_n(request.begin(), 7, out.begin());
  std::copy(pdu.begin(), pdu.end(), out.begin() + 7);
  std::size_t length = pdu.size() + 1;
  out[4] = static_cast<std::uint8_t>(length >> 8);
  out[5] = static_cast<std::uint8_t>(length);
  return out;
}

ByteVector ScriptedModbusServer::InputRegisters(const ByteVector& request,
                                                const std::map<std::uint16_t, std::uint16_t>& words) {
  // The request must hold at least 12 bytes. A start of 5000 looks up word 5001 first.
  const auto start = static_cast<std::uint16_t>(request[8] << 8 | request[9]);
  const auto qty = static_cast<std::uint16_t>(request[10] << 8 | request[11]);
  ByteVector pdu{0x04, static_cast<std::uint8_t>(2 * qty)};
  for (std::uint16_t i = 0; i < qty; ++i) {
    auto it = words.find(static_cast<std::uint16_t>(start + 1 + i));
    std::uint16_t w = it == words.end() ? 0 : it->second;
    pdu.push_back(static_cast<std::uint8_t>(w >> 8));
    pdu.push_back(static_cast<std::uint8_t>(w));
  }
  return Answer(request, pdu);
}

}  // namespace inverter::testsupport
