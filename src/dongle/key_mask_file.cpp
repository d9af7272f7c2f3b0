#include "dongle/key_mask_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/logger.h"
#include "dongle/key_mask.h"

namespace inverter::dongle {
namespace {

// Written once before any thread starts (see the header), read-only after.
KeyMask activeMask = kKeyMask;

// A mask file is a few dozen bytes; anything much longer is not one, and is not read further.
constexpr std::size_t kMaxFileSize = 4096;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Wipes the buffer that held the mask's digits whatever way the read ends.
struct Cleansed {
  char* data;
  std::size_t size;
  ~Cleansed() { OPENSSL_cleanse(data, size); }
};

// Whether `path` names a file directly inside the service's credentials directory. systemd makes
// that directory the service's alone and, where it sits on a tmpfs, grants the service's user
// read access by an ACL, which shows as group bits in the mode: the mode says nothing there.
bool InCredentialsDirectory(std::string_view path) {
  const char* env = std::getenv("CREDENTIALS_DIRECTORY");
  if (env == nullptr || *env == '\0') return false;
  std::string_view dir = env;
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return parent == dir && slash + 1 < path.size();
}

}  // namespace

const KeyMask& keyMask() { return activeMask; }

void setKeyMask(const KeyMask& mask) { activeMask = mask; }

Result<KeyMask> readKeyMaskFile(const std::string& path) {
  auto fail = [&path](const std::string& why) { return Errorf("key mask file {}: {}", path, why); };

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(fmt::format("cannot be read: {}", std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // The mode of what was opened, not of what the path names by the time it is checked.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(fmt::format("cannot be read: {}", std::strerror(errno)));
  if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0 && !InCredentialsDirectory(path)) {
    return fail(
        fmt::format("mode {:04o} lets group or others read or write it; make it its owner's alone: chmod 600 {}",
                    st.st_mode & 07777, path));
  }

  char buf[kMaxFileSize + 1];
  Cleansed wipe{buf, sizeof buf};
  std::size_t len = 0;
  while (len < sizeof buf) {
    ssize_t n = ::read(fd, buf + len, sizeof buf - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("cannot be read: {}", std::strerror(errno)));
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  if (len > kMaxFileSize) return fail(fmt::format("longer than {} bytes; want 32 hexadecimal digits", kMaxFileSize));

  std::size_t begin = 0, end = len;
  while (begin < end && IsSpace(buf[begin])) ++begin;
  while (end > begin && IsSpace(buf[end - 1])) --end;
  // The texts say how the content is wrong, never what it holds.
  if (end - begin != 32) {
    return fail(fmt::format("holds {} characters (white space around them aside); want exactly 32 hexadecimal digits",
                            end - begin));
  }
  KeyMask mask{};
  for (std::size_t i = 0; i < mask.size(); ++i) {
    int hi = HexDigit(buf[begin + 2 * i]), lo = HexDigit(buf[begin + 2 * i + 1]);
    if (hi < 0 || lo < 0) {
      OPENSSL_cleanse(mask.data(), mask.size());
      return fail("holds a character that is not a hexadecimal digit; want exactly 32 hexadecimal digits");
    }
    mask[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return mask;
}

void loadKeyMaskFileOrExit(const std::string& path) {
  if (path.empty()) return;
  Result<KeyMask> mask = readKeyMaskFile(path);
  if (!mask.ok()) Fatalf("{}", mask.error());
  setKeyMask(*mask);
}

}  // namespace inverter::dongle
