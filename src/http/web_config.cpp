/*
 * Turns the YAML text of a web configuration into a WebConfig, or into a single message about the
 * first problem met. The C entry point at the end calls ParseWebConfigText, which hands each
 * top-level section to its own parser; these walk their mappings through Entries, so repeated keys
 * and wrong shapes are refused in one place. Failures travel as exceptions, thrown by Fail or by
 * yaml-cpp, and become a false return in ParseWebConfigText. No file is opened here: certificate
 * paths are only joined to the folder given.
 */
#include "http/web_config.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include <yaml-cpp/yaml.h>

namespace inverter::http {
namespace {

// A parse step's failure; yaml-cpp reports its own by exceptions, which stop at ParseWebConfig.
struct Invalid {
  std::string message;
};

// Being noreturn, this lets Version and ClientAuthType end in a call to it with no return value
// after it.
[[noreturn]] void Fail(const YAML::Node& at, const std::string& what) {
  if (at.Mark().is_null()) throw Invalid{what};
  throw Invalid{fmt::format("{} (line {})", what, at.Mark().line + 1)};
}

// The entries of a mapping, each key once; a null node (the key written with no value) is an
// empty mapping.
std::vector<std::pair<std::string, YAML::Node>> Entries(const YAML::Node& map, const std::string& where) {
  // A vector keeps the order of the file, which is how configured headers keep theirs.
  std::vector<std::pair<std::string, YAML::Node>> out;
  if (map.IsNull()) return out;
  if (!map.IsMap()) Fail(map, where + ": want a mapping");
  std::set<std::string> seen;
  for (const auto& kv : map) {
    if (!kv.first.IsScalar()) Fail(kv.first, where + ": a key must be a plain string");
    std::string key = kv.first.Scalar();
    if (!seen.insert(key).second) Fail(kv.first, fmt::format("{}: key \"{}\" given twice", where, key));
    out.emplace_back(std::move(key), kv.second);
  }
  return out;
}

// A key written with no value reads as an empty string, so `cert_file:` ends as a missing
// cert_file, and an empty client_auth_type as no client certificate.
std::string String(const YAML::Node& n, const std::string& where) {
  if (n.IsNull()) return "";
  if (!n.IsScalar()) Fail(n, where + ": want a string");
  return n.Scalar();
}

bool Bool(const YAML::Node& n, const std::string& where) {
  bool b = false;
  // Unlike String, this refuses a null node: a switch written with no value is an error, not
  // false.
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, b)) Fail(n, where + ": want true or false");
  return b;
}

std::string Join(const std::string& dir, const std::string& path) {
  // An empty path stays empty, as an unset client_ca_file must not turn into the name of the
  // folder. With dir "/etc/inv", "server.crt" becomes "/etc/inv/server.crt".
  if (path.empty() || path.front() == '/' || dir.empty()) return path;
  return dir.back() == '/' ? dir + path : dir + "/" + path;
}

TlsVersion Version(const YAML::Node& n, const std::string& where) {
  static constexpr std::pair<std::string_view, TlsVersion> kVersions[] = {{"TLS10", TlsVersion::kTls10},
                                                                          {"TLS11", TlsVersion::kTls11},
                                                                          {"TLS12", TlsVersion::kTls12},
                                                                          {"TLS13", TlsVersion::kTls13}};
  // The match is exact, case included; an empty value matches no version and fails.
  std::string s = String(n, where);
  for (const auto& [name, v] : kVersions) {
    if (s == name) return v;
  }
  Fail(n, fmt::format("{}: unknown TLS version \"{}\" (want TLS10, TLS11, TLS12 or TLS13)", where, s));
}

