// The Modbus client library's interfaces. A request goes through three concerns: the Packager
// wraps a PDU into an ADU for the wire and checks and unwraps the reply, the Transporter moves
// one request ADU to the server and brings back one response ADU, and the Client builds the
// PDUs of the Modbus operations and interprets their replies. A client calls, for every
// request: Encode, Send, Verify, Decode.
//
// Every byte sequence passed to or from Packager and Transporter is a whole ADU. Errors are
// values; the library starts each of its own messages with "modbus: " and passes the errors of
// the connection up unchanged.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "modbus/shared_bytes.h"

namespace inverter::modbus {

// One Modbus PDU. In a decoded reply, Data is a view of the response ADU (no copy) and keeps
// its buffer alive; FunctionCode differs from the request's when the server reports an
// exception.
struct ProtocolDataUnit {
  std::uint8_t FunctionCode = 0;
  SharedBytes Data;  // everything after the function code; possibly empty
};

class Packager {
 public:
  virtual ~Packager() = default;
  // The request ADU for `pdu`.
  virtual Result<SharedBytes> Encode(const ProtocolDataUnit& pdu) = 0;
  // The PDU carried by a response ADU; its Data shares `adu`'s buffer.
  virtual Result<ProtocolDataUnit> Decode(const SharedBytes& adu) const = 0;
  // Whether the response ADU answers the request ADU as sent.
  virtual Error Verify(std::span<const std::uint8_t> aduRequest, std::span<const std::uint8_t> aduResponse) const = 0;
};

class Transporter {
 public:
  virtual ~Transporter() = default;
  // Sends one request ADU and returns the one response ADU read back.
  virtual Result<SharedBytes> Send(std::span<const std::uint8_t> aduRequest) = 0;
};

// A packager and a transporter in one object, from which a client is made. The bases are
// virtual so that a handler built from a packager and a transporter that each derive from
// their interface holds exactly one of each (a cast to Packager& or Transporter& names one
// object).
class ClientHandler : public virtual Packager, public virtual Transporter {};

// The Modbus operations, in order of function code. Addresses are 0-based Modbus data
// addresses. Every result is a view of the reply buffer of its own exchange, valid for as long
// as it is held. Argument errors are returned before anything is sent; a server exception is
// an error that AsModbusError (modbus.h) recognises.
//
// Thread-safety: as safe as the handler the client was made from; with a TCPClientHandler
// several threads may share one client (the transporter serialises the exchanges).
class Client {
 public:
  virtual ~Client() = default;

  // Bit access: quantity 1 to 2000; the result holds the packed bits.
  virtual Result<SharedBytes> ReadCoils(std::uint16_t address, std::uint16_t quantity) = 0;
  virtual Result<SharedBytes> ReadDiscreteInputs(std::uint16_t address, std::uint16_t quantity) = 0;
  // Register reads: quantity 1 to 125; the result holds 2 big-endian bytes per register, as
  // many as the server sent (not checked against quantity).
  virtual Result<SharedBytes> ReadHoldingRegisters(std::uint16_t address, std::uint16_t quantity) = 0;
  virtual Result<SharedBytes> ReadInputRegisters(std::uint16_t address, std::uint16_t quantity) = 0;
  // value 0xFF00 (on) or 0x0000 (off); the result is the echoed value.
  virtual Result<SharedBytes> WriteSingleCoil(std::uint16_t address, std::uint16_t value) = 0;
  virtual Result<SharedBytes> WriteSingleRegister(std::uint16_t address, std::uint16_t value) = 0;
  // `value` is sent as given (packed as the Modbus standard lays coils and registers out);
  // quantity 1 to 1968 coils or 1 to 123 registers; the result is the echoed quantity.
  virtual Result<SharedBytes> WriteMultipleCoils(std::uint16_t address, std::uint16_t quantity,
                                                 std::span<const std::uint8_t> value) = 0;
  virtual Result<SharedBytes> WriteMultipleRegisters(std::uint16_t address, std::uint16_t quantity,
                                                     std::span<const std::uint8_t> value) = 0;
  // The result is the echoed AND and OR masks.
  virtual Result<SharedBytes> MaskWriteRegister(std::uint16_t address, std::uint16_t andMask, std::uint16_t orMask) = 0;
  // readQuantity 1 to 125, writeQuantity 1 to 121; the result is the registers read.
  virtual Result<SharedBytes> ReadWriteMultipleRegisters(std::uint16_t readAddress, std::uint16_t readQuantity,
                                                         std::uint16_t writeAddress, std::uint16_t writeQuantity,
                                                         std::span<const std::uint8_t> value) = 0;
  // The result is the FIFO's values (at most 31 registers).
  virtual Result<SharedBytes> ReadFIFOQueue(std::uint16_t address) = 0;
};

}  // namespace inverter::modbus
