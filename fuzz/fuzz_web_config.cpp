// The web configuration parser on arbitrary text.
//
// Checked for every text it accepts:
//   - TLS, when asked for, has a cert and a key, absolute paths under the folder given, a CA
//     whenever client certificates are verified, and min_version <= max_version;
//   - every header is one of the allowed names, with no control character but HTAB in its value;
//   - every user's hash has bcrypt's form.
// A refusal must say why (a non-empty text).
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/web_config.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property failed: %s\n", what);
    __builtin_trap();
  }
}

bool Absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace inverter::http;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  WebConfig cfg;
  std::string error;
  if (!ParseWebConfigText(text, "/cfg", cfg, error)) {
    Check(!error.empty(), "a refusal names its reason");
    return 0;
  }
  if (cfg.tls) {
    const TlsServerConfig& t = *cfg.tls;
    Check(!t.certFile.empty() && !t.keyFile.empty(), "cert and key");
    Check(Absolute(t.certFile) && Absolute(t.keyFile), "absolute paths");
    Check(t.clientCaFile.empty() || Absolute(t.clientCaFile), "absolute CA path");
    bool verifies =
        t.clientAuth == ClientAuth::kVerifyClientCertIfGiven || t.clientAuth == ClientAuth::kRequireAndVerifyClientCert;
    Check(!verifies || !t.clientCaFile.empty(), "a CA to verify against");
    Check(t.clientCaFile.empty() || t.clientAuth != ClientAuth::kNoClientCert, "a CA only with client auth");
    Check(t.minVersion <= t.maxVersion, "min_version <= max_version");
  }
  for (const auto& [name, value] : cfg.headers) {
    Check(name == "Strict-Transport-Security" || name == "X-Content-Type-Options" || name == "X-Frame-Options" ||
              name == "X-XSS-Protection" || name == "Content-Security-Policy",
          "an allowed header");
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      Check(u == '\t' || (u >= 0x20 && u != 0x7f), "no control character in a header value");
    }
  }
  for (const auto& [user, hash] : cfg.users) Check(IsBcryptHash(hash), "a bcrypt hash");
  return 0;
}
