/*
 * Checks how a mask is read from a file and how it then reaches the key exchange. WriteFile lays
 * down a file with a given content and mode, and readKeyMaskFile must either return the 16 bytes
 * or refuse with an exact error text that names the path. The last two tests change process-wide
 * state, an environment variable and the mask in force, and put it back before the assertions that
 * follow, because a failed ASSERT leaves the test at once.
 */
#include "dongle/key_mask_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "dongle/key_exchange.h"
#include "dongle/key_mask.h"
#include "support/fake_conn.h"

namespace inverter::dongle {
namespace {

const char kMaskHex[] = "00112233445566778899aabbccddeeff";
// The same 16 bytes as kMaskHex; the two must be changed together.
const KeyMask kMask = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// Gives back the path of a fresh file. The process id in the name keeps test processes running
// side by side apart. The old file is unlinked first because a loop reuses the name, and one left
// at mode 0400 could not be opened for writing by an ordinary user.
std::string WriteFile(const std::string& name, const std::string& content, mode_t mode) {
  std::string path = ::testing::TempDir() + "key_mask_" + std::to_string(::getpid()) + "_" + name;
  ::unlink(path.c_str());
  // The temporary stream closes at the end of this statement, so the content is written before
  // chmod may take write permission away. The chmod also makes the mode exact, whatever the umask.
  std::ofstream(path) << content;
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(KeyMaskFile, Reads) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"bare", kMaskHex},
      {"line", std::string(kMaskHex) + "\n"},
      {"white space around", std::string(" \t\r\n") + kMaskHex + "\r\n\n  "},
      {"upper case", "00112233445566778899AABBCCDDEEFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (mode_t mode : {mode_t{0600}, mode_t{0400}}) {
      std::string path = WriteFile("good", c.content, mode);
      Result<KeyMask> mask = readKeyMaskFile(path);
      ASSERT_TRUE(mask.ok()) << mask.error().message();
      EXPECT_EQ(*mask, kMask);
    }
  }
}

TEST(KeyMaskFile, Refuses) {
  // Close to a mask, so that an error text quoting the content would show it.
  const std::string near = "a1b2c3d4e5f60718293a4b5c6d7e8f9";  // 31 digits
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string want;  // after "key mask file PATH: "
  };
  // Three of the cases have exactly 32 characters, so that the digits and not the length are at
  // fault: 31 + "g", 16 + a space + 15, and "0x" + 30.
  const Case cases[] = {
      {"31 digits", near, 0600,
       "holds 31 characters (white space around them aside); want exactly 32 hexadecimal digits"},
      {"33 digits", near + "00", 0600,
       "holds 33 characters (white space around them aside); want exactly 32 hexadecimal digits"},
      {"empty", "\n", 0600, "holds 0 characters (white space around them aside); want exactly 32 hexadecimal digits"},
      {"not hex", near + "g", 0600,
       "holds a character that is not a hexadecimal digit; want exactly 32 hexadecimal digits"},
      {"space inside", "0011223344556677 8899aabbccddeef", 0600,
       "holds a character that is not a hexadecimal digit; want exactly 32 hexadecimal digits"},
      {"0x prefix", "0x00112233445566778899aabbccddee", 0600,
       "holds a character that is not a hexadecimal digit; want exactly 32 hexadecimal digits"},
      {"huge", std::string(5000, 'a'), 0600, "longer than 4096 bytes; want 32 hexadecimal digits"},
      {"group reads", kMaskHex, 0640,
       "mode 0640 lets group or others read or write it; make it its owner's alone: chmod 600 "},
      {"others read", kMaskHex, 0604,
       "mode 0604 lets group or others read or write it; make it its owner's alone: chmod 600 "},
      {"others write", kMaskHex, 0602,
       "mode 0602 lets group or others read or write it; make it its owner's alone: chmod 600 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = WriteFile("bad", c.content, c.mode);
    Result<KeyMask> mask = readKeyMaskFile(path);
    ASSERT_FALSE(mask.ok());
    std::string want = "key mask file " + path + ": " + c.want;
    // A text ending in a space is one whose chmod advice closes with the path, known only at run
    // time.
    if (c.want.ends_with(' ')) want += path;
    EXPECT_EQ(mask.error().message(), want);
    // The two needles are the beginnings of `near` and kMaskHex: an error must not quote what the
    // file holds.
    EXPECT_EQ(mask.error().message().find("a1b2c3"), std::string::npos);
    EXPECT_EQ(mask.error().message().find("00112233"), std::string::npos);
  }
}