ClientAuth ClientAuthType(const YAML::Node& n) {
  static constexpr std::pair<std::string_view, ClientAuth> kTypes[] = {
      {"", ClientAuth::kNoClientCert},
      {"NoClientCert", ClientAuth::kNoClientCert},
      {"RequestClientCert", ClientAuth::kRequestClientCert},
      {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
      {"RequireClientCert", ClientAuth::kRequireAnyClientCert},  // the older name
      {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
      {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert}};
  std::string s = String(n, "tls_server_config.client_auth_type");
  for (const auto& [name, v] : kTypes) {
    if (s == name) return v;
  }
  Fail(n, fmt::format("tls_server_config: unknown client_auth_type \"{}\"", s));
}

// Fields of the shared format that we do not honour: refusing them beats a server that looks
// configured and is not (client_allowed_sans ignored would let in more clients than meant).
constexpr std::string_view kUnsupportedTls[] = {
    "cert", "key", "client_ca", "cipher_suites", "curve_preferences", "client_allowed_sans"};

// An empty or null section yields nullopt, which leaves the server on plain HTTP.
std::optional<TlsServerConfig> ParseTls(const YAML::Node& node, const std::string& dir) {
  auto entries = Entries(node, "tls_server_config");
  if (entries.empty()) return std::nullopt;
  TlsServerConfig tls;
  bool haveMax = false;
  for (const auto& [key, value] : entries) {
    const std::string where = "tls_server_config." + key;
    if (key == "cert_file")
      tls.certFile = String(value, where);
    else if (key == "key_file")
      tls.keyFile = String(value, where);
    else if (key == "client_ca_file")
      tls.clientCaFile = String(value, where);
    else if (key == "client_auth_type")
      tls.clientAuth = ClientAuthType(value);
    else if (key == "min_version")
      tls.minVersion = Version(value, where);
    else if (key == "max_version")
      tls.maxVersion = Version(value, where), haveMax = true;
    else if (key == "prefer_server_cipher_suites")
      tls.preferServerCipherSuites = Bool(value, where);
    else if (std::find(std::begin(kUnsupportedTls), std::end(kUnsupportedTls), key) != std::end(kUnsupportedTls))
      Fail(value, fmt::format("tls_server_config: {} is not supported by this exporter", key));
    else
      Fail(value, fmt::format("tls_server_config: unknown key \"{}\"", key));
  }
  // Checks that involve several fields wait until the loop is done, so the order of keys in the
  // file does not matter.
  if (tls.certFile.empty()) Fail(node, "tls_server_config: missing cert_file");
  if (tls.keyFile.empty()) Fail(node, "tls_server_config: missing key_file");
  // kNoClientCert is also the default, so a client_ca_file with no client_auth_type is refused
  // here too.
  if (!tls.clientCaFile.empty() && tls.clientAuth == ClientAuth::kNoClientCert)
    Fail(node, "tls_server_config: client_ca_file is set but client_auth_type asks for no client certificate");
  if (tls.clientCaFile.empty() && (tls.clientAuth == ClientAuth::kVerifyClientCertIfGiven ||
                                   tls.clientAuth == ClientAuth::kRequireAndVerifyClientCert))
    Fail(node, "tls_server_config: client_auth_type verifies client certificates but client_ca_file is missing");
  // The enumerators ascend with the version, so they compare directly. max_version TLS11 alone
  // fails, since the default minimum is TLS12 (1 < 2); min_version has to be lowered with it.
  if (haveMax && tls.maxVersion < tls.minVersion)
    Fail(node, "tls_server_config: max_version is lower than min_version");
  tls.certFile = Join(dir, tls.certFile);
  tls.keyFile = Join(dir, tls.keyFile);
  tls.clientCaFile = Join(dir, tls.clientCaFile);
  return tls;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // The range tests drop controls, space, DEL and bytes beyond ASCII. They must come before
    // strchr, which would also find a NUL, as the string's terminator.
    if (c <= ' ' || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", ch) != nullptr) return false;
  }
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters of b as a has. The casts
  // keep bytes above 0x7f from reaching tolower as negative values, which is undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The headers the shared format lets a user add, with the values allowed where they are fixed.
struct AllowedHeader {
  std::string_view name;
  std::vector<std::string_view> values;  // empty: any value
};
const AllowedHeader kAllowedHeaders[] = {
    {"Strict-Transport-Security", {}},
    {"X-Content-Type-Options", {"nosniff"}},
    {"X-Frame-Options", {"deny", "sameorigin"}},
    {"X-XSS-Protection", {}},
    {"Content-Security-Policy", {}},
};

// http2 is checked to be a boolean and then dropped; only headers leave a trace in cfg.
void ParseHttp(const YAML::Node& node, WebConfig& cfg) {
  for (const auto& [key, value] : Entries(node, "http_server_config")) {
    if (key == "http2") {
      (void)Bool(value, "http_server_config.http2");
    } else if (key == "headers") {
      for (const auto& [name, v] : Entries(value, "http_server_config.headers")) {
        std::string text = String(v, "http_server_config.headers." + name);
        const AllowedHeader* allowed = nullptr;
        for (const auto& a : kAllowedHeaders) {
          if (EqualsNoCase(a.name, name)) allowed = &a;
        }
        if (allowed == nullptr || !IsToken(name))
          Fail(v, fmt::format("http_server_config: header \"{}\" can not be configured", name));
        // A line break in the value would end the header field and begin another. Tab and bytes
        // above 0x7f pass; the cast to unsigned keeps the latter from comparing as less than a
        // space.
        bool clean = std::all_of(text.begin(), text.end(), [](char c) {
          auto u = static_cast<unsigned char>(c);
          return u == '\t' || (u >= ' ' && u != 0x7f);
        });
        if (!clean) Fail(v, fmt::format("http_server_config: header {} holds a control character", allowed->name));
        if (!allowed->values.empty() && std::none_of(allowed->values.begin(), allowed->values.end(),
                                                     [&](std::string_view ok) { return EqualsNoCase(ok, text); }))
          Fail(v, fmt::format("http_server_config: invalid value \"{}\" for header {}", text, allowed->name));
        // The name is stored in the table's spelling, the value as the user typed it:
        // "x-frame-options: DENY" becomes X-Frame-Options with "DENY".
        cfg.headers.emplace_back(std::string(allowed->name), std::move(text));
      }
    } else {
      Fail(value, fmt::format("http_server_config: unknown key \"{}\"", key));
    }
  }
}

void ParseUsers(const YAML::Node& node, WebConfig& cfg) {
  for (const auto& [user, value] : Entries(node, "basic_auth_users")) {
    std::string hash = String(value, "basic_auth_users." + user);
    // The hash is not repeated: it is a secret too.
    if (!IsBcryptHash(hash))
      Fail(value, fmt::format("basic_auth_users: the hash of user \"{}\" is not a bcrypt hash", user));
    // emplace would silently keep the first of two equal users, but Entries has already refused a
    // repeated name.
    cfg.users.emplace(user, std::move(hash));
  }
}

}  // namespace

bool IsBcryptHash(std::string_view h) {
  // The length test comes first, as it makes the fixed indexes below valid. The 60 characters are
  // a 7-character prefix such as "$2b$12$" and 53 of salt and digest.
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') || h[3] != '$' ||
      h[6] != '$')
    return false;
  if (h[4] < '0' || h[4] > '3' || h[5] < '0' || h[5] > '9') return false;
  // "$2b$12$" gives 1 * 10 + 2 = 12. A cost such as 39 passes the digit test above and is refused
  // by the range below.
  int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  return std::all_of(h.begin() + 7, h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
  });
}

