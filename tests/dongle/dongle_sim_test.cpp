// The stand-in dongle: its register profile directly, and the built binary end to end, dialled
// through dialSungrow exactly as the exporter does.
#include <signal.h>

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <functional>

#include "dongle/dial.h"
#include "dongle/key_exchange.h"
#include "net/tcp.h"
#include "registers.h"
#include "support/fake_conn.h"
#include "support/process.h"

namespace inverter::dongle {
namespace {

using namespace std::chrono_literals;
using testsupport::ByteVector;
using testsupport::Hex;
using testsupport::ToHex;

// The 16 bytes of key material as hex digits, in the form the -key option takes. A value that is
// not uniform selects the framed mode.
const char kFramedKey[] = "00000000000000000000000000000001";

// One Modbus TCP request (unit 1) and its whole reply, under a 2 s deadline.
Result<ByteVector> Exchange(net::Conn& conn, std::uint16_t txid, std::uint8_t fc, std::uint16_t start,
                            std::uint16_t qty) {
  // Modbus sends the high byte first: 5000 is 0x1388 and goes out as 13 88.
  auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
  auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xff); };
  // The length field is 6 because it counts what follows it: unit, function code, and two bytes
  // each for start and quantity.
  ByteVector request{hi(txid), lo(txid), 0, 0, 0, 6, 1, fc, hi(start), lo(start), hi(qty), lo(qty)};
  (void)conn.SetDeadline(net::Clock::now() + 2s);
  if (net::IoResult w = conn.Write(request); w.err) return w.err;
  // The fixed part of a Modbus TCP reply is 7 bytes, ending with the unit id, which the length
  // field already counts.
  ByteVector reply(7);
  if (net::IoResult r = net::ReadFull(conn, reply); r.err) return r.err;
  const auto len = static_cast<std::size_t>(reply[4] << 8 | reply[5]);
  // A valid reply has at least a unit id and a function code. With a length of 0 the resize below
  // would leave 6 bytes, and subspan(7) would start past their end.
  if (len < 2) return Errorf("reply length field {}", len);
  // The total is the 6 bytes up to the length field plus len. For a length of 9 that is 15 bytes,
  // of which 7 have been read and 8 are still to come.
  reply.resize(6 + len);
  if (net::IoResult r = net::ReadFull(conn, std::span(reply).subspan(7)); r.err) return r.err;
  return reply;
}

std::string WriteRegisterFile(const std::string& json) {
  // Together with the process id this keeps the names apart, both between calls and between test
  // processes that share the temporary directory.
  static int n = 0;
  std::string path =
      ::testing::TempDir() + "dongle_sim_registers_" + std::to_string(::getpid()) + "_" + std::to_string(++n) + ".json";
  // The temporary stream is closed at the end of the statement, so the file is complete before its
  // path is handed to the simulator.
  std::ofstream(path) << json;
  return path;
}

// On failure returns an empty value whose process is null, so callers must assert on it before
// going on.
testsupport::DongleSim MustStart(const std::vector<std::string>& args) {
  Result<testsupport::DongleSim> sim = testsupport::StartDongleSim(DONGLE_SIM_PATH, args);
  EXPECT_TRUE(sim.ok()) << sim.error().message();
  return sim.ok() ? std::move(sim).value() : testsupport::DongleSim{};
}

