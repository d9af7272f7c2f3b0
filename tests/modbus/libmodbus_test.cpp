// The client against a Modbus TCP server written by others (libmodbus's).
#include <gtest/gtest.h>

#include <functional>

#include "modbus/client.h"
#include "modbus/modbus.h"
#include "modbus/tcpclient.h"
#include "support/fake_conn.h"
#include "support/libmodbus_server.h"

namespace inverter::modbus {
namespace {

using namespace std::chrono_literals;
using testsupport::Hex;
using testsupport::LibmodbusServer;
using testsupport::ToHex;

// Each test gets its own server, handler and client, so table contents and connection counts start
// afresh. Nothing here calls Connect; the first operation opens the connection.
class LibmodbusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LibmodbusServer::Sizes sizes;
    // Enough for the largest coil read in these tests, 2000 from address 0.
    sizes.coils = 2000;
    auto s = LibmodbusServer::Start(sizes);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server = std::move(s.value());
    handler = NewTCPClientHandler(server->Addr());
    handler->SlaveId = 1;
    handler->Timeout = 2s;
    client = NewClient(*handler);
  }
  void TearDown() override {
    // The handler is null when the server failed to start, because the assertion in SetUp returns
    // before creating it.
    if (handler) {
      EXPECT_FALSE(handler->Close());
    }
  }

  // Destroyed in reverse order: the client first, then the handler it was built on, and the server
  // last.
  std::unique_ptr<LibmodbusServer> server;
  std::unique_ptr<TCPClientHandler> handler;
  std::unique_ptr<Client> client;
};

TEST_F(LibmodbusTest, EveryOperationWritesAndReadsBack) {
  server->With([](LibmodbusServer::Tables& t) {
    // Inputs are packed with the lowest address in bit 0. These set bits 0, 2, 3 and 7, so reading
    // all eight gives 1 + 4 + 8 + 128 = 0x8d.
    const std::uint8_t inputs[] = {1, 0, 1, 1, 0, 0, 0, 1};
    std::copy(std::begin(inputs), std::end(inputs), t.discrete_inputs.begin());
    t.input_registers[7] = 0xbeef;
    t.input_registers[8] = 0x0001;
  });
  const std::vector<std::uint8_t> coils = Hex("cd 01"), regs = Hex("00 0a 01 02 ff ff"), rw = Hex("11 11 22 22");
  // The wanted payloads follow from the earlier writes. Coil 10 is bit 2 of a read that starts at
  // 8, hence 04; switching off coil 20 clears bit 0 of cd and leaves cc. For the mask write,
  // 0x1234 AND 0x00f2 is 0x0030, and 0x0025 without the bits of 0x00f2 is 0x0005, together 0x0035.
  struct Step {
    const char* name;
    std::function<Result<SharedBytes>(Client&)> call;
    std::string want;
  };
  // In order: later steps read what earlier ones wrote.
  const Step steps[] = {
      {"write single coil", [](Client& c) { return c.WriteSingleCoil(10, 0xFF00); }, "ff 00"},
      {"read it back", [](Client& c) { return c.ReadCoils(8, 4); }, "04"},
      {"write multiple coils", [&](Client& c) { return c.WriteMultipleCoils(20, 10, coils); }, "00 0a"},
      {"read them back", [](Client& c) { return c.ReadCoils(20, 10); }, "cd 01"},
      {"switch a coil off", [](Client& c) { return c.WriteSingleCoil(20, 0); }, "00 00"},
      {"read it back", [](Client& c) { return c.ReadCoils(20, 10); }, "cc 01"},
      {"discrete inputs", [](Client& c) { return c.ReadDiscreteInputs(0, 8); }, "8d"},
      {"input registers", [](Client& c) { return c.ReadInputRegisters(7, 2); }, "be ef 00 01"},
      {"write single register", [](Client& c) { return c.WriteSingleRegister(5, 0x1234); }, "12 34"},
      {"read it back", [](Client& c) { return c.ReadHoldingRegisters(5, 1); }, "12 34"},
      {"write multiple registers", [&](Client& c) { return c.WriteMultipleRegisters(100, 3, regs); }, "00 03"},
      {"read them back", [](Client& c) { return c.ReadHoldingRegisters(100, 3); }, "00 0a 01 02 ff ff"},
      {"mask write", [](Client& c) { return c.MaskWriteRegister(5, 0x00f2, 0x0025); }, "00 f2 00 25"},
      // (0x1234 AND 0x00f2) OR (0x0025 AND NOT 0x00f2)
      {"read it back", [](Client& c) { return c.ReadHoldingRegisters(5, 1); }, "00 35"},
      {"read-write", [&](Client& c) { return c.ReadWriteMultipleRegisters(100, 2, 200, 2, rw); }, "00 0a 01 02"},
      {"read the written half", [](Client& c) { return c.ReadHoldingRegisters(200, 2); }, "11 11 22 22"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto r = s.call(*client);
    // Stops at the first failure, since the steps after it depend on what this one wrote.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(ToHex(*r), s.want);
  }
  // Looks at the server's own tables, so that matching mistakes in the client's writing and
  // reading could not hide each other. Register 201 holds the second half of the read-write's
  // value.
  server->With([](LibmodbusServer::Tables& t) {
    EXPECT_EQ(t.coils[10], 1);
    EXPECT_EQ(t.holding_registers[5], 0x0035);
    EXPECT_EQ(t.holding_registers[201], 0x2222);
  });
  EXPECT_EQ(server->Connections(), 1) << "one connection for the whole sequence";
}

TEST_F(LibmodbusTest, LargestRepliesFitTheBuffer) {
  auto coils = client->ReadCoils(0, 2000);
  ASSERT_TRUE(coils.ok()) << coils.error().message();
  // 2000 coils at eight to a byte and 125 registers at two bytes each both come to 250 bytes, the
  // largest payloads these reads can ask for.
  EXPECT_EQ(coils->size(), 250u);
  auto regs = client->ReadHoldingRegisters(0, 125);
  ASSERT_TRUE(regs.ok()) << regs.error().message();
  EXPECT_EQ(regs->size(), 250u);
}

TEST_F(LibmodbusTest, ServerExceptionsBecomeModbusErrors) {
  struct Case {
    const char* name;
    std::function<Result<SharedBytes>(Client&)> call;
    std::string want;
    ModbusError fields;
  };
  // The reply's function code is the request's plus 128: 24 becomes 152 and 3 becomes 131. The
  // second read covers registers 510 to 514.
  const Case cases[] = {
      {"fifo is not served",
       [](Client& c) { return c.ReadFIFOQueue(0); },
       "modbus: exception '1' (illegal function), function '152'",
       {152, 1}},
      {"past the table",
       [](Client& c) { return c.ReadHoldingRegisters(510, 5); },
       "modbus: exception '2' (illegal data address), function '131'",
       {131, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call(*client);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    // The fields must be recoverable from the error as well as readable in its text.
    auto m = AsModbusError(r.error());
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->FunctionCode, c.fields.FunctionCode);
    EXPECT_EQ(m->ExceptionCode, c.fields.ExceptionCode);
  }
  // An exception leaves the connection usable.
  EXPECT_TRUE(client->ReadHoldingRegisters(0, 1).ok());
}

}  // namespace
}  // namespace inverter::modbus
