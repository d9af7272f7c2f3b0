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

  Result<Bytes> ReadCoils(std::uint16_t address, std::uint16_t quantity) override;
  Result<Bytes> ReadDiscreteInputs(std::uint16_t address, std::uint16_t quantity) override;
  Result<Bytes> ReadHoldingRegisters(std::uint16_t address, std::uint16_t quantity) override;
  Result<Bytes> ReadInputRegisters(std::uint16_t address, std::uint16_t quantity) override;
  Result<Bytes> WriteSingleCoil(std::uint16_t address, std::uint16_t value) override;
  Result<Bytes> WriteSingleRegister(std::uint16_t address, std::uint16_t value) override;
  Result<Bytes> WriteMultipleCoils(std::uint16_t address, std::uint16_t quantity,
                                   std::span<const std::uint8_t> value) override;
  Result<Bytes> WriteMultipleRegisters(std::uint16_t address, std::uint16_t quantity,
                                       std::span<const std::uint8_t> value) override;
  Result<Bytes> MaskWriteRegister(std::uint16_t address, std::uint16_t andMask,
                                  std::uint16_t orMask) override;
  Result<Bytes> ReadWriteMultipleRegisters(std::uint16_t readAddress, std::uint16_t readQuantity,
                                           std::uint16_t writeAddress, std::uint16_t writeQuantity,
                                           std::span<const std::uint8_t> value) override;
  Result<Bytes> ReadFIFOQueue(std::uint16_t address) override;

 private:
  // Encode, Send, Verify, Decode; then a reply with another function code becomes a
  // ModbusError and a reply without data the empty error.
  Result<ProtocolDataUnit> send(const ProtocolDataUnit& request);
  Result<Bytes> readCounted(std::uint8_t functionCode, std::uint16_t address,
                            std::uint16_t quantity, std::uint16_t maxQuantity);
  Result<Bytes> writeSingle(std::uint8_t functionCode, std::uint16_t address, std::uint16_t value);
  Result<Bytes> writeMultiple(std::uint8_t functionCode, std::uint16_t address,
                              std::uint16_t quantity, std::uint16_t maxQuantity,
                              std::span<const std::uint8_t> value);

  Packager& packager;
  Transporter& transporter;
};

// A client that uses `handler` as both packager and transporter; `handler` must outlive it.
std::unique_ptr<Client> NewClient(ClientHandler& handler);

// Each value big-endian, in order.
Bytes dataBlock(std::initializer_list<std::uint16_t> values);
// dataBlock(values), then the length of `suffix` truncated to 8 bits, then `suffix`.
Bytes dataBlockSuffix(std::span<const std::uint8_t> suffix,
                      std::initializer_list<std::uint16_t> values);
// The ModbusError for a reply whose function code is not the request's.
Error responseError(const ProtocolDataUnit& response);

}  // namespace inverter::modbus
