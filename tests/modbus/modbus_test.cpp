/*
 * Checks how a Modbus exception turns into text and into a general Error, and how it is recovered
 * from one. Recovery works from the detail an Error carries, or fails: text that merely looks like
 * an exception is checked too and must not be mistaken for one.
 */
#include "modbus/modbus.h"

#include <gtest/gtest.h>

namespace inverter::modbus {
namespace {

TEST(ModbusErrorTest, TextNamesTheException) {
  struct Case {
    std::uint8_t code;
    std::string name;
  };
  // 7, 9 and 12 are gaps between or after the named codes; they and the ends 0 and 255 must give
  // "unknown".
  const Case cases[] = {
      {0, "unknown"},
      {ExceptionCodeIllegalFunction, "illegal function"},
      {ExceptionCodeIllegalDataAddress, "illegal data address"},
      {ExceptionCodeIllegalDataValue, "illegal data value"},
      {ExceptionCodeServerDeviceFailure, "server device failure"},
      {ExceptionCodeAcknowledge, "acknowledge"},
      {ExceptionCodeServerDeviceBusy, "server device busy"},
      {7, "unknown"},
      {ExceptionCodeMemoryParityError, "memory parity error"},
      {9, "unknown"},
      {ExceptionCodeGatewayPathUnavailable, "gateway path unavailable"},
      {ExceptionCodeGatewayTargetDeviceFailedToRespond, "gateway target device failed to respond"},
      {12, "unknown"},
      {255, "unknown"},
  };
  for (const Case& c : cases) {
    // Converted to int because a std::uint8_t would be streamed as a character.
    SCOPED_TRACE(int{c.code});
    ModbusError m{0x83, c.code};
    EXPECT_EQ(m.Text(), fmt::format("modbus: exception '{}' ({}), function '131'", c.code, c.name));
    EXPECT_EQ(m.ToError().message(), m.Text());
  }
}

TEST(ModbusErrorTest, RecoveredThroughWrapsButNotFromEmbeddedText) {
  const ModbusError m{0x84, 2};
  const Error e = m.ToError();
  auto direct = AsModbusError(e);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->FunctionCode, 0x84);
  EXPECT_EQ(direct->ExceptionCode, 2);

  // WrapPrefix keeps the exception recoverable, while formatting the same error into a new text
  // with Errorf does not.
  auto wrapped = AsModbusError(WrapPrefix("read input registers 5001-5100", e));
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->Text(), m.Text());

  EXPECT_FALSE(AsModbusError(Errorf("read input registers 5001-5100: {}", e)).has_value());
  EXPECT_FALSE(AsModbusError(Error::New("modbus: response data is empty")).has_value());
  // Exception 2 is called "illegal data address", so this text has the right shape but a name that
  // does not fit its number.
  const Error wrong_name = Error::New("modbus: exception '2' (unknown), function '132'");
  EXPECT_FALSE(AsModbusError(wrong_name).has_value());
  EXPECT_FALSE(AsModbusError(Error()).has_value());

  // Recognised by its detail alone, whatever the text says.
  auto by_detail = AsModbusError(Error::New("anything", ErrorDetail{&kModbusErrorDomain, 0x8b0b}));
  // The detail holds both codes, function code in the high byte and exception code in the low one.
  ASSERT_TRUE(by_detail.has_value());
  EXPECT_EQ(by_detail->FunctionCode, 0x8b);
  EXPECT_EQ(by_detail->ExceptionCode, 0x0b);
}

}  // namespace
}  // namespace inverter::modbus
