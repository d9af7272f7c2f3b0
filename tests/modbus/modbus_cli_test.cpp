// modbus_cli, run as the built binary.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "net/listener.h"
#include "support/fake_conn.h"
#include "support/libmodbus_server.h"
#include "support/process.h"
#include "support/scripted_modbus_server.h"

namespace inverter::testsupport {
namespace {

using namespace std::chrono_literals;

// The exit code starts at a value that no expectation uses, so a process that never started cannot
// pass for one that ended.
struct CliRun {
  int code = -1000;
  std::string out;
  std::string err;
};

// Runs the binary to its end and collects its output. It uses EXPECT and an explicit return
// because the ASSERT macros work only in functions that return void.
CliRun RunCli(const std::vector<std::string>& args) {
  CliRun r;
  auto p = Process::Start(MODBUS_CLI_PATH, args);
  EXPECT_TRUE(p.ok()) << p.error().message();
  if (!p.ok()) return r;
  auto code = (*p)->Wait(10s);
  EXPECT_TRUE(code.has_value()) << "modbus_cli did not end";
  // The argument of value_or is evaluated in either case, so Stop also runs after a normal exit;
  // its result counts only when Wait gave no code within ten seconds.
  r.code = code.value_or((*p)->Stop());
  r.out = (*p)->Stdout();
  r.err = (*p)->Stderr();
  return r;
}

TEST(ModbusCliTest, EveryOperationAgainstARealServer) {
  auto server = LibmodbusServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  (*server)->With([](LibmodbusServer::Tables& t) {
    t.discrete_inputs[3] = 1;
    t.input_registers[2] = 0xabcd;
  });
  const std::string addr = (*server)->Addr();
  struct Step {
    std::vector<std::string> args;
    std::string want;
  };
  // Each step is a process of its own, and the server keeps the state between them, so the order
  // matters. Coil 3 alone reads as 08. Addresses may be hex or decimal: 0x10 and 16 are the same
  // coil. The mask write keeps the high byte of beef and takes the low byte from 0012, giving
  // be12.
  const Step steps[] = {
      {{"write-single-coil", "3", "on"}, "ff 00"},
      {{"read-coils", "0", "8"}, "08"},
      {{"write-multiple-coils", "0x10", "10", "cd01"}, "00 0a"},
      {{"read-coils", "16", "10"}, "cd 01"},
      {{"read-discrete-inputs", "0", "4"}, "08"},
      {{"read-input-registers", "2", "1"}, "ab cd"},
      {{"write-single-register", "7", "0xBEEF"}, "be ef"},
      {{"read-holding-registers", "7", "1"}, "be ef"},
      {{"write-multiple-registers", "8", "2", "00010002"}, "00 02"},
      {{"read-holding-registers", "7", "3"}, "be ef 00 01 00 02"},
      {{"mask-write-register", "7", "0xff00", "0x0012"}, "ff 00 00 12"},
      {{"read-holding-registers", "7", "1"}, "be 12"},
      {{"read-write-multiple-registers", "8", "2", "20", "1", "4242"}, "00 01 00 02"},
      {{"read-holding-registers", "20", "1"}, "42 42"},
      {{"write-single-coil", "3", "off"}, "00 00"},
      {{"read-coils", "0", "8"}, "00"},
  };
  for (const Step& s : steps) {
    // Options come before the address, and the operation with its arguments comes after it.
    std::vector<std::string> args = {"-timeout", "5s", addr};
    args.insert(args.end(), s.args.begin(), s.args.end());
    SCOPED_TRACE(::testing::PrintToString(s.args));
    CliRun r = RunCli(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, s.want + "\n");
    EXPECT_EQ(r.err, "");
  }

  // A failed operation ends with code 1, writes the client's error text as one line to stderr and
  // leaves stdout empty.
  CliRun fifo = RunCli({addr, "read-fifo-queue", "0"});
  EXPECT_EQ(fifo.code, 1);
  EXPECT_EQ(fifo.out, "");
  EXPECT_EQ(fifo.err, "modbus: exception '1' (illegal function), function '152'\n");

  CliRun range = RunCli({addr, "read-input-registers", "0", "126"});
  EXPECT_EQ(range.code, 1);
  EXPECT_EQ(range.err, "modbus: quantity '126' must be between '1' and '125',\n");
}

TEST(ModbusCliTest, UnitAndTimeoutReachTheExchange) {
  // Written by the server's callback and read by the test body, hence atomic. No unit id is -1, so
  // a request that never arrived is noticed.
  std::atomic<int> unit{-1};
  auto server = ScriptedModbusServer::Start([&](const ByteVector& req) {
    // Byte 6 of the ADU is the unit id and byte 7 the function code.
    unit = req[6];
    if (req[7] == 4) return ScriptedModbusServer::Reply{};  // silent to input register reads
    return ScriptedModbusServer::Reply{{ScriptedModbusServer::Answer(req, Hex("03 02 00 07"))}};
  });
  ASSERT_TRUE(server.ok());
  const std::string addr = (*server)->Addr();

  CliRun r = RunCli({"-unit", "7", addr, "read-holding-registers", "0", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "00 07\n");
  EXPECT_EQ(unit.load(), 7);

  // The unit changes from 7 to 1, so a value left over from the first run would fail.
  r = RunCli({addr, "read-holding-registers", "0", "1"});
  EXPECT_EQ(unit.load(), 1) << "the default unit";

  auto start = std::chrono::steady_clock::now();
  r = RunCli({"-timeout", "200ms", addr, "read-input-registers", "0", "1"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(": i/o timeout\n"), std::string::npos) << r.err;
  // Far above the 200 ms asked for, to leave room for starting the process.
  EXPECT_LT(took, 3s);
}

TEST(ModbusCliTest, ConnectionFailureIsAnError) {
  // Port 0 lets the system pick a free port. Closing the listener then leaves an address where a
  // connection is refused.
  auto l = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const std::string addr = (*l)->Addr();
  (void)(*l)->Close();
  CliRun r = RunCli({addr, "read-coils", "0", "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "dial tcp " + addr + ": connect: connection refused\n");
}

TEST(ModbusCliTest, BadCommandLinesAreUsageErrors) {
  const std::string addr = "127.0.0.1:9";  // never dialled: the line is rejected first
  // Addresses must fit 16 bits and a unit 8 bits, so 65536, 0x10000 and 256 are refused. Register
  // data must be whole hex bytes: abc has an odd number of digits and zz is not hex. A coil state
  // is written on or off, not 1.
  const std::vector<std::vector<std::string>> lines = {
      {},
      {addr},
      {addr, "read-everything", "0", "1"},
      {addr, "read-coils", "0"},
      {addr, "read-coils", "0", "1", "2"},
      {addr, "read-coils", "65536", "1"},
      {addr, "read-coils", "0x10000", "1"},
      {addr, "read-coils", "-1", "1"},
      {addr, "read-coils", "12ab", "1"},
      {addr, "read-coils", "0x", "1"},
      {addr, "write-single-coil", "0", "1"},
      {addr, "write-multiple-registers", "0", "1", "abc"},
      {addr, "write-multiple-registers", "0", "1", "zz00"},
      {"-unit", "256", addr, "read-coils", "0", "1"},
      {"-unit", "x", addr, "read-coils", "0", "1"},
      {"-timeout", "soon", addr, "read-coils", "0", "1"},
      {"-verbose", addr, "read-coils", "0", "1"},
  };
  for (const auto& args : lines) {
    SCOPED_TRACE(::testing::PrintToString(args));
    CliRun r = RunCli(args);
    // Code 2 tells a bad command line from an operation that failed, which gives 1.
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage of modbus_cli"), std::string::npos) << r.err;
  }
  // Help that was asked for is no error: the code is 0, though the text still goes to stderr.
  CliRun help = RunCli({"-help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.err.find("read-write-multiple-registers"), std::string::npos);
}

}  // namespace
}  // namespace inverter::testsupport
