/*
 * Checks an Authorization header in two stages: a cheap compare with a remembered digest, then
 * bcrypt if that does not settle it. Allows and Quick both go through Check, which decodes the
 * header, computes Key and looks at the user's cached digest; only Allows goes on to Bcrypt, and a
 * success there fills the cache that later calls hit. The set of users is fixed after
 * construction, so cacheMu_ guards just the cached digests, and bcryptMu_ the scratch area.
 */
#include "http/basic_auth.h"

// The low-level SHA-256 functions: the one-shot SHA256() goes through EVP, which would bring
// most of libcrypto into the binary.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <crypt.h>
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/logger.h"

namespace inverter::http {
namespace {

constexpr std::string_view kScheme = "basic";

// The two digits after the four-character prefix: "$2y$12$..." gives 1 * 10 + 2 = 12. The hash
// must have at least six characters.
int Cost(const std::string& hash) { return (hash[4] - '0') * 10 + (hash[5] - '0'); }

// libcrypt is loaded when the first users are configured, not linked: linked, all of its hash
// methods would sit in every exporter's resident memory, users or not.
struct Crypt {
  decltype(&::crypt_r) crypt_r = nullptr;
  decltype(&::crypt_gensalt_rn) crypt_gensalt_rn = nullptr;
};

// The static local runs the load once, even when several threads arrive together. Either both
// pointers are set or both are null.
[[gnu::cold]] const Crypt& LoadCrypt() {
  static const Crypt loaded = [] {
    Crypt c;
    // Never closed; without it every check fails (and says so once).
    void* lib = ::dlopen("libcrypt.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib != nullptr) {
      c.crypt_r = reinterpret_cast<decltype(&::crypt_r)>(::dlsym(lib, "crypt_r"));
      c.crypt_gensalt_rn = reinterpret_cast<decltype(&::crypt_gensalt_rn)>(::dlsym(lib, "crypt_gensalt_rn"));
    }
    if (c.crypt_r == nullptr || c.crypt_gensalt_rn == nullptr) {
      DefaultLogger().Print("basic auth: cannot load crypt_r from libcrypt.so.1: every password is refused");
      c = Crypt{};
    }
    return c;
  }();
  return loaded;
}

}  // namespace

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool DecodeBase64(std::string_view in, std::string& out) {
  out.clear();
  // Padding is dropped only when the whole length is a multiple of four: "QQ==" becomes "QQ",
  // while in "QQ=" the sign stays and fails below.
  if (in.size() % 4 == 0 && in.size() >= 4) {
    if (in.ends_with("=="))
      in.remove_suffix(2);
    else if (in.ends_with("="))
      in.remove_suffix(1);
  }
  // One character over carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return false;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      return false;
    // Bits shifted out at the top are already written, since at most 12 are pending. "QQ" gives 16
    // * 64 + 16 = 1040 with 12 bits; 1040 >> 4 is 65, 'A', and 4 zero bits remain.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, as a canonical encoder writes them.
  return (acc & ((1u << bits) - 1)) == 0;
}

[[gnu::cold]] BasicAuth::BasicAuth(std::map<std::string, std::string> users) {
  int cost = 4;
  for (auto& [name, hash] : users) {
    cost = std::max(cost, Cost(hash));
    users_.emplace(name, User{std::move(hash)});
  }
  // The stand-in: a real bcrypt setting, so that checking against it costs a full bcrypt, and a
  // digest part no password yields (crypt writes no '*' there).
  const Crypt& lib = LoadCrypt();
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (lib.crypt_gensalt_rn != nullptr &&
      lib.crypt_gensalt_rn("$2y$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting) != nullptr) {
    standIn_ = setting;
  } else {
    standIn_ = fmt::format("$2y${:02}$abcdefghijklmnopqrstuu", cost);
  }
  // Pads to 60 characters, the length of a bcrypt hash: a 29-character setting gets 31 stars.
  standIn_.append(60 - std::min<std::size_t>(standIn_.size(), 60), '*');
  std::size_t got = 0;
  while (got < salt_.size()) {
    ssize_t n = getrandom(salt_.data() + got, salt_.size() - got, 0);
    if (n > 0)
      got += static_cast<std::size_t>(n);
    else if (errno != EINTR)
      break;
  }
}

BasicAuth::~BasicAuth() = default;

BasicAuth::Digest BasicAuth::Key(std::string_view user, std::string_view password) const {
  std::string in;
  in.reserve(salt_.size() + user.size() + password.size() + 1);
  in.append(reinterpret_cast<const char*>(salt_.data()), salt_.size());
  in.append(user);
  // Keeps the pairs apart: "ab" with "c" and "a" with "bc" would otherwise hash alike.
  in.push_back('\0');
  in.append(password);
  Digest d;
  SHA256_CTX sha;
  SHA256_Init(&sha);
  SHA256_Update(&sha, in.data(), in.size());
  SHA256_Final(d.data(), &sha);
  OPENSSL_cleanse(&sha, sizeof sha);
  std::fill(in.begin(), in.end(), '\0');
  return d;
}

bool BasicAuth::Bcrypt(const std::string& hash, const std::string& password) {
  const Crypt& lib = LoadCrypt();
  if (lib.crypt_r == nullptr) return false;
  MutexLock lk(bcryptMu_);
  if (!scratch_) scratch_ = std::make_unique<crypt_data>();
  std::memset(scratch_.get(), 0, sizeof(crypt_data));
  const char* out = lib.crypt_r(password.c_str(), hash.c_str(), scratch_.get());
  // crypt_r takes the cost and salt from `hash` and returns a whole hash, equal to `hash` only for
  // the right password. `out` points into the scratch area, so the compare must come before the
  // wipe and under the lock.
  bool ok = out != nullptr && ConstantTimeEquals(out, hash);
  std::memset(scratch_.get(), 0, sizeof(crypt_data));
  return ok;
}

BasicAuth::Verdict BasicAuth::Check(std::string_view authorization, bool bcrypt) {
  if (authorization.size() <= kScheme.size() || authorization[kScheme.size()] != ' ') return Verdict::kDeny;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) return Verdict::kDeny;
  }
  std::string_view b64 = authorization.substr(kScheme.size());
  while (!b64.empty() && b64.front() == ' ') b64.remove_prefix(1);
  std::string decoded;
  if (!DecodeBase64(b64, decoded)) return Verdict::kDeny;
  // The first colon splits, so a password may hold colons: "a:b:c" is user "a" with password
  // "b:c".
  auto colon = decoded.find(':');
  // A NUL would end the password early for crypt: "secret\0junk" must not pass as "secret".
  if (colon == std::string::npos || decoded.find('\0', colon) != std::string::npos) {
    std::fill(decoded.begin(), decoded.end(), '\0');
    return Verdict::kDeny;
  }
  std::string name = decoded.substr(0, colon);
  std::string password = decoded.substr(colon + 1);
  std::fill(decoded.begin(), decoded.end(), '\0');

