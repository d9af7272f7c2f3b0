/*
 * Serves connections, each on its own thread, over plain Modbus TCP or enciphered frames. Run
 * accepts and numbers them, and the number picks the faults a Connection plays. Connection::Serve
 * reads the first request in clear, does the key exchange if asked, then loops: read a message,
 * let Handle build a reply from the register source or the shared data model, and Send it. mu_
 * guards the session list and the stopping flag, model_mu_ the data model. Stop closes the
 * listener and the connections and wakes pauses, so that Run can join the threads and return.
 */
#include "server.h"

#include <algorithm>
#include <string>
#include <vector>

#include "dongle/aes_cipher.h"
#include "dongle/key_mask_file.h"
#include "net/tcp.h"

namespace inverter::dongle_sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kFuncReadCoils = 1;
constexpr std::uint8_t kFuncReadDiscreteInputs = 2;
constexpr std::uint8_t kFuncReadHoldingRegisters = 3;
constexpr std::uint8_t kFuncReadInputRegisters = 4;
constexpr std::uint8_t kFuncWriteSingleCoil = 5;
constexpr std::uint8_t kFuncWriteSingleRegister = 6;
constexpr std::uint8_t kFuncWriteMultipleCoils = 15;
constexpr std::uint8_t kFuncWriteMultipleRegisters = 16;
constexpr std::uint8_t kFuncMaskWriteRegister = 22;
constexpr std::uint8_t kFuncReadWriteMultipleRegisters = 23;
constexpr std::uint8_t kExIllegalFunction = 1;
constexpr std::uint8_t kExIllegalDataAddress = 2;
constexpr std::uint8_t kExIllegalDataValue = 3;
constexpr std::uint8_t kExServerFailure = 4;
constexpr std::size_t kMaxFrameMessage = 255;

std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void PutBe16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// The match is exact, down to the unit and the length. The 8 registers asked for are the 16 bytes
// of key material. Serve tests only the first request this way; a later identical one is an
// ordinary register read.
bool IsKeyRequest(const Bytes& adu) {
  return adu.size() == 12 && adu[6] == 0xF7 && adu[7] == kFuncReadInputRegisters && Be16(&adu[8]) == 0x0AE7 &&
         Be16(&adu[10]) == 8;
}

}  // namespace

// Material of nothing but 0x00 or nothing but 0xFF selects plain Modbus TCP; a single differing
// byte selects framed mode.
bool IsFramed(const std::array<std::uint8_t, 16>& m) {
  bool zero = std::all_of(m.begin(), m.end(), [](std::uint8_t b) { return b == 0x00; });
  bool ff = std::all_of(m.begin(), m.end(), [](std::uint8_t b) { return b == 0xFF; });
  return !zero && !ff;
}

// One accepted connection, served on its own thread.
class Connection {
 public:
  // The faults are looked up once by connection number and stay fixed for the connection's life.
  Connection(Server& server, int n, std::shared_ptr<net::Conn> conn, std::size_t open)
      : server_(server), n_(n), conn_(std::move(conn)), faults_(server.config_.faults.For(n)), open_(open) {}

  void Serve();

 private:
  template <typename... Args>
  void Log(fmt::format_string<Args...> format, Args&&... args) {
    server_.log_.Print(fmt::format("conn {}: ", n_) + fmt::format(format, std::forward<Args>(args)...));
  }
  // Logs why the connection ended; end of stream is the peer closing.
  void LogEnd(const Error& err) {
    if (err.IsEndOfStream())
      Log("closed by peer");
    else
      Log("ended: {}", err);
  }

  Error ReadClear(Bytes& adu);
  Error ReadFrame(Bytes& adu);
  Error KeyExchange(const Bytes& request, bool& go_on);
  // Answers one request; false when the connection is to end.
  bool Handle(const Bytes& adu);
  Bytes ReadRegisters(std::uint16_t start, std::uint16_t qty);
  // The reply PDU to any other function, from and to the shared data model.
  Bytes Answer(std::uint8_t fc, const Bytes& adu);
  bool Send(const Bytes& adu);
  void WaitForPeerToClose();

  Server& server_;
  const int n_;
  const std::shared_ptr<net::Conn> conn_;
  const ConnFaults faults_;
  const std::size_t open_;                     // connections open with this one, when it was accepted
  std::unique_ptr<dongle::AesCipher> cipher_;  // set once the key reply is out, framed only
  std::uint16_t reply_txid_ = 1000;            // framed replies carry ids of our own
};