TEST(DongleSim, ServesReadsInBothModes) {
  // The file numbers registers from one above the address on the wire: a read at 5000 returns
  // 5001. So the read of three gives 50, 7 and 123, or 00 32, 00 07 and 00 7b.
  const std::string regs = WriteRegisterFile(R"({"5001": 50, "5002": 7, "5003": 123, "5148": 4999})");
  struct Case {
    const char* key;
    bool framed;
  };
  for (const Case& c : {Case{"zero", false}, Case{"ff", false}, Case{kFramedKey, true}}) {
    SCOPED_TRACE(c.key);
    testsupport::DongleSim sim = MustStart({"-key", c.key, "-registers", regs});
    ASSERT_NE(sim.process, nullptr);
    Result<std::shared_ptr<sungrowConn>> conn = dialSungrow(sim.addr, 2s);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    EXPECT_EQ((*conn)->Framed(), c.framed);

    // Whatever id the simulator puts in framed replies, the reader sees its own.
    Result<ByteVector> reply = Exchange(**conn, 7, 4, 5000, 3);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(ToHex(*reply), "00 07 00 00 00 09 01 04 06 00 32 00 07 00 7b");
    // Covers 5148, which holds 4999 or 0x1387, and 5149, which is not in the file.
    reply = Exchange(**conn, 8, 4, 5147, 2);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(ToHex(*reply), "00 08 00 00 00 07 01 04 04 13 87 00 00") << "unlisted registers read 0";
    // The value is the wire address 5000, or 13 88, and not the register number one above it.
    reply = Exchange(**conn, 9, 3, 5000, 1);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(ToHex(*reply), "00 09 00 00 00 05 01 03 02 13 88") << "holding registers read their address";
    // Function code 24 is 0x18; an exception reply sets the top bit, giving 0x98, followed by the
    // exception code.
    reply = Exchange(**conn, 10, 24, 5000, 1);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(ToHex(*reply), "00 0a 00 00 00 03 01 98 01") << "other function codes: exception 1";
    (void)(*conn)->Close();

    // The simulator is a separate process and its output may lag behind the replies, so the last
    // expected line is awaited before the text is examined.
    EXPECT_TRUE(sim.process->WaitForStderr("conn 1: read start=5147 qty=2 unit=1 txid=", 2s));
    const std::string err = sim.process->Stderr();
    // Four requests were sent, but only the two with function code 4 are logged this way.
    EXPECT_EQ(testsupport::CountOccurrences(err, ": read start="), 2) << err;
    // In plain mode the log shows the id the client sent. In framed mode the id is left unchecked,
    // as framing replaces those two bytes of the request.
    if (!c.framed) {
      EXPECT_NE(err.find("read start=5000 qty=3 unit=1 txid=7\n"), std::string::npos) << err;
    }
    EXPECT_EQ(sim.process->Stop(), 0) << err;
  }
}

