// The web configuration file that Prometheus exporters share (-web.config.file): TLS for the
// listener, extra answer headers, and basic-auth users with bcrypt hashes. Same field names and
// meanings as the other exporters, so one file serves all of them:
//
//   tls_server_config:   cert_file, key_file (both or neither), client_auth_type, client_ca_file,
//                        min_version / max_version (TLS10..TLS13; default TLS12 and TLS13),
//                        prefer_server_cipher_suites
//   http_server_config:  headers (a fixed set of security headers), http2 (accepted; we speak
//                        HTTP/1.1 only)
//   basic_auth_users:    user: bcrypt hash ($2a$, $2b$ or $2y$)
//
// Parsing is strict: an unknown or repeated key, a value of the wrong shape, an unknown
// client_auth_type or version, a header outside the set, a hash that is not bcrypt are errors.
// Fields of the shared format that this server cannot honour (cipher_suites, curve_preferences,
// client_allowed_sans, inline cert/key/client_ca) are errors too rather than silently ignored.
// Relative paths are taken relative to the folder of the file.
//
// Thread-safety: plain values and free functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace inverter::http {

// What a TLS server asks of and does with its clients' certificates.
enum class ClientAuth {
  kNoClientCert,                // asks for none
  kRequestClientCert,           // asks for one, takes any answer, checks nothing
  kRequireAnyClientCert,        // needs one, checks nothing
  kVerifyClientCertIfGiven,     // takes none, but one that is sent must verify against the CA
  kRequireAndVerifyClientCert,  // needs one that verifies against the CA
};

enum class TlsVersion { kTls10 = 0, kTls11, kTls12, kTls13 };

struct TlsServerConfig {
  std::string certFile;  // absolute once parsed
  std::string keyFile;
  std::string clientCaFile;  // empty: none
  ClientAuth clientAuth = ClientAuth::kNoClientCert;
  TlsVersion minVersion = TlsVersion::kTls12;
  TlsVersion maxVersion = TlsVersion::kTls13;
  bool preferServerCipherSuites = true;
};

struct WebConfig {
  std::optional<TlsServerConfig> tls;  // none: plain HTTP
  // Added to every answer, in the order given; names as the shared format writes them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::map<std::string, std::string> users;  // user -> bcrypt hash; empty: no authentication
};

// Parses the text of a web configuration file; relative paths are joined to `dir`. Reads no
// file. False with `error` naming the key and its line, as
// `tls_server_config: unknown key "cert" (line 3)`. Linked only into the parser module and the
// tests: yaml-cpp's static initialisers alone cost more resident memory than a server without
// a web config may grow by.
bool ParseWebConfigText(std::string_view text, const std::string& dir, WebConfig& out, std::string& error);

inline Result<WebConfig> ParseWebConfig(std::string_view text, const std::string& dir) {
  WebConfig cfg;
  std::string error;
  if (!ParseWebConfigText(text, dir, cfg, error)) return Error::New(std::move(error));
  return cfg;
}

// Reads the file at `path` and parses it through the parser module (libinverter_web_config.so,
// loaded on first use from `module`, or else from beside the executable or from the installed
// library folder). Errors start with "web config file PATH: ". (Certificates are loaded, and
// checked against their keys, by TlsContext::Create.)
Result<WebConfig> LoadWebConfig(const std::string& path, const std::string& module = "");

// Whether `hash` has the form of a bcrypt hash: $2a$, $2b$ or $2y$, a cost of 04 to 31, and 53
// characters of bcrypt's base64.
bool IsBcryptHash(std::string_view hash);

// The parser module's entry point, looked up by this name.
inline constexpr char kWebConfigParserSymbol[] = "inverter_parse_web_config";
using WebConfigParser = bool (*)(const std::string* text, const std::string* dir, WebConfig* out, std::string* error);

}  // namespace inverter::http