// Reads one plain Modbus TCP message, header included, into adu. A stream that ends before the
// header is passed on as end of stream, which LogEnd reports as a normal close; an end inside the
// body becomes an unexpected end.
Error Connection::ReadClear(Bytes& adu) {
  adu.assign(7, 0);
  if (net::IoResult r = net::ReadFull(*conn_, adu); r.err) return r.err;
  const std::uint16_t len = Be16(&adu[4]);
  // The length counts the unit byte and the PDU. At least 2 guarantees a function code at adu[7],
  // which Handle reads without a check.
  if (len < 2 || len > 254) return Errorf("bad MBAP length field {}", len);
  // The 6 bytes up to and including the length field are not counted in it: a length of 6 makes 12
  // bytes, of which 7 are already in.
  adu.resize(6 + len);
  if (net::IoResult r = net::ReadFull(*conn_, std::span(adu).subspan(7)); r.err) {
    return r.err.IsEndOfStream() ? ErrUnexpectedEnd() : r.err;
  }
  return Error();
}

// Reads one enciphered message: a 4-byte header in clear, then len message bytes and pad filler
// bytes, enciphered together. Needs cipher_, so it may run only after a framed key exchange.
Error Connection::ReadFrame(Bytes& adu) {
  std::uint8_t header[4];
  if (net::IoResult r = net::ReadFull(*conn_, header); r.err) return r.err;
  const std::size_t len = header[2], pad = header[3];
  // The cipher works on 16-byte blocks: 12 message bytes with 4 of padding pass, 12 with 3 do not.
  // An empty frame is refused as well.
  if ((len + pad) % 16 != 0 || len + pad == 0) {
    return Errorf("bad frame header {:02x} {:02x} {:02x} {:02x}", header[0], header[1], header[2], header[3]);
  }
  Bytes payload(len + pad);
  if (net::IoResult r = net::ReadFull(*conn_, payload); r.err) {
    return r.err.IsEndOfStream() ? ErrUnexpectedEnd() : r.err;
  }
  if (Error e = cipher_->Decrypt(payload); e) return e;
  // Eight bytes reach just up to the function code, the same guarantee that ReadClear gives
  // Handle.
  if (len < 8) return Errorf("framed message of {} bytes is too short for Modbus TCP", len);
  adu.assign(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(len));
  return Error();
}

// Throws away whatever arrives and returns at the first read error, so a stalled connection stays
// open from the peer's point of view.
void Connection::WaitForPeerToClose() {
  std::uint8_t sink[256];
  for (;;) {
    net::IoResult r = conn_->Read(sink);
    if (r.err) {
      LogEnd(r.err);
      return;
    }
  }
}

// Answers the key request and, in framed mode, sets up the cipher. go_on turns true only after the
// whole reply is written; a return with neither an error nor go_on means that a fault ended the
// exchange as planned.
Error Connection::KeyExchange(const Bytes& request, bool& go_on) {
  go_on = false;
  const auto& material = server_.config_.material;
  if (faults_.stall_key) {
    Log("key request, never answering it");
    WaitForPeerToClose();
    return Error();
  }
  Bytes reply;
  reply.insert(reply.end(), request.begin(), request.begin() + 2);
  PutBe16(reply, 0);
  // The length covers the unit, the function code, the byte count and 16 bytes of material: 3 + 16
  // = 19. With the 6 bytes before the unit the reply is 25 bytes long.
  PutBe16(reply, 19);
  reply.push_back(request[6]);
  reply.push_back(kFuncReadInputRegisters);
  reply.push_back(16);
  reply.insert(reply.end(), material.begin(), material.end());
  if (faults_.short_key) {
    Log("key request, sending 20 of 25 bytes and closing");
    (void)conn_->Write(std::span(reply).first(20));
    return Error();
  }
  if (IsFramed(material)) {
    dongle::AesKey key;
    const dongle::KeyMask& mask = dongle::keyMask();
    // The peer must apply the same mask to the material it receives to reach the same key. For one
    // byte, 0x5A with mask 0x0F gives 0x55.
    for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = material[i] ^ mask[i];
    Result<std::unique_ptr<dongle::AesCipher>> c = dongle::AesCipher::New(key.bytes);
    if (!c.ok()) return c.error();
    cipher_ = std::move(c).value();
  }
  // Written straight to the connection, not through Send: cipher_ is already set in framed mode,
  // and Send would encipher the very reply that carries the material.
  if (net::IoResult w = conn_->Write(reply); w.err) return w.err;
  Log("key request, answered ({})", cipher_ ? "framed" : "plain");
  go_on = true;
  return Error();
}

