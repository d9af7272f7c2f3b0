/*
 * Turns each Modbus operation into one request PDU, sends it through the packager and transporter,
 * and checks the reply before handing out a view of its bytes. Operations check quantity or coil
 * state first, so those errors cost no exchange. Three private helpers cover the reads with a
 * leading byte count and the writes whose address and second field are echoed; the remaining
 * operations check their own reply layouts. All of them go through send, whose promise of
 * non-empty reply data lets callers read the first byte without a check of their own.
 */
#include "modbus/client.h"

#include <cstring>

#include "modbus/modbus.h"

namespace inverter::modbus {

namespace {

Error RangeError(std::uint16_t quantity, std::uint16_t max) {
  return Errorf("modbus: quantity '{}' must be between '{}' and '{}',", quantity, 1, max);
}

Error SizeError(std::size_t size, std::size_t expected) {
  return Errorf("modbus: response data size '{}' does not match expected '{}'", size, expected);
}

// `size` excludes the count field itself: callers subtract its one or two bytes before comparing
// and reporting.
Error CountError(std::size_t size, unsigned count) {
  return Errorf("modbus: response data size '{}' does not match count '{}'", size, count);
}

// Checks an echoed 16-bit field at `offset` of the reply data.
Error Echo(const SharedBytes& data, std::size_t offset, const char* what, std::uint16_t sent) {
  // Uint16At only asserts its bounds, so callers must check the reply's total size before using
  // this helper.
  std::uint16_t got = data.Uint16At(offset);
  if (got == sent) return Error();
  return Errorf("modbus: response {} '{}' does not match request '{}'", what, got, sent);
}

}  // namespace

// For example, {0x006B, 3} becomes the four bytes 00 6B 00 03.
SharedBytes dataBlock(std::initializer_list<std::uint16_t> values) {
  std::span<std::uint8_t> out;
  SharedBytes b = SharedBytes::Allocate(values.size() * 2, out);
  std::size_t i = 0;
  for (std::uint16_t v : values) {
    out[i++] = static_cast<std::uint8_t>(v >> 8);
    out[i++] = static_cast<std::uint8_t>(v);
  }
  return b;
}

// A four-byte suffix with the values {1, 2} gives nine bytes: 00 01 00 02, the length 04, then the
// suffix.
SharedBytes dataBlockSuffix(std::span<const std::uint8_t> suffix, std::initializer_list<std::uint16_t> values) {
  const std::size_t head = values.size() * 2;
  std::span<std::uint8_t> out;
  SharedBytes b = SharedBytes::Allocate(head + 1 + suffix.size(), out);
  std::size_t i = 0;
  for (std::uint16_t v : values) {
    out[i++] = static_cast<std::uint8_t>(v >> 8);
    out[i++] = static_cast<std::uint8_t>(v);
  }
  out[i++] = static_cast<std::uint8_t>(suffix.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!suffix.empty()) std::memcpy(out.data() + i, suffix.data(), suffix.size());
  return b;
}

// A reply without data gives exception code 0, which ExceptionCodeName prints as "unknown".
Error responseError(const ProtocolDataUnit& response) {
  ModbusError m;
  m.FunctionCode = response.FunctionCode;
  m.ExceptionCode = response.Data.empty() ? 0 : response.Data[0];
  return m.ToError();
}

// The one handler is passed twice, binding to its Packager base and then to its Transporter base.
std::unique_ptr<Client> NewClient(ClientHandler& handler) { return std::make_unique<client>(handler, handler); }

// Runs one exchange and stops at the first failing step, returning that step's error unchanged. On
// success the function code matches the request and Data has at least one byte.
Result<ProtocolDataUnit> client::send(const ProtocolDataUnit& request) {
  Result<SharedBytes> aduRequest = packager.Encode(request);
  if (!aduRequest.ok()) return aduRequest.error();
  Result<SharedBytes> aduResponse = transporter.Send(*aduRequest);
  if (!aduResponse.ok()) return aduResponse.error();
  // Verify needs the request ADU exactly as sent, so the encoded bytes are kept until the response
  // has been compared with them.
  if (Error e = packager.Verify(*aduRequest, *aduResponse)) return e;
  Result<ProtocolDataUnit> response = packager.Decode(*aduResponse);
  if (!response.ok()) return response.error();
  // Any other byte, with or without the exception bit, is reported as an exception.
  if (response->FunctionCode != request.FunctionCode) return responseError(*response);
  // Tested after the function code, so that an exception reply without data is still reported as
  // an exception.
  if (response->Data.empty()) return Errorf("modbus: response data is empty");
  return response;
}

// Shared by the four plain reads, whose replies are one count byte followed by that many bytes.
// The count is compared with the bytes received, not with `quantity`.
Result<SharedBytes> client::readCounted(std::uint8_t functionCode, std::uint16_t address, std::uint16_t quantity,
                                        std::uint16_t maxQuantity) {
  if (quantity < 1 || quantity > maxQuantity) return RangeError(quantity, maxQuantity);
  Result<ProtocolDataUnit> response = send({functionCode, dataBlock({address, quantity})});
  if (!response.ok()) return response.error();
  const SharedBytes& data = response->Data;
  const unsigned count = data[0];
  // Cannot wrap below zero, since send rejects empty data. Three registers arrive as seven bytes:
  // count 6, then the six returned.
  if (data.size() - 1 != count) return CountError(data.size() - 1, count);
  return data.Sub(1);
}

Result<SharedBytes> client::ReadCoils(std::uint16_t address, std::uint16_t quantity) {
  // 2000 bits pack into 250 bytes, which still fits the reply's one-byte count.
  return readCounted(FuncCodeReadCoils, address, quantity, 2000);
}

Result<SharedBytes> client::ReadDiscreteInputs(std::uint16_t address, std::uint16_t quantity) {
  return readCounted(FuncCodeReadDiscreteInputs, address, quantity, 2000);
}

Result<SharedBytes> client::ReadHoldingRegisters(std::uint16_t address, std::uint16_t quantity) {
  return readCounted(FuncCodeReadHoldingRegisters, address, quantity, 125);
}

Result<SharedBytes> client::ReadInputRegisters(std::uint16_t address, std::uint16_t quantity) {
  return readCounted(FuncCodeReadInputRegisters, address, quantity, 125);
}

// The reply must repeat address and value, two bytes each. The size is checked first because Echo
// reads at offsets 0 and 2.
Result<SharedBytes> client::writeSingle(std::uint8_t functionCode, std::uint16_t address, std::uint16_t value) {
  Result<ProtocolDataUnit> response = send({functionCode, dataBlock({address, value})});
  if (!response.ok()) return response.error();
  const SharedBytes& data = response->Data;
  if (data.size() != 4) return SizeError(data.size(), 4);
  if (Error e = Echo(data, 0, "address", address)) return e;
  if (Error e = Echo(data, 2, "value", value)) return e;
  return data.Sub(2);
}

Result<SharedBytes> client::WriteSingleCoil(std::uint16_t address, std::uint16_t value) {
  if (value != 0xFF00 && value != 0x0000) {
    return Errorf("modbus: state '{}' must be either 0xFF00 (ON) or 0x0000 (OFF)", value);
  }
  return writeSingle(FuncCodeWriteSingleCoil, address, value);
}

Result<SharedBytes> client::WriteSingleRegister(std::uint16_t address, std::uint16_t value) {
  return writeSingle(FuncCodeWriteSingleRegister, address, value);
}

// The request carries address, quantity, the byte length of `value` and then `value`; the reply
// echoes just address and quantity, hence four bytes.
Result<SharedBytes> client::writeMultiple(std::uint8_t functionCode, std::uint16_t address, std::uint16_t quantity,
                                          std::uint16_t maxQuantity, std::span<const std::uint8_t> value) {
  if (quantity < 1 || quantity > maxQuantity) return RangeError(quantity, maxQuantity);
  Result<ProtocolDataUnit> response = send({functionCode, dataBlockSuffix(value, {address, quantity})});
  if (!response.ok()) return response.error();
  const SharedBytes& data = response->Data;
  if (data.size() != 4) return SizeError(data.size(), 4);
  if (Error e = Echo(data, 0, "address", address)) return e;
  if (Error e = Echo(data, 2, "quantity", quantity)) return e;
  return data.Sub(2);
}

Result<SharedBytes> client::WriteMultipleCoils(std::uint16_t address, std::uint16_t quantity,
                                               std::span<const std::uint8_t> value) {
  // 1968 coils pack into 246 bytes, the same as 123 registers, so a full-size value fits the
  // one-byte length.
  return writeMultiple(FuncCodeWriteMultipleCoils, address, quantity, 1968, value);
}

Result<SharedBytes> client::WriteMultipleRegisters(std::uint16_t address, std::uint16_t quantity,
                                                   std::span<const std::uint8_t> value) {
  return writeMultiple(FuncCodeWriteMultipleRegisters, address, quantity, 123, value);
}

Result<SharedBytes> client::MaskWriteRegister(std::uint16_t address, std::uint16_t andMask, std::uint16_t orMask) {
  Result<ProtocolDataUnit> response = send({FuncCodeMaskWriteRegister, dataBlock({address, andMask, orMask})});
  if (!response.ok()) return response.error();
  const SharedBytes& data = response->Data;
  // Three echoed 16-bit fields; the address is dropped from the result, leaving the two masks.
  if (data.size() != 6) return SizeError(data.size(), 6);
  if (Error e = Echo(data, 0, "address", address)) return e;
  if (Error e = Echo(data, 2, "AND-mask", andMask)) return e;
  if (Error e = Echo(data, 4, "OR-mask", orMask)) return e;
  return data.Sub(2);
}

Result<SharedBytes> client::ReadWriteMultipleRegisters(std::uint16_t readAddress, std::uint16_t readQuantity,
                                                       std::uint16_t writeAddress, std::uint16_t writeQuantity,
                                                       std::span<const std::uint8_t> value) {
  if (readQuantity < 1 || readQuantity > 125) {
    return Errorf("modbus: quantity to read '{}' must be between '{}' and '{}',", readQuantity, 1, 125);
  }
  if (writeQuantity < 1 || writeQuantity > 121) {
    return Errorf("modbus: quantity to write '{}' must be between '{}' and '{}',", writeQuantity, 1, 121);
  }
  // The read pair precedes the write pair in the request, and the length byte and `value` follow
  // them. The reply has the layout that readCounted expects.
  Result<ProtocolDataUnit> response =
      send({FuncCodeReadWriteMultipleRegisters,
            dataBlockSuffix(value, {readAddress, readQuantity, writeAddress, writeQuantity})});
  if (!response.ok()) return response.error();
  const SharedBytes& data = response->Data;
  const unsigned count = data[0];
  if (data.size() - 1 != count) return CountError(data.size() - 1, count);
  return data.Sub(1);
}

Result<SharedBytes> client::ReadFIFOQueue(std::uint16_t address) {
  Result<ProtocolDataUnit> response = send({FuncCodeReadFIFOQueue, dataBlock({address})});
  if (!response.ok()) return response.error();
  const SharedBytes& data = response->Data;
  // Both 16-bit counts must be present before they are read below.
  if (data.size() < 4) {
    return Errorf("modbus: response data size '{}' is less than expected '{}'", data.size(), 4);
  }
  const unsigned count = data.Uint16At(0);
  // The byte count covers the FIFO count as well as the values. Two queued registers give eight
  // bytes: byte count 6, FIFO count 2, then the four bytes returned.
  if (data.size() - 2 != count) return CountError(data.size() - 2, count);
  const unsigned fifo = data.Uint16At(2);
  if (fifo > 31) return Errorf("modbus: fifo count '{}' is greater than expected '{}'", fifo, 31);
  return data.Sub(4);
}

}  // namespace inverter::modbus
