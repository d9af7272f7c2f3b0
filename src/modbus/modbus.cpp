#include "modbus/modbus.h"

#include <charconv>

#include <fmt/format.h>

namespace inverter::modbus {

std::string_view ExceptionCodeName(std::uint8_t code) {
  switch (code) {
    case ExceptionCodeIllegalFunction: return "illegal function";
    case ExceptionCodeIllegalDataAddress: return "illegal data address";
    case ExceptionCodeIllegalDataValue: return "illegal data value";
    case ExceptionCodeServerDeviceFailure: return "server device failure";
    case ExceptionCodeAcknowledge: return "acknowledge";
    case ExceptionCodeServerDeviceBusy: return "server device busy";
    case ExceptionCodeMemoryParityError: return "memory parity error";
    case ExceptionCodeGatewayPathUnavailable: return "gateway path unavailable";
    case ExceptionCodeGatewayTargetDeviceFailedToRespond:
      return "gateway target device failed to respond";
    default: return "unknown";
  }
}

std::string ModbusError::Text() const {
  return fmt::format("modbus: exception '{}' ({}), function '{}'", ExceptionCode,
                     ExceptionCodeName(ExceptionCode), FunctionCode);
}

Error ModbusError::ToError() const { return Error::New(Text()); }

namespace {

// Takes `lit` off the front of `s`.
bool Eat(std::string_view& s, std::string_view lit) {
  if (s.substr(0, lit.size()) != lit) return false;
  s.remove_prefix(lit.size());
  return true;
}

bool EatByte(std::string_view& s, std::uint8_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end == s.data()) return false;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return true;
}

// The error carries only its text, and the text holds both fields; a message counts only when
// it is exactly what Text() renders for the fields read back from it.
std::optional<ModbusError> Parse(std::string_view text) {
  ModbusError m;
  std::string_view s = text;
  if (!Eat(s, "modbus: exception '") || !EatByte(s, m.ExceptionCode)) return std::nullopt;
  auto fn = s.rfind("function '");
  if (fn == std::string_view::npos) return std::nullopt;
  s.remove_prefix(fn + 10);
  if (!EatByte(s, m.FunctionCode)) return std::nullopt;
  if (m.Text() != text) return std::nullopt;
  return m;
}

}  // namespace

std::optional<ModbusError> AsModbusError(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (auto m = Parse(e.message())) return m;
  }
  return std::nullopt;
}

}  // namespace inverter::modbus
