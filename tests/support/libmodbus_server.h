// A real Modbus TCP server for tests: libmodbus's server, run on its own thread on a free
// loopback port, answering from data tables that the test fills and inspects. It serves any
// number of connections at once, one request at a time, and answers every unit identifier.
//
// Thread-safety: With, Addr and Connections may be called from any thread; With holds the
// same lock that the server holds while it answers a request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"

namespace inverter::testsupport {

class LibmodbusServer {
 public:
  struct Sizes {
    int coils = 512;
    int discrete_inputs = 512;
    int holding_registers = 512;
    int input_registers = 512;
  };
  // The server's tables: one byte (0 or 1) per bit, one value per register.
  struct Tables {
    std::span<std::uint8_t> coils;
    std::span<std::uint8_t> discrete_inputs;
    std::span<std::uint16_t> holding_registers;
    std::span<std::uint16_t> input_registers;
  };

  static Result<std::unique_ptr<LibmodbusServer>> Start(Sizes sizes);
  static Result<std::unique_ptr<LibmodbusServer>> Start() { return Start(Sizes{}); }
  // Stops serving, closes every connection and joins the thread.
  ~LibmodbusServer();
  LibmodbusServer(const LibmodbusServer&) = delete;
  LibmodbusServer& operator=(const LibmodbusServer&) = delete;

  // "127.0.0.1:port"
  std::string Addr() const;
  // Runs `fn` on the tables while no request is being answered.
  void With(const std::function<void(Tables&)>& fn);
  // Connections accepted so far.
  int Connections() const;

  struct Impl;

 private:
  explicit LibmodbusServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace inverter::testsupport
