/*
 * Feeds YAML to the web config parser and checks the settings, the defaults and the wording of
 * errors. Most tests pass text and a base folder straight to ParseWebConfig, with no file touched,
 * since certificate paths are only joined and not opened. The last test goes through
 * LoadWebConfig, which reads a real file, takes the base folder from its path and puts the file
 * name in front of the parser's message. The bcrypt check that guards user entries is also tested
 * alone.
 */
#include "http/web_config.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

namespace inverter::http {
namespace {

// A real bcrypt hash (of "hello", cost 4).
constexpr const char* kHash = "$2y$04$KrPYIps21iCTYRNjyuwOcuGAUCsnaBMQFTu7EYGiNDhYcXgVlz3qC";

// Relative paths are joined to the base folder, so server.crt becomes /etc/web/server.crt, while
// the absolute key path stays as written. Both hash slots are filled with kHash, once as a plain
// and once as a quoted YAML scalar.
TEST(WebConfigTest, TheFullFormat) {
  auto cfg = ParseWebConfig(fmt::format(R"(
tls_server_config:
  cert_file: server.crt
  key_file: /abs/server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: sub/ca.crt
  min_version: TLS13
  max_version: TLS13
  prefer_server_cipher_suites: false
http_server_config:
  http2: true
  headers:
    X-Frame-Options: deny
    strict-transport-security: max-age=31536000
basic_auth_users:
  prometheus: {}
  "other user": '{}'
)",
                                        kHash, kHash),
                            "/etc/web");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  // Has to be fatal, because the lines below dereference the optional.
  ASSERT_TRUE(cfg->tls);
  EXPECT_EQ(cfg->tls->certFile, "/etc/web/server.crt");
  EXPECT_EQ(cfg->tls->keyFile, "/abs/server.key");
  EXPECT_EQ(cfg->tls->clientCaFile, "/etc/web/sub/ca.crt");
  EXPECT_EQ(cfg->tls->clientAuth, ClientAuth::kRequireAndVerifyClientCert);
  EXPECT_EQ(cfg->tls->minVersion, TlsVersion::kTls13);
  EXPECT_EQ(cfg->tls->maxVersion, TlsVersion::kTls13);
  EXPECT_FALSE(cfg->tls->preferServerCipherSuites);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The header written in lower case comes back in its canonical spelling. This compares a vector
  // of pairs, so the order of the headers counts too.
  EXPECT_EQ(cfg->headers, (Headers{{"X-Frame-Options", "deny"}, {"Strict-Transport-Security", "max-age=31536000"}}));
  EXPECT_EQ(cfg->users.size(), 2u);
  EXPECT_EQ(cfg->users.at("other user"), kHash);
}

// An empty document, a lone comment, a section without a value and an empty mapping all parse, and
// all leave tls unset. TLS is on only once the section has content.
TEST(WebConfigTest, WhatIsLeftOutTakesItsDefault) {
  struct Case {
    const char* yaml;
    bool tls;
  } cases[] = {
      {"", false},
      {"# nothing\n", false},
      {"tls_server_config:\n", false},
      {"tls_server_config: {}\nbasic_auth_users: {}\n", false},
      {"tls_server_config: {cert_file: a, key_file: b}\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = ParseWebConfig(c.yaml, "/d");
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->tls.has_value(), c.tls);
    if (c.tls) {
      EXPECT_EQ(cfg->tls->clientAuth, ClientAuth::kNoClientCert);
      EXPECT_EQ(cfg->tls->minVersion, TlsVersion::kTls12);
      EXPECT_EQ(cfg->tls->maxVersion, TlsVersion::kTls13);
    }
  }
}

// RequireClientCert is a second spelling of RequireAnyClientCert, so two rows expect the same
// value.
TEST(WebConfigTest, ClientAuthTypes) {
  struct Case {
    const char* name;
    ClientAuth want;
  } cases[] = {
      {"NoClientCert", ClientAuth::kNoClientCert},
      {"RequestClientCert", ClientAuth::kRequestClientCert},
      {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
      {"RequireClientCert", ClientAuth::kRequireAnyClientCert},
      {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
      {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parser refuses a CA file without client auth, and a verifying mode without a CA file.
    // Adding the CA to every mode but NoClientCert satisfies both rules.
    std::string ca = c.want == ClientAuth::kNoClientCert ? "" : ", client_ca_file: ca.crt";
    // Doubled braces are how fmt writes a literal brace. The first row thus becomes {cert_file: a,
    // key_file: b, client_auth_type: NoClientCert}, and the others end in ", client_ca_file:
    // ca.crt}".
    auto cfg = ParseWebConfig(
        fmt::format("tls_server_config: {{cert_file: a, key_file: b, client_auth_type: {}{}}}", c.name, ca), "/d");
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->tls->clientAuth, c.want);
  }
}

TEST(WebConfigTest, MistakesAreErrorsThatSayWhere) {
  struct Case {
    std::string yaml;
    const char* want;
  } cases[] = {
      {"tls_server_confg: {}\n", "unknown key \"tls_server_confg\" (line 1)"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  cert_fil: c\n",
       "tls_server_config: unknown key \"cert_fil\" (line 4)"},
      {"tls_server_config:\n  key_file: b\n", "tls_server_config: missing cert_file (line 2)"},
      {"tls_server_config:\n  cert_file: a\n", "tls_server_config: missing key_file"},
      {"tls_server_config:\n  cert_file: a\n  key_file:\n", "tls_server_config: missing key_file"},
      {"tls_server_config: {cert_file: a, key_file: b, client_auth_type: RequireVerified}\n",
       "tls_server_config: unknown client_auth_type \"RequireVerified\""},
      {"tls_server_config: {cert_file: a, key_file: b, min_version: TLS14}\n",
       "tls_server_config.min_version: unknown TLS version \"TLS14\""},
      {"tls_server_config: {cert_file: a, key_file: b, max_version: tls12}\n",
       "tls_server_config.max_version: unknown TLS version \"tls12\""},
      {"tls_server_config: {cert_file: a, key_file: b, min_version: TLS13, max_version: TLS12}\n",
       "max_version is lower than min_version"},
      {"tls_server_config: {cert_file: a, key_file: b, client_ca_file: c}\n",
       "client_ca_file is set but client_auth_type asks for no client certificate"},
      {"tls_server_config: {cert_file: a, key_file: b, client_auth_type: RequireAndVerifyClientCert}\n",
       "client_auth_type verifies client certificates but client_ca_file is missing"},
      {"tls_server_config: {cert_file: a, key_file: b, cipher_suites: [TLS_AES_128_GCM_SHA256]}\n",
       "tls_server_config: cipher_suites is not supported by this exporter"},
      {"tls_server_config: {cert_file: a, key_file: b, client_allowed_sans: [x]}\n",
       "client_allowed_sans is not supported"},
      {"tls_server_config: {cert_file: [a], key_file: b}\n", "tls_server_config.cert_file: want a string"},
      {"tls_server_config: {cert_file: a, key_file: b, prefer_server_cipher_suites: maybe}\n",
       "prefer_server_cipher_suites: want true or false"},
      {"tls_server_config:\n  cert_file: a\n  cert_file: b\n  key_file: c\n", "key \"cert_file\" given twice (line 3)"},
      {"http_server_config: {headers: {Content-Length: '0'}}\n", "header \"Content-Length\" can not be configured"},
      {"http_server_config: {headers: {X-Frame-Options: allow}}\n",
       "invalid value \"allow\" for header X-Frame-Options"},
      {"http_server_config: {headers: {X-XSS-Protection: \"1\\r\\nSet-Cookie: a=b\"}}\n",
       "header X-XSS-Protection holds a control character"},
      {"http_server_config: {http3: true}\n", "http_server_config: unknown key \"http3\""},
      {"http_server_config: {headers: [a]}\n", "http_server_config.headers: want a mapping"},
      {"basic_auth_users:\n  alice: secret\n",
       "basic_auth_users: the hash of user \"alice\" is not a bcrypt hash (line 2)"},
      {"basic_auth_users:\n  alice: $1$abcdefgh$0123456789abcdefghijkl\n", "is not a bcrypt hash"},
      {"basic_auth_users: [alice]\n", "basic_auth_users: want a mapping"},
      {"- a\n- b\n", "web config: want a mapping"},
      {"tls_server_config: {cert_file: a\n", ""},  // yaml-cpp's own text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = ParseWebConfig(c.yaml, "/d");
    ASSERT_FALSE(cfg.ok());
    // Looks for the text anywhere in the message, so a row may leave out the section prefix or the
    // line number.
    EXPECT_NE(cfg.error().message().find(c.want), std::string::npos) << cfg.error().message();
  }
}

// The accepted prefixes are 2a, 2b and 2y, and the cost must lie between 04 and 31. kHash sits on
// the lower limit and the third row on the upper, with 03 and 32 just outside. The last two long
// rows are one character short, and of full length but with a character outside the bcrypt
// alphabet.
TEST(WebConfigTest, AHashMustBeBcrypt) {
  struct Case {
    std::string hash;
    bool ok;
  } cases[] = {
      {kHash, true},
      {"$2a$10$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhWy", true},
      {"$2b$31$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhWy", true},
      {"$2x$10$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhWy", false},
      {"$2y$03$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhWy", false},
      {"$2y$32$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhWy", false},
      {"$2y$10$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhW", false},
      {"$2y$10$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhW!", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    EXPECT_EQ(IsBcryptHash(c.hash), c.ok);
  }
}

// Relative paths follow the folder of the config file, not the working directory of the process.
TEST(WebConfigTest, LoadingNamesTheFileAndJoinsPathsToItsFolder) {
  char dir[] = "/tmp/web_config_testXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/web.yml";
  std::ofstream(path) << "tls_server_config:\n  cert_file: s.crt\n  key_file: ../k.key\n";
  auto cfg = LoadWebConfig(path, WEB_CONFIG_MODULE);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->tls->certFile, std::string(dir) + "/s.crt");
  // The join is plain text: the ".." stays in the path and is not resolved.
  EXPECT_EQ(cfg->tls->keyFile, std::string(dir) + "/../k.key");

  // Opening the file again truncates it. The temporary stream closes at the end of the statement,
  // so the text is on file before LoadWebConfig reads it.
  std::ofstream(path) << "tls_server_config:\n  cert_file: s.crt\n";
  cfg = LoadWebConfig(path, WEB_CONFIG_MODULE);
  ASSERT_FALSE(cfg.ok());
  // Compares the whole message: the file name in front, then the parser's own text with its line
  // number.
  EXPECT_EQ(cfg.error().message(), "web config file " + path + ": tls_server_config: missing key_file (line 2)");

  cfg = LoadWebConfig(std::string(dir) + "/missing.yml", WEB_CONFIG_MODULE);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "web config file " + std::string(dir) + "/missing.yml: no such file or directory");
  // The file goes first, because rmdir removes only an empty folder.
  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace inverter::http
