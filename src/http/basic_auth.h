// HTTP basic authentication against bcrypt hashes, as the shared web configuration gives them.
//
// A user's good password is remembered (as a salted SHA-256 digest, never in clear) after its
// first bcrypt check, so a scraper that sends the same password every time pays bcrypt once.
// Anything else pays a full bcrypt: a wrong password, and an unknown user too, checked against
// a stand-in hash of the highest cost among the users, so that timing does not tell which
// users exist. Comparisons are constant-time. bcrypt runs one at a time (as the other
// exporters do): a flood of wrong passwords takes one core, not all. Nothing here logs.
//
// Thread-safety: Allows may be called from any number of threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"

struct crypt_data;

namespace inverter::http {

class BasicAuth {
 public:
  // `users`: user -> bcrypt hash, each one with the form IsBcryptHash accepts.
  explicit BasicAuth(std::map<std::string, std::string> users);
  ~BasicAuth();
  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

  // Whether the value of a request's Authorization header names a user and that user's
  // password ("Basic " and base64 of user:password). False for anything malformed.
  bool Allows(std::string_view authorization);

  // What can be told without bcrypt: kAllow for a remembered good password, kDeny for a
  // malformed header, kBcrypt when only Allows (bcrypt) can tell. For callers that must not
  // block, such as an event loop: they hand kBcrypt on to a thread of their own.
  enum class Verdict { kAllow, kDeny, kBcrypt };
  Verdict Quick(std::string_view authorization);

 private:
  using Digest = std::array<std::uint8_t, 32>;
  struct User {
    std::string hash;
    Digest good{};        // guarded by cacheMu_
    bool cached = false;  // guarded by cacheMu_
  };
  Verdict Check(std::string_view authorization, bool bcrypt);
  Digest Key(std::string_view user, std::string_view password) const;
  bool Bcrypt(const std::string& hash, const std::string& password) EXCLUDES(bcryptMu_);

  std::map<std::string, User, std::less<>> users_;
  std::string standIn_;  // an unknown user's hash
  std::array<std::uint8_t, 32> salt_{};
  Mutex cacheMu_;  // guards each User's cache (good, cached)
  Mutex bcryptMu_;
  std::unique_ptr<crypt_data> scratch_ GUARDED_BY(bcryptMu_);  // 32 KiB, made on first use
};

// Decodes standard base64, with or without padding; false on anything else.
bool DecodeBase64(std::string_view in, std::string& out);

// Equality in time that depends only on the lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace inverter::http
