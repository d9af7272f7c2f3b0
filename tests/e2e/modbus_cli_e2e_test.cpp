// modbus_cli -dongle: reading registers through the dongle's key exchange and framing.
#include <gtest/gtest.h>

#include "exporter_fixture.h"

namespace inverter::testsupport {
namespace {

using namespace std::chrono_literals;

struct CliRun {
  int status;
  std::string out, err;
};

CliRun RunCli(const std::vector<std::string>& args) {
  auto p = Process::Start(MODBUS_CLI_PATH, args);
  EXPECT_TRUE(p.ok());
  if (!p.ok()) return {-1, "", ""};
  auto status = (*p)->Wait(20s);
  EXPECT_TRUE(status.has_value());
  return {status.value_or(-1), (*p)->Stdout(), (*p)->Stderr()};
}

TEST(ModbusCliDongle, ReadsRegistersInEveryKeyMode) {
  for (const char* key : {"zero", "ff", "0123456789abcdef0123456789abcdef"}) {
    SCOPED_TRACE(key);
    auto sim =
        StartDongleSim(DONGLE_SIM_PATH, {"-key", key, "-registers", std::string(FIXTURE_DIR) + "/registers.json"});
    ASSERT_TRUE(sim.ok()) << sim.error().message();
    CliRun r = RunCli({"-dongle", sim->addr, "read-input-registers", "5000", "5"});
    EXPECT_EQ(r.status, 0) << r.err;
    // 5001 = 50, 5002 = 0, 5003 = 123, 5004 = 2, 5005 = 1.
    EXPECT_EQ(r.out, "00 32 00 00 00 7b 00 02 00 01\n");
    // Holding registers read their own address until written.
    r = RunCli({"-dongle", "-unit", "1", sim->addr, "read-holding-registers", "5000", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "13 88\n");
    // Function codes it does not know are refused by the dongle with an exception.
    r = RunCli({"-dongle", "-unit", "1", sim->addr, "read-fifo-queue", "5000"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "modbus: exception '1' (illegal function), function '152'\n");
  }
}

TEST(ModbusCliDongle, KeyExchangeFailuresAreReported) {
  auto sim = StartDongleSim(DONGLE_SIM_PATH, {"-fault", "short-key"});
  ASSERT_TRUE(sim.ok()) << sim.error().message();
  CliRun r = RunCli({"-dongle", sim->addr, "read-input-registers", "5000", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "obtaining key: unexpected EOF\n");
  // Without -dongle the same server is spoken to in plain Modbus TCP: its key reply is taken for
  // a response and fails the checks.
  r = RunCli({"-timeout", "2s", sim->addr, "read-input-registers", "5000", "1"});
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace inverter::testsupport
