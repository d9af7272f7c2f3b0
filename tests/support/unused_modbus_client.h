// UnusedModbusClient: a Modbus client whose every operation answers "not used", for tests,
// benchmarks and fuzz targets that need one or two operations of the interface. Override those
// (normally ReadInputRegisters); override Unused to make any other call fail louder.
//
// Header-only and free of any test framework, so benchmarks and fuzz targets take it too.
// Thread-safety: as the overrides; the defaults share nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "modbus/api.h"

namespace inverter::testsupport {

class UnusedModbusClient : public modbus::Client {
 public:
  using Reply = Result<modbus::SharedBytes>;

  Reply ReadCoils(std::uint16_t, std::uint16_t) override { return Unused("ReadCoils"); }
  Reply ReadDiscreteInputs(std::uint16_t, std::uint16_t) override { return Unused("ReadDiscreteInputs"); }
  Reply ReadHoldingRegisters(std::uint16_t, std::uint16_t) override { return Unused("ReadHoldingRegisters"); }
  Reply ReadInputRegisters(std::uint16_t, std::uint16_t) override { return Unused("ReadInputRegisters"); }
  Reply WriteSingleCoil(std::uint16_t, std::uint16_t) override { return Unused("WriteSingleCoil"); }
  Reply WriteSingleRegister(std::uint16_t, std::uint16_t) override { return Unused("WriteSingleRegister"); }
  Reply WriteMultipleCoils(std::uint16_t, std::uint16_t, std::span<const std::uint8_t>) override {
    return Unused("WriteMultipleCoils");
  }
  Reply WriteMultipleRegisters(std::uint16_t, std::uint16_t, std::span<const std::uint8_t>) override {
    return Unused("WriteMultipleRegisters");
  }
  Reply MaskWriteRegister(std::uint16_t, std::uint16_t, std::uint16_t) override { return Unused("MaskWriteRegister"); }
  Reply ReadWriteMultipleRegisters(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t,
                                   std::span<const std::uint8_t>) override {
    return Unused("ReadWriteMultipleRegisters");
  }
  Reply ReadFIFOQueue(std::uint16_t) override { return Unused("ReadFIFOQueue"); }

 protected:
  // What every operation that is not overridden answers; `operation` is its name.
  virtual Error Unused(std::string_view /*operation*/) { return Errorf("not used"); }
};

}  // namespace inverter::testsupport
