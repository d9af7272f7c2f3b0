/*
 * Gives exception codes their printed names and carries a ModbusError through the general Error
 * type and back. ToError packs both codes into the error's detail, and AsModbusError unpacks them,
 * so the two must agree on the layout.
 */
#include "modbus/modbus.h"

#include <fmt/format.h>

namespace inverter::modbus {

std::string_view ExceptionCodeName(std::uint8_t code) {
  switch (code) {
    case ExceptionCodeIllegalFunction:
      return "illegal function";
    case ExceptionCodeIllegalDataAddress:
      return "illegal data address";
    case ExceptionCodeIllegalDataValue:
      return "illegal data value";
    case ExceptionCodeServerDeviceFailure:
      return "server device failure";
    case ExceptionCodeAcknowledge:
      return "acknowledge";
    case ExceptionCodeServerDeviceBusy:
      return "server device busy";
    case ExceptionCodeMemoryParityError:
      return "memory parity error";
    case ExceptionCodeGatewayPathUnavailable:
      return "gateway path unavailable";
    case ExceptionCodeGatewayTargetDeviceFailedToRespond:
      return "gateway target device failed to respond";
    default:
      return "unknown";
  }
}

std::string ModbusError::Text() const {
  return fmt::format("modbus: exception '{}' ({}), function '{}'", ExceptionCode, ExceptionCodeName(ExceptionCode),
                     FunctionCode);
}

Error ModbusError::ToError() const {
  // Function code 132 with exception code 2 packs to 132 * 256 + 2 = 33794.
  return Error::New(Text(), ErrorDetail{&kModbusErrorDomain, FunctionCode << 8 | ExceptionCode});
}

std::optional<ModbusError> AsModbusError(const Error& err) {
  // Walks from the outermost error inwards, so the first match wins.
  for (Error e = err; e; e = e.cause()) {
    const ErrorDetail d = e.detail();
    // Domains are compared by address; an inline constant has one address throughout the program.
    if (d.domain != &kModbusErrorDomain) continue;
    return ModbusError{static_cast<std::uint8_t>(d.code >> 8), static_cast<std::uint8_t>(d.code & 0xff)};
  }
  return std::nullopt;
}

}  // namespace inverter::modbus