TEST(DongleSim, FaultsApplyToTheirConnections) {
  // Each fault names the connections it applies to, counted from 1, as one number or a range. The
  // case list below must therefore keep this order, and each case must open exactly one
  // connection: a case added in the middle would shift the later faults.
  testsupport::DongleSim sim =
      MustStart({"-key", kFramedKey, "-fault",
                 "stall-key:1,short-key:2,close:3,exception:4,misread-5001:5,skippable-5148:6,short-read:7,"
                 "silent:8,bad-frame:9,half-frame:10,delay=150:11-11"});
  ASSERT_NE(sim.process, nullptr);

  // Each case is one connection, in the order the simulator counts them.
  struct Case {
    const char* name;
    // Takes the result by mutable reference, since a check may write to the connection. The loop
    // owns it and closes it afterwards.
    std::function<void(Result<std::shared_ptr<sungrowConn>>&)> check;
  };
  // Matches the start of the message only, so a case can name just the stage that failed. The kind
  // is a plain function pointer, which a lambda converts to only if it captures nothing.
  auto dial_fails = [](std::string want, bool (*kind)(const Error&)) {
    return [want, kind](Result<std::shared_ptr<sungrowConn>>& conn) {
      ASSERT_FALSE(conn.ok());
      EXPECT_EQ(conn.error().message().substr(0, want.size()), want) << conn.error().message();
      EXPECT_TRUE(kind(conn.error())) << conn.error().message();
    };
  };
  // Captures by value because the returned check runs after this call has ended. An ASSERT inside
  // it leaves only the lambda, so the loop carries on and the later cases still meet their own
  // connection numbers.
  auto read_gives = [](std::uint16_t start, std::uint16_t qty, std::function<void(const Result<ByteVector>&)> f) {
    return [=](Result<std::shared_ptr<sungrowConn>>& conn) {
      ASSERT_TRUE(conn.ok()) << conn.error().message();
      f(Exchange(**conn, 1, 4, start, qty));
    };
  };
  const Case cases[] = {
      {"stall-key", dial_fails("obtaining key: ", [](const Error& e) { return e.IsTimeout(); })},
      {"short-key", dial_fails("obtaining key: unexpected EOF", [](const Error& e) { return e.IsUnexpectedEnd(); })},
      // Closed at once, the simulator may not have read the key request yet: then the close is
      // a reset rather than an end of stream.
      {"close", dial_fails("obtaining key: ",
                           [](const Error& e) {
                             return e.IsEndOfStream() || e.message().find("connection reset") != std::string::npos;
                           })},
      {"exception", read_gives(5000, 3,
                               [](const Result<ByteVector>& r) {
                                 ASSERT_TRUE(r.ok()) << r.error().message();
                                 // 84 is function code 4 with the top bit set, and the last byte
                                 // is exception code 4.
                                 EXPECT_EQ(ToHex(*r), "00 01 00 00 00 03 01 84 04");
                               })},
      {"misread-5001", read_gives(5000, 1,
                                  [](const Result<ByteVector>& r) {
                                    ASSERT_TRUE(r.ok()) << r.error().message();
                                    // Register 5001 comes back as ff ff in a reply that is
                                    // otherwise well formed, so only the value gives it away.
                                    EXPECT_EQ(ToHex(*r), "00 01 00 00 00 05 01 04 02 ff ff");
                                  })},
      {"skippable-5148", read_gives(5147, 1,
                                    [](const Result<ByteVector>& r) {
                                      ASSERT_TRUE(r.ok()) << r.error().message();
                                      EXPECT_EQ(ToHex(*r), "00 01 00 00 00 05 01 04 02 00 32");
                                    })},
      {"short-read", read_gives(5000, 24,
                                [](const Result<ByteVector>& r) {
                                  ASSERT_TRUE(r.ok()) << r.error().message();
                                  // 24 registers would take 48 bytes, but the reply carries 46,
                                  // one register fewer. Its own fields agree with the short size:
                                  // 0x2e is 46, and the length 0x31 is 49, which is 46 plus unit
                                  // id, function code and byte count.
                                  ASSERT_EQ(r->size(), 9u + 46u);
                                  EXPECT_EQ(ToHex(std::span(*r).first(9)), "00 01 00 00 00 31 01 04 2e");
                                })},
      {"silent",
       [](Result<std::shared_ptr<sungrowConn>>& conn) {
         ASSERT_TRUE(conn.ok()) << conn.error().message();
         // Sent by hand rather than through Exchange, whose 2 s deadline would make the wait for
         // nothing ten times as long.
         ByteVector request = Hex("00 01 00 00 00 06 01 04 13 88 00 01");
         ASSERT_FALSE((*conn)->Write(request).err);
         (void)(*conn)->SetReadDeadline(net::Clock::now() + 200ms);
         ByteVector out(7);
         EXPECT_TRUE(net::ReadFull(**conn, out).err.IsTimeout());
       }},
      {"bad-frame", read_gives(5000, 3,
                               [](const Result<ByteVector>& r) {
                                 ASSERT_FALSE(r.ok());
                                 // The padding does not bring the packet to a whole number of
                                 // cipher blocks, so the reader refuses the frame before there is
                                 // anything to decipher.
                                 EXPECT_EQ(r.error().message(), "pktlen + padlen = 15 + 2 = 17, want divisible by 16");
                               })},
      {"half-frame", read_gives(5000, 3,
                                [](const Result<ByteVector>& r) {
                                  ASSERT_FALSE(r.ok());
                                  EXPECT_TRUE(r.error().IsUnexpectedEnd()) << r.error().message();
                                })},
      {"delay", read_gives(5000, 1, [](const Result<ByteVector>&) {})},
      {"no fault", read_gives(5000, 1, [](const Result<ByteVector>& r) { EXPECT_TRUE(r.ok()); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    // Short, so that the stalled key exchange costs little time, yet twice the 150 ms of the delay
    // fault.
    Result<std::shared_ptr<sungrowConn>> conn = dialSungrow(sim.addr, 300ms);
    c.check(conn);
    const auto took = std::chrono::steady_clock::now() - start;
    if (std::string(c.name) == "delay") {
      // The dial and the read are timed together, so it does not matter which of them the delay
      // falls in.
      EXPECT_GE(took, 150ms);
    }
    if (conn.ok()) (void)(*conn)->Close();
  }
  EXPECT_EQ(sim.process->Stop(), 0) << sim.process->Stderr();
}

TEST(DongleSim, StopsCleanlyWithAStalledConnectionOpen) {
  testsupport::DongleSim sim = MustStart({"-fault", "stall-key"});
  ASSERT_NE(sim.process, nullptr);
  // A raw connection, since dialSungrow would give up and close its side. This one stays open
  // while the simulator is stopped.
  Result<std::shared_ptr<net::Conn>> raw = net::DialTCP(sim.addr, 2s);
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  ASSERT_FALSE((*raw)->Write(kKeyRequest).err);
  // Makes sure the simulator has read the request and is inside the stall before it is told to
  // stop.
  ASSERT_TRUE(sim.process->WaitForStderr("conn 1: key request, never answering", 2s));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sim.process->Stop(5s), 0);
  // Stop would allow 5 s; ending well within that shows that the stalled connection does not hold
  // up the exit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  (void)(*raw)->SetReadDeadline(net::Clock::now() + 2s);
  ByteVector out(1);
  // A timeout would fail here as well, so the connection must really have been ended and not
  // merely left silent.
  EXPECT_TRUE((*raw)->Read(out).err.IsEndOfStream()) << "the simulator closed its side";
}

// Covers malformed keys, unknown names, a delay without its time, connection numbers below 1,
// reversed ranges, a missing file, a value above 65535, register 0 and a stray argument.
TEST(DongleSim, RejectsBadCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {"-key", "xyz"},
      {"-key", "0011"},
      {"-fault", "nope"},
      {"-fault", "delay:1"},
      {"-fault", "close:0"},
      {"-fault", "silent:5-2"},
      {"-registers", "/nonexistent/registers.json"},
      {"-registers", WriteRegisterFile(R"({"5001": 70000})")},
      {"-registers", WriteRegisterFile(R"({"0": 1})")},
      {"-profile", "night"},
      {"-listen", "127.0.0.1:0", "extra"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    Result<std::unique_ptr<testsupport::Process>> p = testsupport::Process::Start(DONGLE_SIM_PATH, args);
    // Starting succeeds even for a bad command line; the refusal shows up as exit status 2 with
    // the usage text.
    ASSERT_TRUE(p.ok()) << p.error().message();
    std::optional<int> status = (*p)->Wait(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 2);
    EXPECT_NE((*p)->Stderr().find("Usage of dongle_sim"), std::string::npos) << (*p)->Stderr();
  }
}

// The built-in day, hour by hour over two local days.
TEST(DayProfile, BehavesLikeASolarDay) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // Lets mktime work out whether summer time held at midnight, which can differ from now on a day
  // when the clocks change.
  tm.tm_isdst = -1;
  const auto midnight = std::chrono::system_clock::from_time_t(std::mktime(&tm));

  auto u32 = [](std::map<std::uint16_t, std::uint16_t>& r, std::uint16_t reg) {
    // The low word sits in the lower register: 1 in reg and 2 in reg + 1 make 0x00020001. Indexing
    // the map inserts 0 for a register the profile does not list, which is why the map is not
    // const.
    return static_cast<std::uint32_t>(r[reg + 1]) << 16 | r[reg];
  };
  // Reads the same two words as two's complement, so both words at ffff mean -1; the checks below
  // take negative values as export.
  auto s32 = [&](std::map<std::uint16_t, std::uint16_t>& r, std::uint16_t reg) {
    return static_cast<std::int32_t>(u32(r, reg));
  };
  // 32-bit counters that may stand still but never fall from one sample to the next, across
  // midnight as well.
  const std::uint16_t kCounters[] = {5004, 5006, 5095, 5099, 5144};
  std::map<std::uint16_t, std::uint16_t> prev = dongle_sim::DayProfileAt(midnight);
  // Two days of 24 hours with six samples an hour, 288 steps in all; step 0 is the midnight sample
  // already in prev.
  for (int step = 1; step <= 2 * 24 * 6; ++step) {
    const auto t = midnight + std::chrono::minutes(10 * step);
    std::map<std::uint16_t, std::uint16_t> r = dongle_sim::DayProfileAt(t);
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm lt{};
    localtime_r(&tt, &lt);
    // 144 ten-minute steps make a day, so the division gives the day index for the failure
    // message.
    SCOPED_TRACE(fmt::format("day {} {:02}:{:02}", step / 144, lt.tm_hour, lt.tm_min));
    for (std::uint16_t reg : kCounters) EXPECT_GE(u32(r, reg), u32(prev, reg)) << "counter " << reg;
    // Leaves out the first ten minutes of the day, so the sample at midnight may drop back while
    // the later ones must hold or grow.
    if (!(lt.tm_hour == 0 && lt.tm_min < 10)) {
      EXPECT_GE(r[5003], prev[5003]) << "daily yield restarts only at midnight";
    }
    EXPECT_EQ(r[5001], 50);
    // The samples lie on whole ten-minute marks counted from midnight, so an exact minute such as
    // 03:00 or 12:30 is hit.
    if (lt.tm_hour == 3 && lt.tm_min == 0) {
      EXPECT_EQ(u32(r, 5017), 0u) << "no PV at night";
      EXPECT_GT(s32(r, 5083), 0) << "importing at night";
    }
    if (lt.tm_hour == 12 && lt.tm_min == 30) {
      EXPECT_GT(u32(r, 5017), 2000u) << "PV at noon";
      EXPECT_GT(r[5012], 0) << "string current at noon";
      EXPECT_LT(s32(r, 5083), 0) << "exporting at noon";
    }
    EXPECT_GE(r[5036], 499);
    EXPECT_LE(r[5036], 501);
    for (std::uint16_t reg :
         std::initializer_list<std::uint16_t>{5003, 5008, 5011, 5012, 5013, 5014, 5019, 5022, 5036, 5113, 5148}) {
      // ff ff is what the misread fault above serves, so a regular value must not look the same. A
      // register absent from the profile reads 0 here and passes.
      EXPECT_NE(r[reg], 0xFFFF) << "register " << reg << " must never read as a misread";
    }
    // Moved only after the last check, as r is left unspecified by it.
    prev = std::move(r);
  }
}

}  // namespace
}  // namespace inverter::dongle
