/*
 * Runs readRegs against a client that replays scripted Modbus replies, and checks the values it
 * stores, the error it returns and what it logs. Data builds the bytes of a reply, FakeClient
 * hands them out by start address, and readRegs turns them into scaled doubles keyed by register
 * number. The cases cover a clean range, replies that must end the read with the right
 * ScrapeStage, and a misread that is logged and replaced by the previous value.
 */
#include "exporter/scrape.h"

#include <gtest/gtest.h>

#include "exporter/registers.h"
#include "support/captured_log.h"
#include "support/fake_conn.h"
#include "support/process.h"
#include "support/unused_modbus_client.h"

namespace inverter::exporter {
namespace {

using testsupport::ByteVector;
using testsupport::CapturedLog;
using testsupport::Hex;

// Answers ReadInputRegisters from a table keyed by start address; nothing else is used.
class FakeClient : public testsupport::UnusedModbusClient {
 public:
  std::map<std::uint16_t, Result<modbus::SharedBytes>> replies;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> calls;

  Result<modbus::SharedBytes> ReadInputRegisters(std::uint16_t address, std::uint16_t quantity) override {
    // Recorded before the lookup, so a request with no scripted reply shows up in calls too.
    calls.emplace_back(address, quantity);
    auto it = replies.find(address);
    if (it == replies.end()) return Errorf("no reply scripted for {}", address);
    return it->second;
  }
};

// Register data for a range: raw 16-bit words by register number, 0 elsewhere.
modbus::SharedBytes Data(std::uint16_t start, std::uint16_t qty, const std::map<std::uint16_t, std::uint16_t>& words,
                         std::size_t trim = 0) {
  ByteVector b(2u * qty, 0);
  for (auto [n, w] : words) {
    // The start address is one less than the number of the first register, hence the extra 1: with
    // start 5000, register 5001 sits at byte 0 and 5024 at bytes 46 and 47 of 48. The high byte
    // goes first, as Modbus sends it. Words must lie within start + 1 to start + qty, or the write
    // lands outside the buffer.
    const auto at = 2 * static_cast<std::size_t>(n - start - 1);
    b[at] = static_cast<std::uint8_t>(w >> 8);
    b[at + 1] = static_cast<std::uint8_t>(w);
  }
  // Cuts bytes off the end to fake a short reply: 24 registers with trim 2 give 46 bytes.
  b.resize(b.size() - trim);
  return modbus::SharedBytes::Copy(b);
}

TEST(ReadRegs, DecodesEveryMappedRegisterOfTheRange) {
  FakeClient client;
  // 5001 raw 50 (x0.1), 5004-5005 low word 1 high word 2, 5017-5018 total DC power,
  // 5024 the last register of the range, 5015 0xFFFF in an optional register.
  client.replies.emplace(
      5000, Data(5000, 24,
                 {{5001, 50}, {5004, 1}, {5005, 2}, {5008, 3}, {5015, 0xFFFF}, {5017, 0x1234}, {5018, 0}, {5024, 7}}));
  std::map<std::uint16_t, double> vals;
  CapturedLog log;
  ASSERT_FALSE(readRegs(vals, client, 5000, 24, {}, log.log()));
  EXPECT_EQ(client.calls, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{5000, 24}}));

  std::size_t in_range = 0;
  // Counted from the register map itself, so the size check holds for whatever the map lists in
  // this range.
  for (const auto& [n, reg] : sungrowInputRegs) in_range += (n > 5000 && n <= 5024);
  EXPECT_EQ(vals.size(), in_range);
  EXPECT_EQ(vals.at(5001), 50 * 0.1);
  // The low word comes first: 1 + 2 * 65536 = 131073.
  EXPECT_EQ(vals.at(5004), 131073);
  EXPECT_EQ(vals.at(5008), 3 * 0.1);  // the exact product, not 0.3
  // All ones in an optional register is kept as a reading, while the same word in 5001 fails the
  // read (see Failures).
  EXPECT_EQ(vals.at(5015), 65535 * 0.1);
  EXPECT_EQ(vals.at(5017), 0x1234);
  EXPECT_EQ(vals.at(5024), 7 * 0.1);
  EXPECT_EQ(vals.count(5002), 0u);  // read, but not in the map
  EXPECT_EQ(log.text(), "");
}