// Empty text loads as a null node, which Entries takes as an empty mapping: the result is a
// default WebConfig, with neither TLS nor users.
bool ParseWebConfigText(std::string_view text, const std::string& dir, WebConfig& out, std::string& error) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    WebConfig cfg;
    for (const auto& [key, value] : Entries(root, "web config")) {
      if (key == "tls_server_config")
        cfg.tls = ParseTls(value, dir);
      else if (key == "http_server_config")
        ParseHttp(value, cfg);
      else if (key == "basic_auth_users")
        ParseUsers(value, cfg);
      else
        Fail(value, fmt::format("unknown key \"{}\"", key));
    }
    // Sections are gathered in a local, so a failure halfway leaves `out` as the caller passed it.
    out = std::move(cfg);
    return true;
  } catch (const Invalid& e) {
    // Invalid does not derive from std::exception, so it needs this handler of its own.
    error = e.message;
  } catch (const std::exception& e) {
    error = e.what();  // yaml-cpp's own text, with its line and column
  }
  return false;
}

}  // namespace inverter::http

// What LoadWebConfig looks up in the module.
extern "C" __attribute__((visibility("default"))) bool inverter_parse_web_config(const std::string* text,
                                                                                 const std::string* dir,
                                                                                 inverter::http::WebConfig* out,
                                                                                 std::string* error) {
  // The four pointers are dereferenced unchecked and must not be null. The caller casts the
  // looked-up symbol to WebConfigParser, so nothing checks that the signatures agree: change both
  // together, and build both sides with the same layout of WebConfig and std::string.
  return inverter::http::ParseWebConfigText(*text, *dir, *out, *error);
}
