// A tariff file in place of the compiled-in tariff: read at start-up through the parser module,
// re-read on SIGHUP.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "exporter_fixture.h"

namespace inverter::testsupport {
namespace {

using namespace std::chrono_literals;

// The process id keeps test processes that run at the same time from sharing a file; the name
// keeps the cases within one process apart.
std::string TariffPath(const std::string& name) {
  return ::testing::TempDir() + "e2e_tariff_" + std::to_string(::getpid()) + "_" + name + ".yml";
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the function returns. The tests depend on that, as they start or signal the
// exporter right afterwards.
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// std::to_string prints six decimals, so 0.125 is written as 0.125000. The values passed in are
// binary fractions that survive this unchanged, which is why the tests can compare gauges with ==.
std::string Flat(double daily, double import, double exp) {
  return "timezone: Europe/Berlin\ndaily_charge: " + std::to_string(daily) + "\nimport: " + std::to_string(import) +
         "\nexport: " + std::to_string(exp) + "\n";
}

TEST(TariffFile, GaugesFollowTheFileAndASighupReReadsIt) {
  auto sim = StartDongleSim(DONGLE_SIM_PATH, {});
  ASSERT_TRUE(sim.ok()) << sim.error().message();
  const std::string path = TariffPath("reload");
  Write(path, Flat(0.5, 0.25, 0.125));
  Exporter e = StartExporter({"-inverter-addrs", sim->addr, "-tariff-file", path});
  ASSERT_TRUE(e.process && e.process->Running()) << (e.process ? e.process->Stderr() : "");
  // Fetches the page anew on each call. A gauge that is absent comes out as 0 through operator[],
  // which no expected triple contains, so the comparison fails instead of throwing.
  auto tariff = [&] {
    auto r = Get(e.port, "/metrics");
    EXPECT_TRUE(r && r->status == 200);
    auto got = r ? ParseExposition(r->body) : std::map<std::string, double>{};
    return std::vector<double>{got["sungrow_tariff_daily_charge"], got["sungrow_tariff_import_tariff"],
                               got["sungrow_tariff_export_tariff"]};
  };
  EXPECT_EQ(tariff(), (std::vector<double>{0.5, 0.25, 0.125}));

  Write(path, Flat(2, 1, 0.75));
  ASSERT_EQ(::kill(e.process->pid(), SIGHUP), 0);
  // The signal is handled asynchronously in another process. Without waiting for this log line,
  // the next fetch could still see the tariff from before the re-read.
  ASSERT_TRUE(e.process->WaitForStderr("SIGHUP: tariff file " + path + " re-read\n", 5s)) << e.process->Stderr();
  EXPECT_EQ(tariff(), (std::vector<double>{2, 1, 0.75}));

  // A bad file is logged and changes nothing.
  Write(path, Flat(3, 3, 3) + "import_price: 4\n");
  // The three valid prices of 3 stand before the unknown key, so a reader that applied entries as
  // it went would leave 3 in the gauges compared below.
  ASSERT_EQ(::kill(e.process->pid(), SIGHUP), 0);
  ASSERT_TRUE(e.process->WaitForStderr("; the tariff in force stays\n", 5s)) << e.process->Stderr();
  EXPECT_NE(e.process->Stderr().find(" SIGHUP: tariff file " + path + ": import_price: unknown key"), std::string::npos)
      << e.process->Stderr();
  EXPECT_EQ(tariff(), (std::vector<double>{2, 1, 0.75}));
  EXPECT_TRUE(e.process->Running());
  ::unlink(path.c_str());
}

TEST(TariffFile, ABadFileEndsTheExporterAtStartUp) {
  const std::string bad = TariffPath("bad");
  Write(bad, "timezone: Mars/Olympus\ndaily_charge: 1\nimport: 1\nexport: 1\n");
  // Only the name is made; the file is never written, which gives the "No such file" case.
  const std::string missing = TariffPath("missing");
  struct Case {
    std::string path, line;
  } cases[] = {
      {bad, "tariff file " + bad +
                ": timezone: unknown time zone \"Mars/Olympus\"; want an IANA name such as Europe/Berlin\n"},
      {missing, "tariff file " + missing + ": cannot be read: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Nothing listens on port 1: the file is refused before the start-up check would fail.
    auto p = Process::Start(EXPORTER_PATH,
                            {"-http-addr", "127.0.0.1:0", "-inverter-addrs", "127.0.0.1:1", "-tariff-file", c.path});
    ASSERT_TRUE(p.ok());
    auto status = (*p)->Wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    std::string err = (*p)->Stderr();
    // Only the end of the message is compared, leaving room for a log prefix. The single newline
    // shows that the refusal is the one line printed.
    EXPECT_TRUE(err.ends_with(c.line) && CountOccurrences(err, "\n") == 1) << err;
  }
  ::unlink(bad.c_str());
}

// The default action of SIGHUP is to end the process, so the exporter has to handle the signal
// even when there is no file to read again.
TEST(TariffFile, WithoutOneASighupChangesNothing) {
  auto sim = StartDongleSim(DONGLE_SIM_PATH, {});
  ASSERT_TRUE(sim.ok()) << sim.error().message();
  Exporter e = StartExporter({"-inverter-addrs", sim->addr});
  ASSERT_TRUE(e.process && e.process->Running());
  ASSERT_EQ(::kill(e.process->pid(), SIGHUP), 0);
  auto r = Get(e.port, "/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(ParseExposition(r->body).at("sungrow_tariff_daily_charge"), 1.26389);
  EXPECT_TRUE(e.process->Running());
}

}  // namespace
}  // namespace inverter::testsupport
