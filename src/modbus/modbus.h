// Modbus function codes, exception codes and the error a server exception becomes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace inverter::modbus {

inline constexpr std::uint8_t FuncCodeReadCoils = 1;
inline constexpr std::uint8_t FuncCodeReadDiscreteInputs = 2;
inline constexpr std::uint8_t FuncCodeReadHoldingRegisters = 3;
inline constexpr std::uint8_t FuncCodeReadInputRegisters = 4;
inline constexpr std::uint8_t FuncCodeWriteSingleCoil = 5;
inline constexpr std::uint8_t FuncCodeWriteSingleRegister = 6;
inline constexpr std::uint8_t FuncCodeWriteMultipleCoils = 15;
inline constexpr std::uint8_t FuncCodeWriteMultipleRegisters = 16;
inline constexpr std::uint8_t FuncCodeMaskWriteRegister = 22;
inline constexpr std::uint8_t FuncCodeReadWriteMultipleRegisters = 23;
inline constexpr std::uint8_t FuncCodeReadFIFOQueue = 24;

inline constexpr std::uint8_t ExceptionCodeIllegalFunction = 1;
inline constexpr std::uint8_t ExceptionCodeIllegalDataAddress = 2;
inline constexpr std::uint8_t ExceptionCodeIllegalDataValue = 3;
inline constexpr std::uint8_t ExceptionCodeServerDeviceFailure = 4;
inline constexpr std::uint8_t ExceptionCodeAcknowledge = 5;
inline constexpr std::uint8_t ExceptionCodeServerDeviceBusy = 6;
inline constexpr std::uint8_t ExceptionCodeMemoryParityError = 8;
inline constexpr std::uint8_t ExceptionCodeGatewayPathUnavailable = 10;
inline constexpr std::uint8_t ExceptionCodeGatewayTargetDeviceFailedToRespond = 11;

// The name printed for an exception code: "illegal data address" for 2, "unknown" for a code
// the Modbus standard does not define.
std::string_view ExceptionCodeName(std::uint8_t code);

// A reply whose function code is not the request's: normally a server exception (the request's
// code with the high bit set, and the exception code as the first data byte).
struct ModbusError {
  std::uint8_t FunctionCode = 0;   // the reply's function code, e.g. 132 for an exception to 4
  std::uint8_t ExceptionCode = 0;  // the reply's first data byte, 0 when it had none

  // "modbus: exception '2' (illegal data address), function '132'"
  std::string Text() const;
  // The error value carrying Text() and, as its detail, both fields (in kModbusErrorDomain);
  // AsModbusError gives the fields back.
  Error ToError() const;
};

// The domain of a ModbusError's detail: the code is FunctionCode << 8 | ExceptionCode.
inline constexpr ErrorDomain kModbusErrorDomain{"modbus"};

// The ModbusError that `err`, or an error it wraps with "%w", was made from (found by its
// detail, never by its text); none for any other error. Text only embedded with "%v" is not
// recognised.
std::optional<ModbusError> AsModbusError(const Error& err);

}  // namespace inverter::modbus
