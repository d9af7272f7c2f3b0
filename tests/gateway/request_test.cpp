// The gateway's judgement of client bytes: what is carried, what the gateway answers itself,
// what closes the connection, and how much of the buffer each request takes.
#include "gateway/request.h"

#include <gtest/gtest.h>

#include "support/fake_conn.h"

namespace inverter::gateway {
namespace {

using testsupport::Hex;
using testsupport::ToHex;

// The cases also fix the order of judgement. The header comes first: a bad protocol id or length
// closes the connection, even when the body has not arrived. Then the function decides, so a
// malformed write with writes off gets exception 1. Only then are the quantity and size checked,
// which gives exception 3.
TEST(ParseRequest, Table) {
  struct Case {
    const char* name;
    const char* in;
    bool writes;
    Verdict verdict;
    // Stays 0 for the verdicts carry, close and incomplete, so the test also checks that no
    // exception code is set with them.
    std::uint8_t exception = 0;
  };
  // Quantities are tested at their limits: 07 d0 is 2000 bits and is carried, 07 d1 is 2001 and is
  // not; 7d is 125 registers and 7e is 126. Ten coils need two bytes, so a byte count of 1 is
  // wrong. A length field of 2, a unit id and a function code, is the shortest that gets an
  // answer; 0, 1 and 255 close the connection.
  const Case cases[] = {
      {"read input registers", "00 07 00 00 00 06 01 04 13 88 00 18", false, Verdict::carry},
      {"read coils, 2000 bits", "00 01 00 00 00 06 05 01 00 00 07 d0", false, Verdict::carry},
      {"read discrete inputs, 2001 bits", "00 01 00 00 00 06 05 02 00 00 07 d1", false, Verdict::answer, 3},
      {"read holding registers, 125", "00 01 00 00 00 06 01 03 00 00 00 7d", false, Verdict::carry},
      {"read holding registers, 126", "00 01 00 00 00 06 01 03 00 00 00 7e", false, Verdict::answer, 3},
      {"read holding registers, 0", "00 01 00 00 00 06 01 03 00 00 00 00", false, Verdict::answer, 3},
      {"a read one byte short", "00 01 00 00 00 05 01 03 00 00 01", false, Verdict::answer, 3},
      {"a read one byte long", "00 01 00 00 00 07 01 04 00 00 00 01 00", false, Verdict::answer, 3},
      {"function code alone", "00 01 00 00 00 02 01 04", false, Verdict::answer, 3},
      {"write single register, writes off", "00 01 00 00 00 06 01 06 00 01 00 03", false, Verdict::answer, 1},
      {"write single register, writes on", "00 01 00 00 00 06 01 06 00 01 00 03", true, Verdict::carry},
      {"malformed write, writes off: the function decides first", "00 01 00 00 00 03 01 10 00", false, Verdict::answer,
       1},
      {"write single coil on", "00 01 00 00 00 06 01 05 00 01 ff 00", true, Verdict::carry},
      {"write single coil, value neither on nor off", "00 01 00 00 00 06 01 05 00 01 12 34", true, Verdict::answer, 3},
      {"write multiple coils, 10 in 2 bytes", "00 01 00 00 00 09 01 0f 00 00 00 0a 02 ff 03", true, Verdict::carry},
      {"write multiple coils, byte count wrong", "00 01 00 00 00 09 01 0f 00 00 00 0a 01 ff 03", true, Verdict::answer,
       3},
      {"write multiple registers, 2", "00 01 00 00 00 0b 01 10 00 00 00 02 04 00 01 00 02", true, Verdict::carry},
      {"write multiple registers, data short of the byte count", "00 01 00 00 00 0a 01 10 00 00 00 02 04 00 01 00",
       true, Verdict::answer, 3},
      {"mask write register", "00 01 00 00 00 08 01 16 00 04 00 f2 00 25", true, Verdict::carry},
      {"read/write multiple registers", "00 01 00 00 00 0f 01 17 00 03 00 06 00 0e 00 02 04 00 ff 00 ff", true,
       Verdict::carry},
      {"read/write multiple registers, 122 to write", "00 01 00 00 00 0b 01 17 00 03 00 06 00 0e 00 7a 04", true,
       Verdict::answer, 3},
      {"read FIFO queue is not carried", "00 01 00 00 00 04 01 18 04 de", true, Verdict::answer, 1},
      {"unknown function", "00 01 00 00 00 02 01 2b", true, Verdict::answer, 1},
      {"exception bit set", "00 01 00 00 00 06 01 83 00 00 00 01", true, Verdict::answer, 1},
      {"protocol id 1", "00 01 00 01 00 06 01 03 00 00 00 01", false, Verdict::close},
      {"length field 1", "00 01 00 00 00 01 01", false, Verdict::close},
      {"length field 0, header only", "00 01 00 00 00 00 01", false, Verdict::close},
      {"length field 255", "00 01 00 00 00 ff 01", false, Verdict::close},
      {"header cut short", "00 01 00 00 00 06", false, Verdict::incomplete},
      {"body cut short", "00 01 00 00 00 06 01 03 00 00 00", false, Verdict::incomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::ByteVector in = Hex(c.in);
    Parsed p = parseRequest(in, c.writes);
    EXPECT_EQ(p.verdict, c.verdict);
    EXPECT_EQ(p.exception, c.exception);
    if (c.verdict == Verdict::carry || c.verdict == Verdict::answer) {
      // An answered request is taken from the buffer whole, just like a carried one, so that the
      // next request starts at the right byte.
      EXPECT_EQ(p.consumed, in.size());
      EXPECT_EQ(p.transactionId, in[0] << 8 | in[1]);
      EXPECT_EQ(p.unitId, in[6]);
      EXPECT_EQ(p.functionCode, in[7]);
      // The data begins after the 7-byte header and the function code, at offset 8.
      EXPECT_EQ(ToHex(p.data), ToHex(std::span(in).subspan(8)));
    } else {
      // Nothing is taken for an incomplete request, so its bytes stay in the buffer until the rest
      // arrives.
      EXPECT_EQ(p.consumed, 0u);
    }
  }
}

TEST(ParseRequest, TakesOneRequestOfSeveral) {
  // The first request takes 12 bytes: 6 up to and including the length field, then the 6 it
  // announces. The second announces 6 as well but only 4 are there.
  const testsupport::ByteVector in = Hex("00 01 00 00 00 06 02 03 00 00 00 01  00 02 00 00 00 06 02 04 00 00");
  Parsed p = parseRequest(in, false);
  ASSERT_EQ(p.verdict, Verdict::carry);
  EXPECT_EQ(p.consumed, 12u);
  // The caller moves on by the consumed count and parses again from there.
  EXPECT_EQ(parseRequest(std::span(in).subspan(12), false).verdict, Verdict::incomplete);
}

TEST(Replies, CarryTheRequestsIds) {
  std::vector<std::uint8_t> out;
  // The length is worked out from the payload: 4 bytes and the unit id make 5. The exception's
  // length is 3, and function 10 goes out as 90. Both calls add to the end of the same buffer, so
  // several replies can be gathered before a write.
  appendReply(out, 0xBEEF, 7, Hex("03 02 00 2a"));
  appendException(out, 0x0102, 9, 0x10, 6);
  EXPECT_EQ(ToHex(out), "be ef 00 00 00 05 07 03 02 00 2a 01 02 00 00 00 03 09 90 06");
}

}  // namespace
}  // namespace inverter::gateway
