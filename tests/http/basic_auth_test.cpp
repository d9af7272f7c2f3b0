/*
 * Tests the check of HTTP Basic credentials against bcrypt hashes, along with the base64 decoder
 * and the constant-time comparison. Encode and Basic build the Authorization headers, so the login
 * tests do not rely on the decoder under test to make their input. BasicAuth is asked repeatedly,
 * by one thread and by several, because it remembers good passwords and its answers must not
 * depend on what was asked before.
 */
#include "http/basic_auth.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace inverter::http {
namespace {

// bcrypt (cost 4) of "hello" and of "pass:word".
constexpr const char* kHello = "$2y$04$KrPYIps21iCTYRNjyuwOcuGAUCsnaBMQFTu7EYGiNDhYcXgVlz3qC";
constexpr const char* kColon = "$2y$04$lxGAZEvCnzAnnO25gII6qexqVtNitY5D2IyfuETyGZ8KWVd3P4eE6";

std::string Encode(std::string_view s) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Adding to i, and not subtracting from the unsigned size, keeps inputs shorter than three bytes
  // from wrapping round.
  for (; i + 2 < s.size(); i += 3) {
    // The casts keep bytes of 0x80 and above from turning negative and setting the higher bits.
    auto v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
             static_cast<unsigned char>(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  // One byte left gives two characters, the missing bits being zero: "a" becomes "YQ==". Two bytes
  // left give three characters and one "=".
  if (i + 1 == s.size()) {
    auto v = static_cast<unsigned char>(s[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == s.size()) {
    auto v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

using Users = std::map<std::string, std::string>;

std::string Basic(std::string_view userPassword) { return "Basic " + Encode(userPassword); }

TEST(BasicAuthTest, OnlyAKnownUserWithTheirPasswordPasses) {
  // The case with a NUL passes its length, 13, to std::string. Without it the text would end at
  // the NUL and become alice's valid login.
  BasicAuth auth(Users{{"alice", kHello}, {"bob", kColon}});
  struct Case {
    std::string header;
    bool ok;
  } cases[] = {
      {Basic("alice:hello"), true},
      {Basic("bob:pass:word"), true},  // the user name ends at the first colon
      {"basic " + Encode("alice:hello"), true},
      {"BASIC   " + Encode("alice:hello"), true},
      {Basic("alice:hello!"), false},
      {Basic("alice:hell"), false},
      {Basic("alice:"), false},
      {Basic("Alice:hello"), false},
      {Basic("carol:hello"), false},
      {Basic(":hello"), false},
      {Basic("alicehello"), false},
      {Basic(std::string("alice:hello\0x", 13)), false},  // crypt would stop at the NUL
      {"Basic", false},
      {"Basic ", false},
      {"Bearer " + Encode("alice:hello"), false},
      {"Basic" + Encode("alice:hello"), false},
      {"Basic " + Encode("alice:hello") + "*", false},
      {"", false},
  };
  // Twice: the second round answers good passwords from the cache, which must not change a thing.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.header);
      EXPECT_EQ(auth.Allows(c.header), c.ok);
    }
  }
}

TEST(BasicAuthTest, ACachedPasswordIsOnlyThatUsersOwn) {
  BasicAuth auth(Users{{"alice", kHello}, {"bob", kColon}});
  ASSERT_TRUE(auth.Allows(Basic("alice:hello")));
  // alice's password has just been accepted, so a cache that looked at the password alone would
  // let bob in here.
  EXPECT_FALSE(auth.Allows(Basic("bob:hello")));
  EXPECT_FALSE(auth.Allows(Basic("alice:pass:word")));
  EXPECT_FALSE(auth.Allows(Basic("carol:hello")));
  // The refusals in between must not have disturbed what is remembered for alice.
  EXPECT_TRUE(auth.Allows(Basic("alice:hello")));
}

TEST(BasicAuthTest, ConcurrentChecksAgree) {
  BasicAuth auth(Users{{"alice", kHello}});
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // On each pass two threads send the right password and two the wrong one, so good and bad
        // checks mix on the one shared object.
        bool good = (i + t) % 2 == 0;
        if (auth.Allows(Basic(good ? "alice:hello" : "alice:nope")) != good) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

// Padding may be left out entirely but not in part: "YQ" decodes and "YQ=" does not. "YR==" fails
// because R leaves a 1 among the four spare bits, which have to be zero.
TEST(BasicAuthTest, Base64) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"", true, ""},        {"YQ==", true, "a"},        {"YQ", true, "a"},       {"YWI=", true, "ab"},
      {"YWJj", true, "abc"}, {"YWJjZA==", true, "abcd"}, {"YQ=", false, ""},      {"Y", false, ""},
      {"YR==", false, ""},   {"Y Q==", false, ""},       {"YQ==YQ==", false, ""}, {"YWJj-", false, ""},
      {"=", false, ""},      {"====", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    EXPECT_EQ(DecodeBase64(c.in, out), c.ok);
    // After a failure the content of out is not checked, so callers should go by the result alone.
    if (c.ok) {
      EXPECT_EQ(out, c.out);
    }
  }
}

// Covers equal, unequal and empty strings and different lengths; the time taken is not measured.
TEST(BasicAuthTest, ConstantTimeEquals) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEquals("\x01", "\x00"));
}

}  // namespace
}  // namespace inverter::http