// In the 32-bit row the low word 0xFFFF and the high word 0x7FFF join to 0x7FFFFFFF = 2147483647,
// the largest signed value, which counts as a misread.
TEST(ReadRegs, Failures) {
  struct Case {
    const char* what;
    std::uint16_t start, qty;
    Result<modbus::SharedBytes> reply;
    const char* want;
    ScrapeStage stage;
  } cases[] = {
      {"client error", 5000, 24, Errorf("modbus: exception '2' (illegal data address), function '132'"),
       "read input registers 5001-5024: modbus: exception '2' (illegal data address), function '132'",
       ScrapeStage::kRead},
      {"46 bytes for 24 registers", 5000, 24, Data(5000, 24, {}, 2),
       "read input registers 5001-5024: len(data) = 46 != 48 = 2*qty", ScrapeStage::kRead},
      {"too many bytes", 5048, 1, Data(5048, 2, {}), "read input registers 5049-5049: len(data) = 4 != 2 = 2*qty",
       ScrapeStage::kRead},
      {"required register all ones", 5000, 24, Data(5000, 24, {{5001, 0xFFFF}}),
       "parse input register data at 5001: likely misread: u16req read 65535", ScrapeStage::kParse},
      {"32-bit misread", 5082, 18, Data(5082, 18, {{5083, 0xFFFF}, {5084, 0x7FFF}}),
       "parse input register data at 5083: likely misread: s32req read 2147483647", ScrapeStage::kParse},
      {"frequency_2 all ones", 5143, 6, Data(5143, 6, {{5148, 0xFFFF}}),
       "parse input register data at 5148: likely misread: frequency_2 read 65535", ScrapeStage::kParse},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClient client;
    client.replies.emplace(c.start, c.reply);
    std::map<std::uint16_t, double> vals;
    // Starts at the stage the case does not expect, so a readRegs that leaves it untouched fails
    // the check below.
    ScrapeStage stage = c.stage == ScrapeStage::kRead ? ScrapeStage::kParse : ScrapeStage::kRead;
    Error e = readRegs(vals, client, c.start, c.qty, {}, DefaultLogger(), &stage);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_FALSE(e.cause()) << "the cause's text is embedded, not wrapped";
    EXPECT_EQ(stage, c.stage);
  }
}

TEST(ReadRegs, SkippableMisreadKeepsThePreviousValue) {
  FakeClient client;
  client.replies.emplace(5143, Data(5143, 6, {{5144, 10}, {5148, 42}}));
  CapturedLog log;

  std::map<std::uint16_t, double> first;
  ASSERT_FALSE(readRegs(first, client, 5143, 6, {}, log.log()));
  EXPECT_EQ(first.at(5148), 0);  // nothing before: 0
  EXPECT_EQ(first.at(5144), 10 * 0.1);

  // Previous values are already scaled: 50.01 must come back as it is, where a second scaling by
  // 0.01 would give about 0.5.
  std::map<std::uint16_t, double> previous = {{5148, 5001 * 0.01}};
  std::map<std::uint16_t, double> second;
  ASSERT_FALSE(readRegs(second, client, 5143, 6, previous, log.log()));
  EXPECT_EQ(second.at(5148), 5001 * 0.01);  // stored as it was, not scaled again

  std::string text = log.text();
  EXPECT_EQ(testsupport::CountOccurrences(text,
                                          "Couldn't parse input register data at 5148, skipping: skippable misread: "
                                          "frequency_2 is 42\n"),
            2)
      << text;
}

}  // namespace
}  // namespace inverter::exporter
