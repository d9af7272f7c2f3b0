// Modbus TCP: the packager that adds and checks the 7-byte MBAP header, the transporter that
// carries one ADU at a time over a stream connection, and the handler that joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "modbus/api.h"
#include "net/conn.h"

namespace inverter::modbus {

inline constexpr std::uint16_t tcpProtocolIdentifier = 0;
inline constexpr std::size_t tcpHeaderSize = 7;   // transaction id, protocol id, length, unit id
inline constexpr std::size_t tcpMaxLength = 260;  // the largest Modbus TCP ADU
inline constexpr Duration tcpTimeout = std::chrono::seconds(10);
inline constexpr Duration tcpIdleTimeout = std::chrono::seconds(60);

// The Modbus TCP ADU: transaction id (2), protocol id (2), length of what follows (2), unit id,
// function code, data; 16-bit fields big-endian.
//
// Thread-safety: Encode may run on several threads at once (the identifier counter is atomic,
// so each call takes a different value); Verify and Decode read only their arguments. Set
// SlaveId before sharing the packager.
class tcpPackager : public virtual Packager {
 public:
  // ADUs encoded so far; the low 16 bits of each increment go on the wire. Only Encode changes
  // it; it is visible so that a diagnostic or test can start the sequence elsewhere.
  std::atomic<std::uint32_t> transactionId{0};
  // The unit identifier written into every request.
  std::uint8_t SlaveId = 0;

  // Never fails. Sizes are not checked: only replies are bounded (by the transporter).
  Result<SharedBytes> Encode(const ProtocolDataUnit& pdu) override;
  // Fails with "modbus: length in response '%v' does not match pdu data length '%v'" unless
  // the length field agrees with the ADU's real length and a function code is present. An ADU
  // too short to hold the length field (under 6 bytes) fails with
  // "modbus: response ADU size '%v' is too short for its length field".
  Result<ProtocolDataUnit> Decode(const SharedBytes& adu) const override;
  // Compares the transaction, protocol and unit identifiers, in that order, and reports the
  // first that differs (response value first). ADUs shorter than the header fail with
  // "modbus: response ADU size '%v' is less than header size '7'" (or "request ADU ...").
  Error Verify(std::span<const std::uint8_t> aduRequest, std::span<const std::uint8_t> aduResponse) const override;
};

class Timer;
class TCPClientHandler;

// Carries one request ADU to the server and reads back exactly one response ADU, under one
// absolute deadline (Timeout from the start) for the write and both reads. It dials Address
// over TCP when it holds no connection, and closes the connection when no exchange has started
// for IdleTimeout. Errors of the connection and of the dial come back unchanged; a failed
// exchange never closes the connection, and nothing is retried.
//
// Thread-safety: Send, Connect and Close may be called from any number of threads; one mutex
// serialises them, so each reply is read by the thread that sent its request. Set the public
// fields before the first call and leave them alone while calls may run.
//
// The idle timer runs on a thread of its own made by the first Send; Close leaves it pending
// (when it fires it finds nothing to close), and destroying the transporter cancels it.
class tcpTransporter : public virtual Transporter {
 public:
  tcpTransporter();
  ~tcpTransporter() override;
  tcpTransporter(const tcpTransporter&) = delete;
  tcpTransporter& operator=(const tcpTransporter&) = delete;

  std::string Address;                       // "host:port", dialled when no connection is held
  Duration Timeout{0};                       // dial time-out and per-exchange deadline; <= 0: none
  Duration IdleTimeout{0};                   // idle span before the connection is closed; <= 0: never
  const inverter::Logger* Logger = nullptr;  // gets "modbus: sending ..." lines when set

  // Errors: the dial's, SetDeadline's, the write's and the reads' (time-out, end of stream,
  // unexpected end of stream) unchanged, or
  // "modbus: length in response header '0' must not be zero" and
  // "modbus: length in response header '%v' must not greater than '254'".
  // The returned ADU (7 to 260 bytes) is a view of a buffer of this exchange alone.
  Result<SharedBytes> Send(std::span<const std::uint8_t> aduRequest) override EXCLUDES(mu);
  // Dials Address unless a connection is held.
  Error Connect() EXCLUDES(mu);
  // Closes and forgets the connection; success when none is held.
  Error Close() EXCLUDES(mu);

 private:
  friend std::unique_ptr<TCPClientHandler> TCPHandlerFromConnection(std::shared_ptr<net::Conn> conn);

  Error connectLocked() REQUIRES(mu);
  void startCloseTimer() REQUIRES(mu);
  Error flush(std::span<std::uint8_t> b) REQUIRES(mu);  // drops what has arrived, without waiting
  Error closeLocked() REQUIRES(mu);
  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    if (Logger != nullptr) Logger->Printf(format, std::forward<Args>(args)...);
  }

  // Runs on the timer's thread.
  void closeIdle() EXCLUDES(mu);

  Mutex mu;
  std::shared_ptr<net::Conn> conn GUARDED_BY(mu);
  std::unique_ptr<Timer> closeTimer GUARDED_BY(mu);      // made by the first Send
  net::Clock::time_point lastActivity GUARDED_BY(mu){};  // start of the last exchange
};

// A tcpPackager joined with a tcpTransporter: the ClientHandler for Modbus TCP. The owner sets
// the fields of both parts directly (SlaveId; Address, Timeout, IdleTimeout, Logger).
// Thread-safety as its parts.
class TCPClientHandler final : public ClientHandler, public tcpPackager, public tcpTransporter {};

// A handler that dials `address` ("host:port") at its first Send or Connect, with Timeout
// tcpTimeout and IdleTimeout tcpIdleTimeout.
std::unique_ptr<TCPClientHandler> NewTCPClientHandler(std::string address);

// A handler over an open connection (for instance the dongle's encrypted one): Address is the
// connection's remote address, Timeout tcpTimeout, IdleTimeout tcpIdleTimeout, SlaveId 0. No
// I/O and no deadline is set here. After a Close or an idle close the handler dials Address
// over plain TCP.
std::unique_ptr<TCPClientHandler> TCPHandlerFromConnection(std::shared_ptr<net::Conn> conn);

}  // namespace inverter::modbus
