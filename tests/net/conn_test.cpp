/*
 * Checks how ReadFull fills a buffer from a scripted connection. Each table case queues chunks and
 * perhaps a final error, then asks for four bytes and compares count and error. Further tests look
 * at what stays unread and at an empty buffer.
 */
#include "net/conn.h"

#include <gtest/gtest.h>

#include "support/fake_conn.h"

namespace inverter::net {
namespace {

using testsupport::FakeConn;
using testsupport::Hex;
using testsupport::ToHex;

TEST(ReadFullTest, EndsAsTheStreamDid) {
  const Error reset = Error::New("read tcp 1->2: read: connection reset by peer");
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    // An empty Error scripts no ending. Otherwise an end after zero bytes stays ErrEndOfStream,
    // after two of four it becomes ErrUnexpectedEnd, and other failures pass through unchanged.
    Error tail;  // scripted after the chunks
    std::size_t want_n;
    Error want;  // compared by identity
  };
  const Case cases[] = {
      {"pieces", {"00 01", "02", "03"}, Error(), 4, Error()},
      {"more than asked", {"00 01 02 03 04"}, Error(), 4, Error()},
      {"nothing then end", {}, ErrEndOfStream(), 0, ErrEndOfStream()},
      {"some then end", {"00", "01"}, ErrEndOfStream(), 2, ErrUnexpectedEnd()},
      {"some then failure", {"00"}, reset, 1, reset},
      {"nothing then failure", {}, reset, 0, reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConn conn;
    for (const auto& chunk : c.chunks) conn.AddRead(Hex(chunk));
    if (c.tail) conn.AddReadError(c.tail);
    std::vector<std::uint8_t> buf(4);
    IoResult r = ReadFull(conn, buf);
    EXPECT_EQ(r.n, c.want_n);
    EXPECT_TRUE(r.err == c.want) << r.err.message();
  }
}

TEST(ReadFullTest, TakesNoMoreThanAsked) {
  FakeConn conn;
  conn.AddRead(Hex("00 01 02 03 04 05"));
  std::vector<std::uint8_t> buf(4);
  ASSERT_FALSE(ReadFull(conn, buf).err);
  EXPECT_EQ(ToHex(buf), "00 01 02 03");
  // Larger than the two bytes left of six, so r.n shows exactly what ReadFull did not consume.
  std::vector<std::uint8_t> rest(8);
  IoResult r = conn.Read(rest);
  EXPECT_EQ(ToHex(std::span(rest).first(r.n)), "04 05");
}

TEST(ReadFullTest, EmptyBufferReadsNothing) {
  FakeConn conn;
  IoResult r = ReadFull(conn, {});
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(conn.ReadCalls(), 0);
}

}  // namespace
}  // namespace inverter::net
