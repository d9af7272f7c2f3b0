/*
 * Pins down how raw register bytes become readings. A Decoder turns the bytes into a number or an
 * error, and Register::read multiplies a good number by the register's mult and passes an error
 * through. The tests follow that path: the decoders on their own, then read on entries of
 * sungrowInputRegs, then the whole map against a second copy written out here. A deliberate change
 * to the map therefore has to be made in both places.
 */
#include "exporter/registers.h"

#include <set>

#include <gtest/gtest.h>
#include <prometheus/check_names.h>

#include "support/fake_conn.h"

namespace inverter::exporter {
namespace {

using testsupport::Hex;

// Bytes are big-endian within a 16-bit word, but 32-bit values carry the low word first: "00 01 00
// 02" is 1 + 2 * 65536 = 131073.
TEST(Decoders, Table) {
  struct Case {
    const char* name;
    // The req decoders refuse the largest value of their type as a misread: 65535, 4294967295 or,
    // for s32req, 2147483647 (low word FFFF, high word 7FFF). The opt decoders accept such
    // patterns, so u16opt gives 65535 and s32opt gives -1 for all ones.
    Decoder conv;
    const char* bytes;
    double want;
    const char* error;  // empty: no error
    // Set for the frequency2 rows that read 0 and 100. Its 65535 and too-short input are ordinary
    // errors.
    bool skippable;
  } cases[] = {
      {"u16opt max", u16opt, "FF FF", 65535, "", false},
      {"u16opt zero", u16opt, "00 00", 0, "", false},
      {"u16req", u16req, "FF FE", 65534, "", false},
      {"u16req misread", u16req, "FF FF", 0, "likely misread: u16req read 65535", false},
      {"u16req ignores the rest", u16req, "00 0A FF FF", 10, "", false},
      {"s16opt -1", s16opt, "FF FF", -1, "", false},
      {"s16opt min", s16opt, "80 00", -32768, "", false},
      {"s16opt power factor", s16opt, "FC 18", -1000, "", false},
      {"u32req word order", u32req, "00 01 00 02", 131073, "", false},
      {"u32req max-1", u32req, "FF FE FF FF", 4294967294.0, "", false},
      {"u32req misread", u32req, "FF FF FF FF", 0, "likely misread: u32req read 4294967295", false},
      {"s32opt", s32opt, "FF FF FF FE", -65537, "", false},
      {"s32opt -1", s32opt, "FF FF FF FF", -1, "", false},
      {"s32req min", s32req, "00 00 80 00", -2147483648.0, "", false},
      {"s32req misread", s32req, "FF FF 7F FF", 0, "likely misread: s32req read 2147483647", false},
      {"frequency2 101", frequency2, "00 65", 101, "", false},
      {"frequency2 100", frequency2, "00 64", 0, "skippable misread: frequency_2 is 100", true},
      {"frequency2 0", frequency2, "00 00", 0, "skippable misread: frequency_2 is 0", true},
      {"frequency2 misread", frequency2, "FF FF", 0, "likely misread: frequency_2 read 65535", false},
      {"frequency2 65534", frequency2, "FF FE", 65534, "", false},
      {"u16opt short", u16opt, "01", 0, "u16opt: need 2 bytes, got 1", false},
      {"u16req empty", u16req, "", 0, "u16req: need 2 bytes, got 0", false},
      {"s16opt short", s16opt, "01", 0, "s16opt: need 2 bytes, got 1", false},
      {"u32req short", u32req, "00 01 00", 0, "u32req: need 4 bytes, got 3", false},
      {"s32opt short", s32opt, "00 01", 0, "s32opt: need 4 bytes, got 2", false},
      {"s32req short", s32req, "00", 0, "s32req: need 4 bytes, got 1", false},
      {"frequency2 short", frequency2, "", 0, "frequency2: need 2 bytes, got 0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = Hex(c.bytes);
    Result<double> r = c.conv(bytes);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // Exact comparison works because a double holds every 32-bit integer without rounding.
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      // Checked in both directions: an ordinary misread must not pass for a skippable one either.
      EXPECT_EQ(r.error().Is(errSkippableRead), c.skippable);
    }
  }
}

TEST(Registers, ReadScalesWithOneMultiplication) {
  const Register& temp = sungrowInputRegs.at(5008);
  auto three = Hex("00 03");
  Result<double> v = temp.read(three);
  ASSERT_TRUE(v.ok());
  // In doubles 3 * 0.1 is 0.30000000000000004, whereas 3 / 10 is 0.3. The pair of checks thus
  // fails if the scaling is turned into a division or the result is rounded.
  EXPECT_EQ(*v, 3 * 0.1);
  EXPECT_NE(*v, 0.3);

  auto pf = Hex("FC 18");
  // 0xFC18 is 64536, which as a signed 16-bit value is 64536 - 65536 = -1000.
  EXPECT_EQ(*sungrowInputRegs.at(5035).read(pf), -1000 * 0.001);

  auto f = Hex("00 65");
  // 0x65 is 101, just above the 100 that frequency2 refuses.
  EXPECT_EQ(*sungrowInputRegs.at(5148).read(f), 101 * 0.01);

  // The decoder's error comes back unwrapped.
  auto skip = Hex("00 32");
  // 0x32 is 50, another value frequency2 refuses as skippable. The error must still have
  // errSkippableRead as its cause after passing through read.
  Result<double> e = sungrowInputRegs.at(5148).read(skip);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().cause(), errSkippableRead);
}

TEST(Registers, TheTable) {
  // Together with the lookup of 35 different numbers below, this size rules out entries in the map
  // that the rows do not list.
  ASSERT_EQ(sungrowInputRegs.size(), 35u);
  struct Row {
    // The number of the first register. A 32-bit value also takes the next one, so 5004 covers
    // 5005 and the following row can start no earlier than 5006.
    std::uint16_t n;
    const char* name;
    Decoder conv;
    double mult;
    const char* unit;
  } rows[] = {
      {5001, "nominal_power", u16req, 0.1, "kW"},
      {5003, "daily_power_yield", u16req, 0.1, "kWh"},
      {5004, "total_power_yield", u32req, 1, "kWh"},
      {5006, "total_running_time", u32req, 1, "h"},
      {5008, "internal_temperature", u16req, 0.1,
       "\xC2\xB0"
       "C"},
      {5011, "pv1_potential", u16req, 0.1, "V"},
      {5012, "pv1_current", u16req, 0.1, "A"},
      {5013, "pv2_potential", u16req, 0.1, "V"},
      {5014, "pv2_current", u16req, 0.1, "A"},
      {5015, "pv3_potential", u16opt, 0.1, "V"},
      {5016, "pv3_current", u16opt, 0.1, "A"},
      {5017, "total_dc_power", u32req, 1, "W"},
      {5019, "phase_a_potential", u16req, 0.1, "V"},
      {5020, "phase_b_potential", u16opt, 0.1, "V"},
      {5021, "phase_c_potential", u16opt, 0.1, "V"},
      {5022, "phase_a_current", u16req, 0.1, "A"},
      {5023, "phase_b_current", u16opt, 0.1, "A"},
      {5024, "phase_c_current", u16opt, 0.1, "A"},
      {5031, "output_real_power", u32req, 1, "VA"},
      {5033, "output_reactive_power", s32opt, 1, "VAr"},
      {5035, "power_factor", s16opt, 0.001, ""},
      {5036, "frequency", u16req, 0.1, "Hz"},
      {5049, "nominal_reactive_power", s16opt, 0.1, "kVA"},
      {5083, "meter_power", s32req, 1, "W"},
      {5085, "meter_a_phase_power", s32opt, 1, "W"},
      {5087, "meter_b_phase_power", s32opt, 1, "W"},
      {5089, "meter_c_phase_power", s32opt, 1, "W"},
      {5091, "usage_power", s32req, 1, "W"},
      {5093, "daily_export_energy", u32req, 0.1, "kWh"},
      {5095, "total_export_energy", u32req, 0.1, "kWh"},
      {5097, "daily_import_energy", u32req, 0.1, "kWh"},
      {5099, "total_import_energy", u32req, 0.1, "kWh"},
      {5113, "daily_running_time", u16req, 1, "m"},
      {5144, "total_power_yield_2", u32req, 0.1, "kWh"},
      {5148, "frequency_2", frequency2, 0.01, "Hz"},
  };
  std::set<std::string> names;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto it = sungrowInputRegs.find(row.n);
    ASSERT_NE(it, sungrowInputRegs.end());
    EXPECT_EQ(it->second.name, row.name);
    // Compares which decoder is used, not what it returns, so u16opt in place of u16req is caught
    // although they differ only at 65535.
    EXPECT_EQ(it->second.conv, row.conv);
    EXPECT_EQ(it->second.mult, row.mult);
    EXPECT_EQ(it->second.unit, row.unit);
    // The check applies to the full metric name, prefix included, as the exporter exposes it.
    EXPECT_TRUE(prometheus::CheckMetricName("sungrow_inverter_" + it->second.name));
    names.insert(it->second.name);
  }
  // The set drops repeats, so 35 means that no two registers share a name; a shared one would be
  // refused as a duplicate when the gauges are registered.
  EXPECT_EQ(names.size(), 35u);
  EXPECT_EQ(registerHelp(5008, sungrowInputRegs.at(5008)),
            "addr: 5008, unit: \xC2\xB0"
            "C");
  // With an empty unit the text keeps its trailing space after the colon.
  EXPECT_EQ(registerHelp(5035, sungrowInputRegs.at(5035)), "addr: 5035, unit: ");
  EXPECT_EQ(registerHelp(5001, sungrowInputRegs.at(5001)), "addr: 5001, unit: kW");
}

}  // namespace
}  // namespace inverter::exporter