TEST(KeyMaskFile, Unreadable) {
  std::string missing = ::testing::TempDir() + "key_mask_missing_" + std::to_string(::getpid());
  Result<KeyMask> mask = readKeyMaskFile(missing);
  ASSERT_FALSE(mask.ok());
  EXPECT_EQ(mask.error().message(), "key mask file " + missing + ": cannot be read: No such file or directory");

  std::string dir = ::testing::TempDir() + "key_mask_dir_" + std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0700);
  // Mode 0700 has no group or other bits, so the mode rule cannot be the reason for this refusal.
  mask = readKeyMaskFile(dir);
  ::rmdir(dir.c_str());
  ASSERT_FALSE(mask.ok());
  EXPECT_EQ(mask.error().message(), "key mask file " + dir + ": cannot be read: Is a directory");
}

// systemd's credentials directory is the service's alone; on a tmpfs it grants the service's
// user read access by an ACL, so its files may show group bits. Only a file directly in that
// directory is spared the mode check.
TEST(KeyMaskFile, CredentialsDirectorySparesTheModeCheck) {
  std::string dir = ::testing::TempDir() + "key_mask_creds_" + std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0700);
  std::string inside = dir + "/key-mask";
  std::ofstream(inside) << kMaskHex;
  ::chmod(inside.c_str(), 0440);
  // Same content and mode as the file inside, so only the directory can explain a different
  // outcome.
  std::string beside = WriteFile("beside_creds", kMaskHex, 0440);

  ASSERT_FALSE(readKeyMaskFile(inside).ok()) << "no credentials directory: the mode counts";
  ::setenv("CREDENTIALS_DIRECTORY", (dir + "/").c_str(), 1);
  // The variable holds the directory with a trailing slash, which must not spoil the match.
  Result<KeyMask> mask = readKeyMaskFile(inside);
  Result<KeyMask> other = readKeyMaskFile(beside);
  ::unsetenv("CREDENTIALS_DIRECTORY");
  ::unlink(inside.c_str());
  ::rmdir(dir.c_str());
  ASSERT_TRUE(mask.ok()) << mask.error().message();
  EXPECT_EQ(*mask, kMask);
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().message().find("mode 0440 lets group or others"), std::string::npos);
}

// The mask in force is what the key exchange XORs the material with.
TEST(KeyMaskFile, KeyExchangeUsesTheMaskInForce) {
  ASSERT_EQ(keyMask(), kKeyMask);
  // With equal masks the test would pass even if setKeyMask had no effect.
  ASSERT_NE(kMask, kKeyMask);
  setKeyMask(kMask);
  testsupport::FakeConn fake;
  testsupport::ByteVector reply = testsupport::Hex("68 68 00 00 00 13 f7 04 10 0123456789abcdef fedcba9876543210");
  fake.AddRead(reply);
  Result<std::optional<AesKey>> key = getKey(fake);
  setKeyMask(kKeyMask);
  ASSERT_TRUE(key.ok()) << key.error().message();
  ASSERT_TRUE(key->has_value());
  // The material starts after nine header bytes. For i = 1 that is 0x23 ^ 0x11 = 0x32.
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ((*key)->bytes[i], reply[9 + i] ^ kMask[i]) << i;
}

}  // namespace
}  // namespace inverter::dongle
