// Where the stand-in dongle's input register values come from: a JSON file of fixed raw values
// ({"5001": 50, "5008": 412, ...}: register number -> raw 16-bit value) or the built-in "day"
// profile, a believable solar day that follows the local time of day. A register that neither
// gives reads 0. Register N lies at Modbus address N - 1.
//
// Thread-safety: const after construction; Read may run on many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"

namespace inverter::dongle_sim {

class Registers {
 public:
  // Errors name the file and the offending entry.
  static Result<Registers> FromFile(const std::string& path);
  static Registers DayProfile();

  // The raw values of `count` registers starting at Modbus address `address`, at time `now`.
  std::vector<std::uint16_t> Read(std::uint16_t address, std::uint16_t count,
                                  std::chrono::system_clock::time_point now) const;

 private:
  Registers() = default;
  bool profile_ = false;
  std::map<std::uint16_t, std::uint16_t> fixed_;  // register number -> raw value
};

// The day profile's register values at `now` (local time), by register number. Energy and
// running-time counters only ever grow; daily counters restart at local midnight.
std::map<std::uint16_t, std::uint16_t> DayProfileAt(std::chrono::system_clock::time_point now);

}  // namespace inverter::dongle_sim