// Builds the reply PDU for a read of input registers, or a two-byte exception. The quantity is
// checked before the address range. In framed mode the limit drops to 123 registers, as 9 + 2 *
// 123 = 255 just fits the length byte.
Bytes Connection::ReadRegisters(std::uint16_t start, std::uint16_t qty) {
  if (faults_.exception) return {kFuncReadInputRegisters | 0x80, kExServerFailure};
  if (qty < 1 || qty > 125) return {kFuncReadInputRegisters | 0x80, kExIllegalDataValue};
  // The sum is made in int and cannot wrap: start 65535 with one register is allowed, with two it
  // is refused.
  if (start + qty > 0x10000) return {kFuncReadInputRegisters | 0x80, kExIllegalDataAddress};
  // A framed reply must fit the frame header's one-byte length.
  if (cipher_ && 9u + 2u * qty > kMaxFrameMessage) return {kFuncReadInputRegisters | 0x80, kExIllegalDataValue};

  std::vector<std::uint16_t> values = server_.config_.registers.Read(start, qty, std::chrono::system_clock::now());
  // The faults overwrite values after the lookup, so they take effect with a register file as well
  // as with the profile.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto reg = static_cast<std::uint32_t>(start + 1u + i);
    if (faults_.misread_5001 && reg == 5001) values[i] = 0xFFFF;
    if (faults_.skippable_5148 && reg == 5148) values[i] = 50;
  }
  // The byte count and the length field follow the shortened list, so the reply is consistent in
  // itself and disagrees only with the quantity asked for.
  if (faults_.short_read && start == 5000 && qty == 24) values.resize(23);  // 46 data bytes

  Bytes pdu{kFuncReadInputRegisters, static_cast<std::uint8_t>(values.size() * 2)};
  for (std::uint16_t v : values) PutBe16(pdu, v);
  return pdu;
}

// Writes one reply, framed and enciphered if the connection has a cipher. False means the
// connection is to end, after a failure or a planned half reply. In framed mode adu must not
// exceed 255 bytes, which Handle sees to.
bool Connection::Send(const Bytes& adu) {
  Bytes out;
  if (cipher_) {
    const std::size_t len = adu.size();
    // A 57-byte reply, the answer to a 24-register read, gets 7 bytes of padding: 64 bytes
    // enciphered, 68 with the header.
    const std::size_t pad = len % 16 == 0 ? 0 : 16 - len % 16;
    // With bad_frame only the announced padding is one too high: 57 + 8 = 65 is not a multiple of
    // 16. The bytes that follow are still padded properly.
    out = {0x01, 0x00, static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(faults_.bad_frame ? pad + 1 : pad)};
    out.insert(out.end(), adu.begin(), adu.end());
    out.resize(4 + len + pad, 0x00);  // the exporter does not look at the padding's values
    // The first 4 bytes stay in clear, as the receiver needs the lengths before it can decipher.
    if (Error e = cipher_->Encrypt(std::span(out).subspan(4)); e) {
      Log("encrypt: {}", e);
      return false;
    }
  } else {
    out = adu;
  }
  // The cut comes after enciphering and counts the frame header: of 68 bytes, 34 are sent.
  if (faults_.half_frame) {
    (void)conn_->Write(std::span(out).first(out.size() / 2));
    Log("sent {} of {} reply bytes, closing", out.size() / 2, out.size());
    return false;
  }
  if (net::IoResult w = conn_->Write(out); w.err) {
    Log("write: {}", w.err);
    return false;
  }
  return true;
}

