// The inverter's input registers that the exporter publishes: a compiled-in table of 35 entries,
// each with its metric name, decoder, scale factor and unit, and the seven decoders that turn a
// register's raw bytes into a number and recognise the raw values that signal a misread.
//
// Register numbers count from 1: register N lies at Modbus address N - 1. A 32-bit entry also
// takes register N + 1; its first register is the low word, each word big-endian.
// Everything here is immutable after static initialisation and safe to read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "base/result.h"

namespace inverter::exporter {

using RegisterBytes = std::span<const std::uint8_t>;
// A decoder reads the first 2 or 4 bytes of what it is given; fewer is an error.
using Decoder = Result<double> (*)(RegisterBytes);

// The one error value that marks a misread as skippable: the scrape keeps the register's
// previous value instead of failing. Recognised by identity (Error::Is), never by text.
extern const Error errSkippableRead;

Result<double> u16opt(RegisterBytes b);
Result<double> u16req(RegisterBytes b);
Result<double> s16opt(RegisterBytes b);
Result<double> u32req(RegisterBytes b);
Result<double> s32opt(RegisterBytes b);
Result<double> s32req(RegisterBytes b);
Result<double> frequency2(RegisterBytes b);

// One published register.
struct Register {
  std::string name;  // the gauge is sungrow_inverter_<name>
  Decoder conv;
  double mult;
  std::string unit;  // only in the gauge's help text

  // The decoded value times mult (one double multiplication, nothing else), or the decoder's
  // error unchanged. `b` runs from the register's offset to the end of the read's data.
  Result<double> read(RegisterBytes b) const;
};

// Register number -> entry.
extern const std::map<std::uint16_t, Register> sungrowInputRegs;

// The gauge help text: "addr: 5008, unit: °C".
std::string registerHelp(std::uint16_t number, const Register& reg);

}  // namespace inverter::exporter
