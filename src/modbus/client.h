// The Modbus client: the eleven operations over a packager and a transporter.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "modbus/api.h"

namespace inverter::modbus {

// The record behind Client. It refers to its packager and transporter and owns neither: they
// (normally one ClientHandler) must outlive the client, and whoever made them opens and closes
// the connection. It has no state of its own and takes no lock.
class client final : public Client {
 public:
  client(Packager& p, Transporter& t) : packager(p), transporter(t) {}

  Result<SharedBytes> ReadCoils(std::uint16_t address, std::uint16_t quantity) override;
  Result<SharedBytes> ReadDiscreteInputs(std::uint16_t address, std::uint16_t quantity) override;
  Result<SharedBytes> ReadHoldingRegisters(std::uint16_t address, std::uint16_t quantity) override;
  Result<SharedBytes> ReadInputRegisters(std::uint16_t address, std::uint16_t quantity) override;
  Result<SharedBytes> WriteSingleCoil(std::uint16_t address, std::uint16_t value) override;
  Result<SharedBytes> WriteSingleRegister(std::uint16_t address, std::uint16_t value) override;
  Result<SharedBytes> WriteMultipleCoils(std::uint16_t address, std::uint16_t quantity,
                                         std::span<const std::uint8_t> value) override;
  Result<SharedBytes> WriteMultipleRegisters(std::uint16_t address, std::uint16_t quantity,
                                             std::span<const std::uint8_t> value) override;
  Result<SharedBytes> MaskWriteRegister(std::uint16_t address, std::uint16_t andMask, std::uint16_t orMask) override;
  Result<SharedBytes> ReadWriteMultipleRegisters(std::uint16_t readAddress, std::uint16_t readQuantity,
                                                 std::uint16_t writeAddress, std::uint16_t writeQuantity,
                                                 std::span<const std::uint8_t> value) override;
  Result<SharedBytes> ReadFIFOQueue(std::uint16_t address) override;

 private:
  // Encode, Send, Verify, Decode; then a reply with another function code becomes a
  // ModbusError and a reply without data the empty error.
  Result<ProtocolDataUnit> send(const ProtocolDataUnit& request);
  Result<SharedBytes> readCounted(std::uint8_t functionCode, std::uint16_t address, std::uint16_t quantity,
                                  std::uint16_t maxQuantity);
  Result<SharedBytes> writeSingle(std::uint8_t functionCode, std::uint16_t address, std::uint16_t value);
  Result<SharedBytes> writeMultiple(std::uint8_t functionCode, std::uint16_t address, std::uint16_t quantity,
                                    std::uint16_t maxQuantity, std::span<const std::uint8_t> value);

  Packager& packager;
  Transporter& transporter;
};

// A client that uses `handler` as both packager and transporter; `handler` must outlive it.
std::unique_ptr<Client> NewClient(ClientHandler& handler);

// Each value big-endian, in order.
SharedBytes dataBlock(std::initializer_list<std::uint16_t> values);
// dataBlock(values), then the length of `suffix` truncated to 8 bits, then `suffix`.
SharedBytes dataBlockSuffix(std::span<const std::uint8_t> suffix, std::initializer_list<std::uint16_t> values);
// The ModbusError for a reply whose function code is not the request's.
Error responseError(const ProtocolDataUnit& response);

}  // namespace inverter::modbus