Bytes Connection::Answer(std::uint8_t fc, const Bytes& adu) {
  // The data after the function code. It may be empty, so each case checks its size before reading
  // from it.
  const std::span<const std::uint8_t> d = std::span(adu).subspan(8);
  auto ex = [fc](std::uint8_t code) { return Bytes{static_cast<std::uint8_t>(fc | 0x80), code}; };
  auto at = [&d](std::size_t i) { return Be16(&d[i]); };
  if (faults_.exception) return ex(kExServerFailure);
  // Held until the reply is built, so a request that touches many coils or registers is not mixed
  // with one from another connection.
  MutexLock lock(server_.model_mu_);
  Server::DataModel& m = server_.model_;
  switch (fc) {
    case kFuncReadCoils:
    case kFuncReadDiscreteInputs: {
      if (d.size() != 4) return ex(kExIllegalDataValue);
      const std::uint16_t start = at(0), qty = at(2);
      if (qty < 1 || qty > 2000) return ex(kExIllegalDataValue);
      // Besides being the proper exception, this check keeps start + i below 65536 in the loop.
      if (start + qty > 0x10000) return ex(kExIllegalDataAddress);
      // Eight coils to a byte, rounded up: 10 coils take 2 bytes. The limit of 2000 gives 250,
      // which still fits the one-byte count.
      Bytes pdu{fc, static_cast<std::uint8_t>((qty + 7) / 8)};
      pdu.resize(2 + pdu[1], 0);
      for (std::uint32_t i = 0; i < qty; ++i) {
        const std::uint32_t a = start + i;
        // Discrete inputs have no storage: every third address, starting from 0, reads as on.
        const bool on = fc == kFuncReadCoils ? m.coils[a] : a % 3 == 0;
        // The lowest bit comes first: coil i = 9 lands in the second data byte as bit 1.
        if (on) pdu[2 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
      }
      return pdu;
    }
    case kFuncReadHoldingRegisters: {
      if (d.size() != 4) return ex(kExIllegalDataValue);
      const std::uint16_t start = at(0), qty = at(2);
      if (qty < 1 || qty > 125) return ex(kExIllegalDataValue);
      if (start + qty > 0x10000) return ex(kExIllegalDataAddress);
      Bytes pdu{fc, static_cast<std::uint8_t>(2 * qty)};
      for (std::uint32_t i = 0; i < qty; ++i) PutBe16(pdu, m.holding[start + i]);
      return pdu;
    }
    case kFuncWriteSingleCoil: {
      // Only 0x0000 for off and 0xFF00 for on are valid. The size test has to come first, as at(2)
      // reads the third and fourth data bytes.
      if (d.size() != 4 || (at(2) != 0 && at(2) != 0xFF00)) return ex(kExIllegalDataValue);
      m.coils[at(0)] = at(2) == 0xFF00;
      // A successful single write is confirmed by sending the request's own PDU back.
      return Bytes(adu.begin() + 7, adu.end());
    }
    case kFuncWriteSingleRegister: {
      if (d.size() != 4) return ex(kExIllegalDataValue);
      m.holding[at(0)] = at(2);
      return Bytes(adu.begin() + 7, adu.end());
    }
    case kFuncWriteMultipleCoils: {
      if (d.size() < 5) return ex(kExIllegalDataValue);
      const std::uint16_t start = at(0), qty = at(2);
      // The byte count must agree both with the quantity and with the bytes actually received, so
      // the loop below cannot read past the request.
      if (qty < 1 || qty > 1968 || d[4] != (qty + 7) / 8 || d.size() != 5u + d[4]) return ex(kExIllegalDataValue);
      if (start + qty > 0x10000) return ex(kExIllegalDataAddress);
      for (std::uint32_t i = 0; i < qty; ++i) m.coils[start + i] = d[5 + i / 8] >> (i % 8) & 1;
      // The confirmation is function code, start and quantity only, 5 bytes without the written
      // data.
      return Bytes(adu.begin() + 7, adu.begin() + 12);
    }
    case kFuncWriteMultipleRegisters: {
      if (d.size() < 5) return ex(kExIllegalDataValue);
      const std::uint16_t start = at(0), qty = at(2);
      if (qty < 1 || qty > 123 || d[4] != 2 * qty || d.size() != 5u + d[4]) return ex(kExIllegalDataValue);
      if (start + qty > 0x10000) return ex(kExIllegalDataAddress);
      // The values start after start, quantity and byte count, which take 5 bytes.
      for (std::uint32_t i = 0; i < qty; ++i) m.holding[start + i] = at(5 + 2 * i);
      return Bytes(adu.begin() + 7, adu.begin() + 12);
    }
    case kFuncMaskWriteRegister: {
      if (d.size() != 6) return ex(kExIllegalDataValue);
      std::uint16_t& r = m.holding[at(0)];
      // Bits set in the first mask keep their old value, the rest come from the second: 0x1234
      // with masks 0xFF00 and 0x0056 becomes 0x1256.
      r = static_cast<std::uint16_t>((r & at(2)) | (at(4) & ~at(2)));
      return Bytes(adu.begin() + 7, adu.end());
    }
    case kFuncReadWriteMultipleRegisters: {
      if (d.size() < 9) return ex(kExIllegalDataValue);
      const std::uint16_t rstart = at(0), rqty = at(2), wstart = at(4), wqty = at(6);
      // d[8] is the byte count of the write part, and the values follow from d[9]. Both ranges are
      // checked before anything is written, so a refused request changes nothing.
      if (rqty < 1 || rqty > 125 || wqty < 1 || wqty > 121 || d[8] != 2 * wqty || d.size() != 9u + d[8]) {
        return ex(kExIllegalDataValue);
      }
      if (rstart + rqty > 0x10000 || wstart + wqty > 0x10000) return ex(kExIllegalDataAddress);
      // The write comes first, as the Modbus standard has it.
      for (std::uint32_t i = 0; i < wqty; ++i) m.holding[wstart + i] = at(9 + 2 * i);
      Bytes pdu{fc, static_cast<std::uint8_t>(2 * rqty)};
      // Where the two ranges overlap, the reply shows the values just written.
      for (std::uint32_t i = 0; i < rqty; ++i) PutBe16(pdu, m.holding[rstart + i]);
      return pdu;
    }
    default:
      return ex(kExIllegalFunction);
  }
}

bool Connection::Handle(const Bytes& adu) {
  const std::uint16_t txid = Be16(&adu[0]);
  const std::uint8_t unit = adu[6];
  const std::uint8_t fc = adu[7];
  Bytes pdu;
  // A read of input registers with any other length goes to Answer, which has no case for it and
  // refuses it with exception 1.
  if (fc == kFuncReadInputRegisters && adu.size() == 12) {
    const std::uint16_t start = Be16(&adu[8]);
    const std::uint16_t qty = Be16(&adu[10]);
    Log("read start={} qty={} unit={} txid={}", start, qty, unit, txid);
    if (faults_.silent) return true;
    pdu = ReadRegisters(start, qty);
  } else {
    // This runs before the silent check, so a write on a silent connection still changes the data
    // model; only the reply is held back.
    pdu = Answer(fc, adu);
    const bool refused = pdu.size() == 2 && pdu[0] == (fc | 0x80);
    // Logging only: a request too short to hold these fields shows them as 0.
    const std::uint16_t start = adu.size() >= 10 ? Be16(&adu[8]) : 0;
    const std::uint16_t qty = adu.size() >= 12 ? Be16(&adu[10]) : 0;
    if (refused) {
      Log("function code {} start={} value={} unit={} txid={}: answering exception {}", fc, start, qty, unit, txid,
          pdu[1]);
    } else {
      Log("function code {} start={} value={} unit={} txid={}", fc, start, qty, unit, txid);
    }
    if (faults_.silent) return true;
  }
  // A framed reply must fit the frame header's one-byte length.
  if (cipher_ && 7 + pdu.size() > kMaxFrameMessage) pdu = {static_cast<std::uint8_t>(fc | 0x80), kExIllegalDataValue};
  // Pause returns false when the server is stopping, in which case the reply is dropped and the
  // connection ends.
  if (faults_.delay_ms > 0 && !server_.Pause(std::chrono::milliseconds(faults_.delay_ms))) return false;

  Bytes reply;
  // Plain replies repeat the request's id. Framed ones count up from 1000 whatever the request
  // carried.
  PutBe16(reply, cipher_ ? reply_txid_++ : txid);
  PutBe16(reply, 0);
  // One byte for the unit plus the PDU: a 24-register reply has a 50-byte PDU, so 51.
  PutBe16(reply, static_cast<std::uint16_t>(1 + pdu.size()));
  reply.push_back(unit);
  reply.insert(reply.end(), pdu.begin(), pdu.end());
  return Send(reply);
}

// Runs the connection from its first request to its end. It does not close the connection itself;
// the thread started in Run does so after it returns.
void Connection::Serve() {
  Log("accepted from {} (open: {})", conn_->RemoteAddr(), open_);
  if (faults_.close) {
    Log("closing at once");
    return;
  }
  Bytes adu;
  // The first request is read in clear in both modes, because the cipher exists only after the key
  // exchange.
  if (Error e = ReadClear(adu); e) {
    LogEnd(e);
    return;
  }
  if (IsKeyRequest(adu)) {
    bool go_on = false;
    if (Error e = KeyExchange(adu, go_on); e) {
      Log("key exchange: {}", e);
      return;
    }
    if (!go_on) return;
  } else if (IsFramed(server_.config_.material)) {
    // With framed material only the key request may come first. In plain mode the exchange is
    // optional, and the first request is simply answered.
    Log("first request is not the key request, closing");
    return;
  } else if (!Handle(adu)) {
    return;
  }
  for (;;) {
    Error e = cipher_ ? ReadFrame(adu) : ReadClear(adu);
    if (e) {
      LogEnd(e);
      return;
    }
    if (!Handle(adu)) return;
  }
}

Server::Server(Config config, std::unique_ptr<net::Listener> listener, const Logger& log)
    : config_(std::move(config)), listener_(std::move(listener)), log_(log) {}

Server::~Server() {
  Stop();
  MutexLock lock(mu_);
  for (Session& s : sessions_) {
    if (s.thread.joinable()) s.thread.join();
  }
}

// Takes mu_ itself, so it must not be called with the lock held.
bool Server::Stopping() {
  MutexLock lock(mu_);
  return stopping_;
}

// Waits for d or until Stop is called; true means the time passed undisturbed. The wait gives up
// mu_, so other threads can go on meanwhile.
bool Server::Pause(std::chrono::milliseconds d) {
  MutexLock lock(mu_);
  // The end is fixed once, so an early wake-up goes back to waiting for the same moment and does
  // not lengthen the pause.
  const auto until = std::chrono::steady_clock::now() + d;
  while (!stopping_ && cv_.wait_until(mu_, until) == std::cv_status::no_timeout) {
  }
  return !stopping_;
}

// The caller must hold mu_, which guards both the list and the done marks.
void Server::ReapLocked() {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->done) {
      it->thread.join();  // it has finished: it only had to return after marking itself done
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::Run() {
  for (;;) {
    Result<std::shared_ptr<net::Conn>> accepted = listener_->Accept();
    if (!accepted.ok()) {
      // Stop sets the flag before it closes the listener, so an accept that failed because of Stop
      // is recognised here and not logged as an error.
      if (Stopping()) break;
      log_.Printf("accept: {}", accepted.error());
      if (!Pause(std::chrono::milliseconds(50))) break;  // e.g. out of descriptors: do not spin
      continue;
    }
    std::shared_ptr<net::Conn> conn = std::move(accepted).value();
    // Counted before the limit is checked, so a refused connection uses up a number too, and the
    // ranges in a fault list must allow for it.
    const int n = ++accepted_;
    MutexLock lock(mu_);
    // A connection whose peer has closed it counts as closed, even before its thread has
    // seen the end: a peer that closed one connection and then dialled anew had one at a time.
    const std::size_t open =
        1 + static_cast<std::size_t>(std::count_if(sessions_.begin(), sessions_.end(), [](const Session& s) {
          return !s.done && !net::PeerHasClosed(*s.conn);
        }));
    ReapLocked();
    if (stopping_) {
      (void)conn->Close();
      break;
    }
    // Compares the sessions whose threads have not finished, which can be more than `open`, since
    // a peer may have closed while its thread is still at work.
    if (sessions_.size() >= kMaxConnections) {
      log_.Printf("conn {}: more than {} connections open, closing", n, kMaxConnections);
      (void)conn->Close();
      continue;
    }
    mostOpen_ = std::max(mostOpen_, open);
    // The list never moves its elements, so the reference the thread holds stays valid as other
    // sessions come and go.
    Session& s = sessions_.emplace_back();
    s.conn = conn;
    // mu_ is still held here, so the new thread cannot mark itself done before s.thread is
    // assigned, and ReapLocked cannot meet a done session without its thread.
    s.thread = std::thread([this, &s, n, conn, open] {
      Connection(*this, n, conn, open).Serve();
      (void)conn->Close();
      MutexLock done_lock(mu_);
      // The last thing the thread does with the session; after this ReapLocked may join the thread
      // and erase the entry.
      s.done = true;
    });
  }
  std::list<Session> left;
  {
    MutexLock lock(mu_);
    // The sessions move to a local list so that they can be joined without mu_, which each thread
    // still needs to mark itself done. Splicing keeps the elements in place, so the threads'
    // references hold.
    left.splice(left.end(), sessions_);
  }
  for (Session& s : left) s.thread.join();
  log_.Printf("most connections open at once: {}", mostOpen_);
}

// May be called from any thread and more than once; later calls do nothing.
void Server::Stop() {
  MutexLock lock(mu_);
  if (stopping_) return;
  stopping_ = true;
  (void)listener_->Close();
  // Closing the connections is meant to end the reads their threads wait in; the notification
  // below wakes those sitting in Pause.
  for (Session& s : sessions_) (void)s.conn->Close();
  cv_.notify_all();
}

}  // namespace inverter::dongle_sim
