/*
 * Drives getKey over a scripted connection and checks both directions: the single request it
 * writes and what it makes of the reply. The queued chunks are the reply, and the expected key is
 * its 16 bytes of material XORed with kKeyMask. A reply without a key is still a success, holding
 * an empty optional, which sets it apart from the failures in the second test.
 */
#include "dongle/key_exchange.h"

#include <gtest/gtest.h>

#include "dongle/key_mask.h"
#include "support/fake_conn.h"

namespace inverter::dongle {
namespace {

using testsupport::ByteVector;
using testsupport::FakeConn;
using testsupport::Hex;
using testsupport::ToHex;

const char kRequestHex[] = "68 68 00 00 00 06 f7 04 0a e7 00 08";

// A 25-byte key reply with the given 16 bytes of material.
ByteVector KeyReply(const ByteVector& material) {
  // The length 0x13 = 19 counts f7 04 10 and the 16 bytes of material, which therefore start at
  // offset 9.
  ByteVector reply = Hex("68 68 00 00 00 13 f7 04 10");
  reply.insert(reply.end(), material.begin(), material.end());
  return reply;
}

ByteVector Masked(ByteVector material) {
  // Indexes without a check, so the material must hold at least 16 bytes.
  for (std::size_t i = 0; i < 16; ++i) material[i] ^= kKeyMask[i];
  return material;
}

TEST(GetKey, Outcomes) {
  const ByteVector one = Hex("00000000000000000000000000000001");
  const ByteVector mixed = Hex("0123456789abcdef fedcba9876543210");
  const ByteVector mixed_reply = KeyReply(mixed);
  struct Case {
    const char* name;
    std::vector<ByteVector> chunks;
    std::optional<ByteVector> want;  // the key, or none
    std::size_t left = 0;            // bytes that must stay in the stream
  };
  const Case cases[] = {
      {"all zero: no key", {KeyReply(ByteVector(16, 0x00))}, std::nullopt},
      {"all ff: no key", {KeyReply(ByteVector(16, 0xff))}, std::nullopt},
      {"15 zeros and a one is a key", {KeyReply(one)}, Masked(one)},
      {"reply in pieces",
       {ByteVector(mixed_reply.begin(), mixed_reply.begin() + 3),
        ByteVector(mixed_reply.begin() + 3, mixed_reply.end())},
       Masked(mixed)},
      {"excess stays in the stream", {KeyReply(mixed), Hex("01 00")}, Masked(mixed), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConn fake;
    for (const ByteVector& chunk : c.chunks) fake.AddRead(chunk);
    Result<std::optional<AesKey>> key = getKey(fake);
    ASSERT_TRUE(key.ok()) << key.error().message();
    ASSERT_EQ(fake.Writes().size(), 1u);
    EXPECT_EQ(ToHex(fake.Writes()[0]), kRequestHex);
    ASSERT_EQ(key->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(ToHex((*key)->bytes), ToHex(*c.want));
    }
    // Room for 8 bytes, more than a case leaves behind, so a surplus would show in the count too.
    ByteVector rest(8);
    EXPECT_EQ(fake.Read(rest).n, c.left);
  }
}

TEST(GetKey, Errors) {
  {
    FakeConn fake;
    ByteVector reply = KeyReply(ByteVector(16, 1));
    // Cuts the 25-byte reply to 20, so the stream ends 11 bytes into the material.
    reply.resize(20);
    fake.AddRead(reply);
    Result<std::optional<AesKey>> key = getKey(fake);
    ASSERT_FALSE(key.ok());
    EXPECT_TRUE(key.error().IsUnexpectedEnd());
    EXPECT_EQ(key.error().message(), "unexpected EOF");
  }
  {
    FakeConn fake;  // closes at once
    Result<std::optional<AesKey>> key = getKey(fake);
    ASSERT_FALSE(key.ok());
    EXPECT_TRUE(key.error().IsEndOfStream());
  }
  {
    FakeConn fake;
    Error broken = Error::New("write: broken pipe");
    fake.FailWrites(broken);
    // A good reply is waiting, so only the failed write can make getKey fail.
    fake.AddRead(KeyReply(ByteVector(16, 1)));
    Result<std::optional<AesKey>> key = getKey(fake);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error(), broken) << "unwrapped";
  }
}

}  // namespace
}  // namespace inverter::dongle
