/*
 * Checks a block cipher that works in place on whole 16-byte blocks under a 16-byte key. Encrypt
 * and Decrypt report failure through a returned error that tests true, so a false result is
 * success. The tests compare against a published vector, show that blocks do not influence each
 * other, and pin which sizes are refused.
 */
#include "dongle/aes_cipher.h"

#include <gtest/gtest.h>

#include "support/fake_conn.h"

namespace inverter::dongle {
namespace {

using testsupport::ByteVector;
using testsupport::Hex;
using testsupport::ToHex;

// Gives null after recording the failure, so callers must assert on the pointer before using it.
std::unique_ptr<AesCipher> MustCipher(const ByteVector& key) {
  Result<std::unique_ptr<AesCipher>> c = AesCipher::New(key);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(c).value() : nullptr;
}

// FIPS-197 appendix C.1.
TEST(AesCipher, KnownAnswer) {
  auto c = MustCipher(Hex("000102030405060708090a0b0c0d0e0f"));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->BlockSize(), 16u);
  ByteVector block = Hex("00112233445566778899aabbccddeeff");
  ASSERT_FALSE(c->Encrypt(block));
  EXPECT_EQ(ToHex(block), ToHex(Hex("69c4e0d86a7b0430d8cdb78070b4c55a")));
  ASSERT_FALSE(c->Decrypt(block));
  EXPECT_EQ(ToHex(block), ToHex(Hex("00112233445566778899aabbccddeeff")));
}

// No chaining: each block is enciphered alone, so equal blocks give equal ciphertext, call
// after call on the same reused contexts.
TEST(AesCipher, EqualBlocksEncryptAlike) {
  auto c = MustCipher(Hex("2b7e151628aed2a6abf7158809cf4f3c"));
  ASSERT_NE(c, nullptr);
  ByteVector two(32, 0x5a);
  ASSERT_FALSE(c->Encrypt(two));
  EXPECT_EQ(ToHex(std::span(two).first(16)), ToHex(std::span(two).last(16)));
  ByteVector one(16, 0x5a);
  ASSERT_FALSE(c->Encrypt(one));
  EXPECT_EQ(ToHex(one), ToHex(std::span(two).first(16)));
  ASSERT_FALSE(c->Decrypt(two));
  EXPECT_EQ(two, ByteVector(32, 0x5a));
}

TEST(AesCipher, Errors) {
  // 32 bytes would be a valid AES-256 key, but only the 16-byte size is accepted here.
  for (std::size_t size : {0u, 15u, 17u, 32u}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(AesCipher::New(ByteVector(size, 1)).ok());
  }
  auto c = MustCipher(ByteVector(16, 1));
  ASSERT_NE(c, nullptr);
  ByteVector partial(20, 0);
  EXPECT_TRUE(c->Encrypt(partial));
  EXPECT_TRUE(c->Decrypt(partial));
  EXPECT_EQ(partial, ByteVector(20, 0)) << "a refused call leaves the bytes alone";
  // Zero bytes are a whole number of blocks, so an empty buffer succeeds, unlike the 20-byte one.
  ByteVector none;
  EXPECT_FALSE(c->Encrypt(none));
}

}  // namespace
}  // namespace inverter::dongle
