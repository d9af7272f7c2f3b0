/*
 * Builds TLS contexts from certificate files, swaps in a renewed pair while a context is in use,
 * and drives server handshakes against bad input. One temporary folder, filled once per suite by
 * an external command, holds the certificates and keys, and tests write their own files beside
 * them. Config() gives a matching pair, which tests use as it is or alter for their case. Sessions
 * run over socket pairs, so no port or second thread is needed.
 */
#include "http/tls.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/captured_log.h"

namespace inverter::http {
namespace {

namespace fs = std::filesystem;

// Certificates made afresh for this test program (tests/support/make-test-certs).
class TlsContextTest : public ::testing::Test {
 protected:
  // mkdtemp writes the unique suffix over the X's, so the template has to be a writable array.
  // dir_ is set before the command runs, which lets the teardown remove the folder even when
  // making the certificates fails.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tls_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string cmd = std::string(MAKE_TEST_CERTS) + " " + dir_ + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::string P(const std::string& name) { return dir_ + "/" + name; }
  static TlsServerConfig Config() {
    TlsServerConfig c;
    c.certFile = P("server.crt");
    c.keyFile = P("server.key");
    return c;
  }

  static inline std::string dir_;
};

// Each want is the start of the expected message. Rows that end in ": " leave the reason after the
// file name open.
TEST_F(TlsContextTest, ABadPairOrCaIsAnErrorNamingTheFile) {
  std::ofstream(P("junk.pem")) << "not a certificate\n";
  struct Case {
    std::string cert, key, ca;
    std::string want;
  } cases[] = {
      {P("missing.crt"), P("server.key"), "", "cert_file " + P("missing.crt") + ": no such file or directory"},
      {P("server.crt"), P("missing.key"), "", "key_file " + P("missing.key") + ": no such file or directory"},
      {P("server.crt"), P("server2.key"), "",
       "key_file " + P("server2.key") + " does not match cert_file " + P("server.crt")},
      {P("junk.pem"), P("server.key"), "", "cert_file " + P("junk.pem") + ": "},
      {P("server.crt"), P("junk.pem"), "", "key_file " + P("junk.pem") + ": "},
      {P("server.crt"), P("server.key"), P("missing.crt"), "client_ca_file " + P("missing.crt") + ": no such file"},
      {P("server.crt"), P("server.key"), P("junk.pem"), "client_ca_file " + P("junk.pem") + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    TlsServerConfig cfg = Config();
    cfg.certFile = c.cert;
    cfg.keyFile = c.key;
    cfg.clientCaFile = c.ca;
    if (!c.ca.empty()) cfg.clientAuth = ClientAuth::kRequireAndVerifyClientCert;
    auto ctx = TlsContext::Create(cfg);
    ASSERT_FALSE(ctx.ok());
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(ctx.error().message().rfind(c.want, 0), 0u) << ctx.error().message();
  }
  // The same client auth mode with a real CA succeeds, which shows that the CA rows above fail
  // because of their files and not because of the mode.
  TlsServerConfig cfg = Config();
  cfg.clientCaFile = P("ca.crt");
  cfg.clientAuth = ClientAuth::kRequireAndVerifyClientCert;
  auto ctx = TlsContext::Create(cfg);
  EXPECT_TRUE(ctx.ok()) << ctx.error().message();
}

TEST_F(TlsContextTest, ARenewedPairIsTakenAndABadOneLoggedOnceAndIgnored) {
  fs::create_directories(P("live"));
  // Works on copies, because this test overwrites and deletes its pair while the other tests share
  // the originals.
  for (const char* f : {"server.crt", "server.key"})
    fs::copy_file(P(f), P("live/") + f, fs::copy_options::overwrite_existing);
  TlsServerConfig cfg = Config();
  cfg.certFile = P("live/server.crt");
  cfg.keyFile = P("live/server.key");
  testsupport::CapturedLog log;
  auto ctx = TlsContext::Create(cfg, &log.log());
  ASSERT_TRUE(ctx.ok()) << ctx.error().message();
  TlsContext& c = **ctx;
  EXPECT_FALSE(c.ReloadIfChanged());

  // Half a renewal: the new certificate, the old key.
  fs::copy_file(P("server2.crt"), cfg.certFile, fs::copy_options::overwrite_existing);
  // The first call meets the mismatched pair and logs it. The second finds the same files again
  // and must stay silent.
  EXPECT_FALSE(c.ReloadIfChanged());
  EXPECT_FALSE(c.ReloadIfChanged());
  EXPECT_NE(log.text().find("TLS: reloading the certificate failed, keeping the one in use: key_file " + cfg.keyFile +
                            " does not match cert_file " + cfg.certFile + "\n"),
            std::string::npos)
      << log.text();
  // The first and last match share one offset only if the word occurs once. The check above has
  // already ruled out that it is absent.
  EXPECT_EQ(log.text().find("keeping"), log.text().rfind("keeping")) << "logged once";

  // The new key arrives too.
  fs::copy_file(P("server2.key"), cfg.keyFile, fs::copy_options::overwrite_existing);
  // The earlier failure must not block a later attempt: only the key has changed since then, and
  // the pair now matches.
  EXPECT_TRUE(c.ReloadIfChanged());
  EXPECT_NE(log.text().find("TLS: certificate reloaded from " + cfg.certFile), std::string::npos);

  // The files vanish: the context in use stays, and sessions can still be made.
  fs::remove(cfg.certFile);
  EXPECT_FALSE(c.ReloadIfChanged());
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto session = c.NewSession(sv[0]);
  EXPECT_TRUE(session.ok());
  ::close(sv[0]);
  ::close(sv[1]);
}

// A handshake with something that is not a TLS client fails cleanly, whatever it sends.
TEST_F(TlsContextTest, AHandshakeWithJunkOrPlainHttpFails) {
  auto ctx = TlsContext::Create(Config());
  ASSERT_TRUE(ctx.ok()) << ctx.error().message();
  // The last string holds a zero byte, which would cut it short, so its length is given: 5 leading
  // bytes and 5 of "hello" make 10.
  for (std::string junk : {std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), std::string(300, '\x16'),
                           std::string("\x16\x03\x01\x00\x05hello", 10)}) {
    int sv[2];
    // Non-blocking, since both ends live in this thread: a blocking read in the first Handshake()
    // would wait forever for bytes that are written only afterwards.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    auto session = (*ctx)->NewSession(sv[0]);
    ASSERT_TRUE(session.ok());
    EXPECT_EQ((*session)->Handshake(), TlsIo::kWantRead);
    ASSERT_EQ(::write(sv[1], junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    ::shutdown(sv[1], SHUT_WR);
    // The peer has shut down its writing side, so the handshake meets the end of the stream after
    // the junk and cannot go on asking for more.
    TlsIo io = (*session)->Handshake();
    EXPECT_TRUE(io == TlsIo::kError || io == TlsIo::kClosed) << static_cast<int>(io);
    ::close(sv[0]);
    ::close(sv[1]);
  }
}

}  // namespace
}  // namespace inverter::http