  const Digest key = Key(name, password);
  auto it = users_.find(name);
  bool hit = false;
  {
    MutexLock lk(cacheMu_);
    if (it != users_.end() && it->second.cached) {
      hit = ConstantTimeEquals({reinterpret_cast<const char*>(key.data()), key.size()},
                               {reinterpret_cast<const char*>(it->second.good.data()), it->second.good.size()});
    }
  }
  Verdict verdict = hit ? Verdict::kAllow : Verdict::kBcrypt;
  if (!hit && bcrypt) {
    const bool known = it != users_.end();
    // `known` is tested after the call, since testing it first would skip bcrypt for an unknown
    // user and answer faster.
    const bool ok = Bcrypt(known ? it->second.hash : standIn_, password) && known;
    verdict = ok ? Verdict::kAllow : Verdict::kDeny;
    if (ok) {
      // Taken only now, not during bcrypt, so that remembered users are not held up by a slow
      // check.
      MutexLock lk(cacheMu_);
      it->second.good = key;
      it->second.cached = true;
    }
  }
  std::fill(password.begin(), password.end(), '\0');
  return verdict;
}

bool BasicAuth::Allows(std::string_view authorization) { return Check(authorization, true) == Verdict::kAllow; }

// Does not wait for bcryptMu_, even while another thread runs bcrypt. An unknown user gets kBcrypt
// just as a wrong password does.
BasicAuth::Verdict BasicAuth::Quick(std::string_view authorization) { return Check(authorization, false); }

}  // namespace inverter::http
