// A key mask from a file, not the build's: the exporter, modbus_cli and dongle_sim all take it,
// and none of them lets it out.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "exporter_fixture.h"

namespace inverter::testsupport {
namespace {

using namespace std::chrono_literals;

// Not the build's default mask (cmake/KeyMask.cmake), so that a program that ignored the file
// derives another key.
const char kMask[] = "c0ffee00deadbeef0123456789abcdef";

std::string MaskFile(const std::string& name, const std::string& content, mode_t mode) {
  std::string path = ::testing::TempDir() + "e2e_key_mask_" + std::to_string(::getpid()) + "_" + name;
  ::unlink(path.c_str());
  std::ofstream(path) << content;
  ::chmod(path.c_str(), mode);
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  int status;
  std::string out, err;
};

Outcome RunToEnd(const std::string& program, const std::vector<std::string>& args) {
  auto p = Process::Start(program, args);
  EXPECT_TRUE(p.ok());
  if (!p.ok()) return {-1, "", ""};
  auto status = (*p)->Wait(20s);
  EXPECT_TRUE(status.has_value());
  return {status.value_or(-1), (*p)->Stdout(), (*p)->Stderr()};
}

TEST(KeyMaskFile, ExporterAndCliScrapeADongleWithAnotherMask) {
  const std::string mask = MaskFile("good", std::string(kMask) + "\n", 0600);
  auto sim = StartDongleSim(DONGLE_SIM_PATH, {"-key-mask-file", mask, "-key", "0123456789abcdef0123456789abcdef",
                                              "-registers", std::string(FIXTURE_DIR) + "/registers.json"});
  ASSERT_TRUE(sim.ok()) << sim.error().message();

  Exporter e = StartExporter({"-inverter-addrs", sim->addr, "-key-mask-file", mask});
  ASSERT_TRUE(e.process && e.process->Running());
  auto r = Get(e.port, "/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto got = ParseExposition(r->body);
  EXPECT_EQ(got.at("sungrow_scraper_scrapes_total"), 1);
  EXPECT_EQ(got.at("sungrow_inverter_daily_power_yield"), 123 * 0.1);
  EXPECT_EQ(got.at("sungrow_inverter_meter_power"), -200);
  EXPECT_EQ(r->body.find(kMask), std::string::npos);
  // Only the path is on the command line.
  std::string cmdline = ReadFile("/proc/" + std::to_string(e.process->pid()) + "/cmdline");
  EXPECT_NE(cmdline.find(mask), std::string::npos);
  EXPECT_EQ(cmdline.find(kMask), std::string::npos);
  // Nothing logged but the listening line, and the mask in none of it.
  EXPECT_EQ(CountOccurrences(e.process->Stderr(), "\n"), 1) << e.process->Stderr();
  EXPECT_EQ(e.process->Stderr().find(kMask), std::string::npos);

  Outcome cli =
      RunToEnd(MODBUS_CLI_PATH, {"-dongle", "-key-mask-file", mask, sim->addr, "read-input-registers", "5000", "3"});
  EXPECT_EQ(cli.status, 0) << cli.err;
  EXPECT_EQ(cli.out, "00 32 00 00 00 7b\n");
  // The build's mask gives another key, and the dongle's replies do not decipher to a reply.
  cli = RunToEnd(MODBUS_CLI_PATH, {"-dongle", "-timeout", "1s", sim->addr, "read-input-registers", "5000", "3"});
  EXPECT_EQ(cli.status, 1) << cli.out;
  EXPECT_EQ(sim->process->Stderr().find(kMask), std::string::npos);
}

TEST(KeyMaskFile, EveryProgramRefusesABadFileAtStartUp) {
  const std::string open = MaskFile("open", kMask, 0644);
  const std::string short_mask = MaskFile("short", std::string(kMask).substr(1), 0600);
  const std::string missing = MaskFile("missing", "", 0600);
  ::unlink(missing.c_str());
  struct Case {
    std::string path, why;
  };
  const Case cases[] = {
      {open, "mode 0644 lets group or others read or write it; make it its owner's alone: chmod 600 " + open},
      {short_mask, "holds 31 characters (white space around them aside); want exactly 32 hexadecimal digits"},
      {missing, "cannot be read: No such file or directory"},
  };
  // Nothing listens on port 1: a program that went on past the mask would fail differently.
  const std::string nowhere = "127.0.0.1:1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string line = "key mask file " + c.path + ": " + c.why + "\n";
    Outcome r =
        RunToEnd(EXPORTER_PATH, {"-http-addr", "127.0.0.1:0", "-inverter-addrs", nowhere, "-key-mask-file", c.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with(line) && CountOccurrences(r.err, "\n") == 1) << r.err;
    r = RunToEnd(DONGLE_SIM_PATH, {"-listen", "127.0.0.1:0", "-key-mask-file", c.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with(line) && CountOccurrences(r.err, "\n") == 1) << r.err;
    r = RunToEnd(MODBUS_CLI_PATH, {"-dongle", "-key-mask-file", c.path, nowhere, "read-input-registers", "5000", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, line);
    EXPECT_EQ(r.err.find(kMask + 1), std::string::npos);
  }
}

}  // namespace
}  // namespace inverter::testsupport
