#include "modbus/tcpclient.h"

#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "modbus/timer.h"
#include "net/tcp.h"

namespace inverter::modbus {

namespace {

std::uint16_t Uint16At(std::span<const std::uint8_t> b, std::size_t offset) {
  return static_cast<std::uint16_t>(b[offset] << 8 | b[offset + 1]);
}

void PutUint16(std::span<std::uint8_t> b, std::size_t offset, std::uint16_t v) {
  b[offset] = static_cast<std::uint8_t>(v >> 8);
  b[offset + 1] = static_cast<std::uint8_t>(v);
}

// "% x": two lower-case hex digits per byte, separated by blanks.
std::string SpacedHex(std::span<const std::uint8_t> b) { return fmt::format("{:02x}", fmt::join(b, " ")); }

// The largest length field a reply may carry: the unit id inside the header counts towards it.
constexpr std::size_t kMaxLengthField = tcpMaxLength - tcpHeaderSize + 1;

}  // namespace

// --- tcpPackager

Result<SharedBytes> tcpPackager::Encode(const ProtocolDataUnit& pdu) {
  const std::size_t n = pdu.Data.size();
  std::span<std::uint8_t> adu;
  SharedBytes out = SharedBytes::Allocate(n + 8, adu);
  // One atomic read-modify-write, so concurrent callers never share an identifier.
  const std::uint32_t id = transactionId.fetch_add(1, std::memory_order_relaxed) + 1;
  PutUint16(adu, 0, static_cast<std::uint16_t>(id));
  PutUint16(adu, 2, tcpProtocolIdentifier);
  PutUint16(adu, 4, static_cast<std::uint16_t>(n + 2));
  adu[6] = SlaveId;
  adu[7] = pdu.FunctionCode;
  if (n != 0) std::memcpy(adu.data() + 8, pdu.Data.data(), n);
  return out;
}

Error tcpPackager::Verify(std::span<const std::uint8_t> aduRequest, std::span<const std::uint8_t> aduResponse) const {
  if (aduRequest.size() < tcpHeaderSize) {
    return Errorf("modbus: request ADU size '{}' is less than header size '{}'", aduRequest.size(), tcpHeaderSize);
  }
  if (aduResponse.size() < tcpHeaderSize) {
    return Errorf("modbus: response ADU size '{}' is less than header size '{}'", aduResponse.size(), tcpHeaderSize);
  }
  if (auto resp = Uint16At(aduResponse, 0), req = Uint16At(aduRequest, 0); resp != req) {
    return Errorf("modbus: response transaction id '{}' does not match request '{}'", resp, req);
  }
  if (auto resp = Uint16At(aduResponse, 2), req = Uint16At(aduRequest, 2); resp != req) {
    return Errorf("modbus: response protocol id '{}' does not match request '{}'", resp, req);
  }
  if (aduResponse[6] != aduRequest[6]) {
    return Errorf("modbus: response unit id '{}' does not match request '{}'", aduResponse[6], aduRequest[6]);
  }
  return Error();
}

Result<ProtocolDataUnit> tcpPackager::Decode(const SharedBytes& adu) const {
  if (adu.size() < 6) {
    return Errorf("modbus: response ADU size '{}' is too short for its length field", adu.size());
  }
  const std::uint16_t length = adu.Uint16At(4);
  const long pduLength = static_cast<long>(adu.size()) - static_cast<long>(tcpHeaderSize);
  const auto expected = static_cast<std::uint16_t>(length - 1);  // 0 wraps to 65535
  if (pduLength <= 0 || expected != pduLength) {
    return Errorf("modbus: length in response '{}' does not match pdu data length '{}'", expected, pduLength);
  }
  return ProtocolDataUnit{adu[7], adu.Sub(8)};
}

// --- tcpTransporter

tcpTransporter::tcpTransporter() = default;

tcpTransporter::~tcpTransporter() {
  // Stop the timer before anything it uses goes, and without holding mu: a firing that is
  // already waiting for mu has to be able to finish.
  std::unique_ptr<Timer> timer;
  {
    MutexLock lk(mu);
    timer = std::move(closeTimer);
  }
  timer.reset();
}

Error tcpTransporter::connectLocked() {
  if (conn) return Error();
  auto dialled = net::DialTCP(Address, Timeout > Duration::zero() ? Timeout : Duration::zero());
  if (!dialled.ok()) return dialled.error();
  conn = std::move(dialled.value());
  return Error();
}

Error tcpTransporter::Connect() {
  MutexLock lk(mu);
  return connectLocked();
}

Result<SharedBytes> tcpTransporter::Send(std::span<const std::uint8_t> aduRequest) {
  MutexLock lk(mu);
  if (Error e = connectLocked()) return e;

  lastActivity = net::Clock::now();
  startCloseTimer();

  // One absolute deadline covers the write and both reads, however the bytes trickle in.
  net::Deadline deadline{};
  if (Timeout > Duration::zero()) {
    // A huge Timeout means "effectively none" rather than an overflowed time point.
    deadline = net::SaturatingAdd(lastActivity, std::chrono::duration_cast<net::Clock::duration>(Timeout));
  }
  if (Error e = conn->SetDeadline(deadline)) return e;

  logf("modbus: sending {}", SpacedHex(aduRequest));
  if (net::IoResult w = conn->Write(aduRequest); w.err) return w.err;

  // A buffer of this exchange alone: the ADU returned, and everything decoded from it, stay
  // valid whatever later exchanges do.
  std::span<std::uint8_t> buf;
  SharedBytes whole = SharedBytes::Allocate(tcpMaxLength, buf);

  // Exact sizes: nothing of a later reply is taken from the connection early.
  if (net::IoResult r = net::ReadFull(*conn, buf.first(tcpHeaderSize)); r.err) return r.err;
  const std::size_t length = Uint16At(buf, 4);
  if (length == 0) {
    (void)flush(buf);
    return Errorf("modbus: length in response header '{}' must not be zero", length);
  }
  if (length > kMaxLengthField) {
    (void)flush(buf);
    return Errorf("modbus: length in response header '{}' must not greater than '{}'", length, kMaxLengthField);
  }
  if (net::IoResult r = net::ReadFull(*conn, buf.subspan(tcpHeaderSize, length - 1)); r.err) {
    return r.err;
  }
  SharedBytes adu = whole.Sub(0, length + 6);
  logf("modbus: received {}\n", SpacedHex(adu));
  return adu;
}

Error tcpTransporter::flush(std::span<std::uint8_t> b) {
  if (Error e = conn->SetReadDeadline(net::Clock::now())) return e;
  // What has already arrived is the rest of the rejected reply: left queued, it would be read
  // as the header of the next one. A read under a passed deadline takes nothing, so the bytes
  // are taken without waiting instead; bounded, for a peer that never stops sending, at a
  // little more than the longest reply a 16-bit length field can announce.
  constexpr std::size_t kMaxDropped = 65536 + tcpMaxLength;
  for (std::size_t dropped = 0; dropped < kMaxDropped;) {
    net::IoResult r = conn->ReadNoWait(b);
    if (r.err) return r.err.IsTimeout() ? Error() : r.err;
    if (r.n == 0) break;
    dropped += r.n;
  }
  return Error();
}

void tcpTransporter::startCloseTimer() {
  if (IdleTimeout <= Duration::zero()) return;
  if (!closeTimer) closeTimer = std::make_unique<Timer>([this] { closeIdle(); });
  closeTimer->Reset(std::chrono::duration_cast<net::Clock::duration>(IdleTimeout));
}

Error tcpTransporter::closeLocked() {
  if (!conn) return Error();
  Error e = conn->Close();
  conn.reset();
  return e;
}

Error tcpTransporter::Close() {
  MutexLock lk(mu);
  return closeLocked();
}

void tcpTransporter::closeIdle() {
  MutexLock lk(mu);
  if (IdleTimeout <= Duration::zero()) return;
  const auto idle = std::chrono::duration_cast<Duration>(net::Clock::now() - lastActivity);
  // A Send that started meanwhile has already reset the timer.
  if (idle < IdleTimeout) return;
  logf("modbus: closing connection due to idle timeout: {}", FormatDuration(idle));
  (void)closeLocked();
}

// --- handlers

std::unique_ptr<TCPClientHandler> NewTCPClientHandler(std::string address) {
  auto h = std::make_unique<TCPClientHandler>();
  h->Address = std::move(address);
  h->Timeout = tcpTimeout;
  h->IdleTimeout = tcpIdleTimeout;
  return h;
}

std::unique_ptr<TCPClientHandler> TCPHandlerFromConnection(std::shared_ptr<net::Conn> conn) {
  auto h = std::make_unique<TCPClientHandler>();
  h->Address = conn->RemoteAddr();
  h->Timeout = tcpTimeout;
  h->IdleTimeout = tcpIdleTimeout;
  MutexLock lk(h->mu);  // no other thread knows the handler yet; taken for the checker
  h->conn = std::move(conn);
  return h;
}

}  // namespace inverter::modbus
