/*
 * Tests the TCP side of the Modbus client in three layers: the packager's bytes alone, the
 * transporter over a scripted connection, and both over loopback TCP. The packager turns a PDU
 * into an ADU with a running transaction id, and later checks and unwraps the reply. The
 * transporter writes an ADU, reads one reply by its length field under a single deadline, and
 * closes the connection when it has been idle. Scripted connections make pieces, errors and
 * deadlines exact; the loopback tests add real timing, redialling and threads that share one
 * client.
 */
#include "modbus/tcpclient.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <type_traits>

#include "modbus/client.h"
#include "net/tcp.h"
#include "support/fake_conn.h"
#include "support/scripted_modbus_server.h"

namespace inverter::modbus {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeConn;
using testsupport::Hex;
using testsupport::ScriptedModbusServer;
using testsupport::ToHex;

ProtocolDataUnit Pdu(std::uint8_t fc, std::string_view data) { return {fc, SharedBytes::Copy(Hex(data))}; }

// Writes the low 16 bits as two hex bytes, high byte first, so a larger value is cut just as a
// two-byte field cuts it.
std::string Hex16(std::uint32_t v) { return fmt::format("{:02x} {:02x}", (v >> 8) & 0xff, v & 0xff); }

// --- tcpPackager

TEST(TcpPackagerTest, EncodeLaysOutTheHeader) {
  struct Case {
    const char* name;
    std::uint32_t counter;  // before the Encode
    std::uint8_t slave;
    ProtocolDataUnit pdu;
    std::string want;
  };
  // The counter is raised before use and its low 16 bits go into the header: 65534 gives ff ff,
  // 65535 gives 00 00. The length is the data plus two, for unit id and function code, so four
  // data bytes give 00 06 and none give 00 02.
  const Case cases[] = {
      {"first request", 0, 1, Pdu(4, "13 88 00 64"), "00 01 00 00 00 06 01 04 13 88 00 64"},
      {"empty data", 0, 0, Pdu(7, ""), "00 01 00 00 00 02 00 07"},
      {"last 16-bit id", 65534, 9, Pdu(3, "00"), "ff ff 00 00 00 03 09 03 00"},
      {"16-bit wrap", 65535, 9, Pdu(3, "00"), "00 00 00 00 00 03 09 03 00"},
      {"after the wrap", 65536, 9, Pdu(3, "00"), "00 01 00 00 00 03 09 03 00"},
      {"32-bit wrap", 0xFFFFFFFF, 9, Pdu(3, "00"), "00 00 00 00 00 03 09 03 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcpPackager p;
    p.transactionId = c.counter;
    p.SlaveId = c.slave;
    auto adu = p.Encode(c.pdu);
    ASSERT_TRUE(adu.ok());
    EXPECT_EQ(ToHex(*adu), c.want);
    // Both sides are 32-bit unsigned, so for 0xFFFFFFFF the expected value wraps to 0 as the
    // counter does.
    EXPECT_EQ(p.transactionId.load(), c.counter + 1);
  }
}

TEST(TcpPackagerTest, IdentifiersRunOnAcrossBothWraps) {
  tcpPackager p;
  // Each call encodes a request and so uses up one identifier.
  auto next_id = [&] { return ToHex(p.Encode(Pdu(4, "")).value().span().first(2)); };
  // Uses the identifiers 1 to 65,535, so the next one has its low 16 bits all zero.
  for (int i = 1; i < 65536; ++i) (void)p.Encode(Pdu(4, ""));
  EXPECT_EQ(next_id(), "00 00");  // the 65,536th
  EXPECT_EQ(next_id(), "00 01");

  p.transactionId = 0xFFFFFFFE;
  EXPECT_EQ(next_id(), "ff ff");
  EXPECT_EQ(next_id(), "00 00");  // the 32-bit counter is now 0 again
  EXPECT_EQ(next_id(), "00 01");
}

TEST(TcpPackagerTest, LengthFieldWrapsForOversizedData) {
  tcpPackager p;
  // The two sizes lie on either side of the wrap: 65533 + 2 is 65535, or ff ff, and 65534 + 2 is
  // 65536, or 00 00.
  for (std::size_t n : {65533u, 65534u}) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> data(n, 0x55);
    auto adu = p.Encode({16, SharedBytes::Copy(data)});
    ASSERT_TRUE(adu.ok());
    // Only the length field wraps. The ADU still holds all the data after seven header bytes and
    // the function code.
    EXPECT_EQ(adu->size(), n + 8);
    EXPECT_EQ(ToHex(adu->span().subspan(4, 2)), Hex16(static_cast<std::uint32_t>(n + 2)));
  }
}

TEST(TcpPackagerTest, ConcurrentEncodesTakeDistinctIdentifiers) {
  tcpPackager p;
  // 8 times 2000 is 16,000 identifiers, below 65,536, so none may repeat through the 16-bit wrap.
  constexpr int kThreads = 8, kEach = 2000;
  // One list for each thread, created before the threads start, so they can append without a lock.
  std::vector<std::vector<std::uint16_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ids[static_cast<std::size_t>(t)].push_back(p.Encode(Pdu(4, "")).value().Uint16At(0));
      }
    });
  }
  for (auto& t : threads) t.join();
  // A set drops duplicates. A full size with 1 as the smallest and 16,000 as the largest member
  // means that no identifier was given twice or skipped.
  std::set<std::uint16_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
}

TEST(TcpPackagerTest, VerifyReportsTheFirstMismatch) {
  const std::string request = "00 05 00 00 00 06 01 04 00 00 00 01";
  struct Case {
    const char* name;
    std::string request;
    std::string response;
    std::string want;  // empty: success
  };
  // The order of the checks is transaction id, protocol id, unit id. The first failing case
  // differs in all three and reports the transaction; the next differs in protocol and unit and
  // reports the protocol.
  const Case cases[] = {
      {"match; length and function code are not looked at", request, "00 05 00 00 00 03 01 84 02", ""},
      {"all three differ", request, "00 06 00 01 00 05 02 04 02 00 00",
       "modbus: response transaction id '6' does not match request '5'"},
      {"protocol id against the request's", "00 05 00 07 00 06 01 04 00 00 00 01", "00 05 00 00 00 05 02 04 02 00 00",
       "modbus: response protocol id '0' does not match request '7'"},
      {"unit id", request, "00 05 00 00 00 05 02 04 02 00 00",
       "modbus: response unit id '2' does not match request '1'"},
      {"short response", request, "00 05 00 00 00 06", "modbus: response ADU size '6' is less than header size '7'"},
      {"short request", "00 05", "00 05 00 00 00 03 01 84 02",
       "modbus: request ADU size '2' is less than header size '7'"},
  };
  tcpPackager p;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One packager serves all cases, since Verify is given both ADUs and the result depends on
    // them alone.
    Error e = p.Verify(Hex(c.request), Hex(c.response));
    EXPECT_EQ(e.message(), c.want);
  }
}

TEST(TcpPackagerTest, DecodeChecksTheLengthField) {
  struct Case {
    const char* name;
    std::string adu;
    std::string want_error;
    std::uint8_t want_fc = 0;
    std::string want_data;
  };
  // The text gives the length field less one, for the unit id, and the ADU size less seven. Ten
  // bytes with length 6 give 5 against 3, a length of 0 wraps to 65535, and six bytes give -1. A
  // bare header is rejected although both numbers are 0, as it has no function code.
  const Case cases[] = {
      {"header only", "00 01 00 00 00 01 01", "modbus: length in response '0' does not match pdu data length '0'", 0,
       ""},
      {"ten bytes, length 6", "00 01 00 00 00 06 01 04 02 00",
       "modbus: length in response '5' does not match pdu data length '3'", 0, ""},
      {"length 0", "00 01 00 00 00 00 01 04", "modbus: length in response '65535' does not match pdu data length '1'",
       0, ""},
      {"six bytes", "00 01 00 00 00 02", "modbus: length in response '1' does not match pdu data length '-1'", 0, ""},
      {"too short for the length", "00 01 00 00 00", "modbus: response ADU size '5' is too short for its length field",
       0, ""},
      {"function code alone", "00 01 00 00 00 02 01 04", "", 4, ""},
      {"reply", "00 01 00 00 00 05 01 04 02 00 2a", "", 4, "02 00 2a"},
      {"longer reply", "00 01 00 00 00 06 01 04 02 00 2a 00", "", 4, "02 00 2a 00"},
  };
  tcpPackager p;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedBytes adu = SharedBytes::Copy(Hex(c.adu));
    auto pdu = p.Decode(adu);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(pdu.ok());
      EXPECT_EQ(pdu.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(pdu.ok()) << pdu.error().message();
    EXPECT_EQ(pdu->FunctionCode, c.want_fc);
    EXPECT_EQ(ToHex(pdu->Data), c.want_data);
    // The data starts after the seven header bytes and the function code.
    EXPECT_EQ(pdu->Data.data(), adu.data() + 8) << "Data must be a view of the ADU";
  }
}

// --- tcpTransporter over a scripted connection

const std::string kRequest = "00 01 00 00 00 06 01 04 00 00 00 01";

// The handler is made from conn, so conn must be declared first. Tests keep their own reference to
// script reads and to look at the connection afterwards.
struct Scripted {
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>();
  std::unique_ptr<TCPClientHandler> handler = TCPHandlerFromConnection(conn);
};

TEST(TcpTransporterTest, HandlerFromConnectionStartsWithDefaults) {
  Scripted s;
  s.conn->SetRemoteAddr("127.0.0.1:1502");
  // A second handler on the same connection, because the one in the fixture was made before the
  // remote address was set.
  auto h = TCPHandlerFromConnection(s.conn);
  EXPECT_EQ(h->Address, "127.0.0.1:1502");
  EXPECT_EQ(h->Timeout, 10s);
  EXPECT_EQ(h->IdleTimeout, 60s);
  EXPECT_EQ(h->SlaveId, 0);
  EXPECT_EQ(h->transactionId.load(), 0u);
  EXPECT_EQ(h->Logger, nullptr);

  // Connect on a handler that already has a connection does no reading or writing and leaves the
  // deadline unset. A returned Error converts to true when it holds a failure, hence EXPECT_FALSE
  // for success.
  EXPECT_FALSE(h->Connect());
  EXPECT_TRUE(s.conn->Writes().empty());
  EXPECT_EQ(s.conn->ReadCalls(), 0);
  EXPECT_EQ(s.conn->ReadDeadline(), net::Deadline{});
}

// The handler is one packager and one transporter: the interfaces it is seen through reach the
// same parts the handler's own fields configure.
TEST(TcpTransporterTest, HandlerIsOnePackagerAndOneTransporter) {
  // With two Packager bases the conversion would be ambiguous and the trait false.
  static_assert(std::is_convertible_v<TCPClientHandler*, Packager*>, "one Packager base");
  static_assert(std::is_convertible_v<TCPClientHandler*, Transporter*>, "one Transporter base");
  Scripted s;
  s.handler->SlaveId = 7;
  Packager& packager = *s.handler;
  Transporter& transporter = *s.handler;
  // Going directly and going through ClientHandler must end at the same object; two separate bases
  // would have different addresses.
  EXPECT_EQ(&packager, static_cast<Packager*>(static_cast<ClientHandler*>(s.handler.get())));
  EXPECT_EQ(&transporter, static_cast<Transporter*>(static_cast<ClientHandler*>(s.handler.get())));

  Result<SharedBytes> adu = packager.Encode({0x04, SharedBytes::Copy(Hex("13 88 00 01"))});
  ASSERT_TRUE(adu.ok());
  // Unit 07 was set through the handler's own field and is seen by Encode called through the
  // interface.
  EXPECT_EQ(ToHex(*adu), "00 01 00 00 00 06 07 04 13 88 00 01");
  EXPECT_EQ(s.handler->transactionId.load(), 1u);
  s.conn->AddRead(Hex("00 01 00 00 00 05 07 04 02 00 2a"));
  ASSERT_TRUE(transporter.Send(*adu).ok());
  EXPECT_EQ(ToHex(s.conn->Written()), ToHex(*adu));
}

TEST(TcpTransporterTest, ReadsOneReplyInPiecesUnderOneDeadline) {
  Scripted s;
  s.handler->Timeout = 5s;
  // The header takes seven bytes, so the third piece holds its last two and the function code.
  // Length 5 makes the ADU 6 + 5 = 11 bytes, and de ad lies beyond it.
  for (const char* piece : {"00 01 00", "00 00", "05 01 04", "02 00", "2a de ad"}) {
    s.conn->AddRead(Hex(piece));
  }
  // The clock is read on both sides of Send, so the deadline must lie between the two readings
  // plus the timeout, however long the call took.
  auto before = net::Clock::now();
  auto adu = s.handler->Send(Hex(kRequest));
  auto after = net::Clock::now();
  ASSERT_TRUE(adu.ok()) << adu.error().message();
  EXPECT_EQ(ToHex(*adu), "00 01 00 00 00 05 01 04 02 00 2a");
  ASSERT_EQ(s.conn->Writes().size(), 1u);
  EXPECT_EQ(ToHex(s.conn->Writes()[0]), kRequest);
  // Set once before the write, for the write and both reads.
  EXPECT_GE(s.conn->ReadDeadline(), before + 5s);
  EXPECT_LE(s.conn->ReadDeadline(), after + 5s);
  EXPECT_EQ(s.conn->WriteDeadline(), s.conn->ReadDeadline());

  // The bytes after the reply are still on the connection.
  std::vector<std::uint8_t> rest(8);
  // Reading past the reply would have taken these bytes from whatever follows on the connection.
  net::IoResult r = s.conn->Read(rest);
  EXPECT_EQ(ToHex(std::span(rest).first(r.n)), "de ad");
}

TEST(TcpTransporterTest, LengthFieldBounds) {
  struct Case {
    std::uint16_t length;
    std::string want_error;
  };
  // 1 and 254 are the ends of the accepted range. With the six bytes in front of what the length
  // counts, the largest ADU is 260 bytes.
  const Case cases[] = {
      {1, ""},
      {254, ""},
      {255, "modbus: length in response header '255' must not greater than '254'"},
      {0, "modbus: length in response header '0' must not be zero"},
      {0xFFFF, "modbus: length in response header '65535' must not greater than '254'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Scripted s;
    std::vector<std::uint8_t> reply = Hex("00 01 00 00");
    reply.push_back(static_cast<std::uint8_t>(c.length >> 8));
    reply.push_back(static_cast<std::uint8_t>(c.length));
    reply.push_back(1);
    // Accepted lengths get a body to match. Rejected ones stop after the seven-byte header, since
    // Send must refuse them without waiting for more.
    if (c.length >= 1 && c.length <= 254) reply.resize(6 + c.length, 0x11);
    s.conn->AddRead(reply);
    auto adu = s.handler->Send(Hex(kRequest));
    if (c.want_error.empty()) {
      ASSERT_TRUE(adu.ok()) << adu.error().message();
      EXPECT_EQ(adu->size(), c.length + 6u);
      EXPECT_EQ(ToHex(*adu), ToHex(reply));
      continue;
    }
    ASSERT_FALSE(adu.ok());
    EXPECT_EQ(adu.error().message(), c.want_error);
    // The flush: one more read, which does not wait, under a read deadline of "now".
    EXPECT_EQ(s.conn->ReadCalls(), 2);
    // A deadline that has already passed keeps the flush from waiting for bytes that may never
    // come.
    EXPECT_LE(s.conn->ReadDeadline(), net::Clock::now());
    // A rejected length does not close the connection; it stays in use for the next request.
    EXPECT_EQ(s.conn->CloseCount(), 0);
  }
}

TEST(TcpTransporterTest, TruncatedRepliesAndConnectionErrors) {
  const Error reset = Error::New("read tcp 1->2: read: connection reset by peer");
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Error then;
    Error want;  // by identity
  };
  // A stream that ends before the first byte gives the plain end of stream. Once part of a reply
  // has arrived, in the header or in the body, the same end becomes an unexpected end. Other
  // errors come back as they are.
  const Case cases[] = {
      {"nothing", {}, ErrEndOfStream(), ErrEndOfStream()},
      {"three header bytes", {"00 01 00"}, ErrEndOfStream(), ErrUnexpectedEnd()},
      {"short body", {"00 01 00 00 00 05 01", "04 02"}, ErrEndOfStream(), ErrUnexpectedEnd()},
      {"header then reset", {"00 01 00 00 00 05 01"}, reset, reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    for (const auto& p : c.pieces) s.conn->AddRead(Hex(p));
    s.conn->AddReadError(c.then);
    auto adu = s.handler->Send(Hex(kRequest));
    ASSERT_FALSE(adu.ok());
    EXPECT_TRUE(adu.error() == c.want) << adu.error().message();
    EXPECT_EQ(s.conn->CloseCount(), 0);
  }

  Scripted s;
  // No read is scripted here: a failed write must end the exchange with its own error.
  const Error broken = Error::New("write tcp 1->2: write: broken pipe");
  s.conn->FailWrites(broken);
  auto adu = s.handler->Send(Hex(kRequest));
  ASSERT_FALSE(adu.ok());
  EXPECT_TRUE(adu.error() == broken);
}

TEST(TcpTransporterTest, ZeroTimeoutClearsTheDeadline) {
  Scripted s;
  // Gives the connection a deadline first, so that the check below shows Send clearing it and not
  // merely leaving it unset.
  ASSERT_FALSE(s.conn->SetDeadline(net::Clock::now() + 1h));
  s.handler->Timeout = Duration::zero();
  s.conn->AddRead(Hex("00 01 00 00 00 03 01 04 00"));
  ASSERT_TRUE(s.handler->Send(Hex(kRequest)).ok());
  EXPECT_EQ(s.conn->ReadDeadline(), net::Deadline{});
  EXPECT_EQ(s.conn->WriteDeadline(), net::Deadline{});
}

TEST(TcpTransporterTest, CloseIsIdempotent) {
  Scripted s;
  EXPECT_FALSE(s.handler->Close());
  EXPECT_FALSE(s.handler->Close());
  // The second Close reports success without reaching the connection again.
  EXPECT_EQ(s.conn->CloseCount(), 1);
}

TEST(TcpTransporterTest, ResultsOutliveLaterExchanges) {
  Scripted s;
  s.conn->AddRead(Hex("00 01 00 00 00 05 01 04 02 00 2a"));
  // This reply has id 2 although the request bytes say 1. Send does not compare the two; that is
  // Verify's part.
  s.conn->AddRead(Hex("00 02 00 00 00 05 01 04 02 ff ff"));
  auto first = s.handler->Send(Hex(kRequest));
  auto second = s.handler->Send(Hex(kRequest));
  ASSERT_TRUE(first.ok() && second.ok());
  // Read after the second exchange, so a receive buffer shared between calls would show the newer
  // bytes here.
  EXPECT_EQ(ToHex(*first), "00 01 00 00 00 05 01 04 02 00 2a");
  EXPECT_NE(first->data(), second->data());
}

// Captures what a Logger writes.
class LogPipe {
 public:
  LogPipe() {
    // Non-blocking, so that Read can stop when the pipe is empty instead of waiting for more. The
    // logger gets the write end and must not outlive the pipe.
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    logger_ = std::make_unique<Logger>(fds_[1]);
  }
  ~LogPipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  const Logger* logger() const { return logger_.get(); }
  // Adds what is waiting to the text read so far and returns all of it, so a second call still
  // includes earlier lines.
  std::string Read() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) {
      text_.append(buf, static_cast<std::size_t>(n));
    }
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::unique_ptr<Logger> logger_;
  std::string text_;
};

// Splits at newlines and leaves out a last line that has none. The prefix is 10 characters of
// date, 8 of time and a space after each, 20 in all.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    // Strip the logger's "YYYY/MM/DD HH:MM:SS " prefix.
    out.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  return out;
}

TEST(TcpTransporterTest, LogsExchangesOnlyWithALogger) {
  LogPipe log;
  Scripted s;
  s.conn->AddRead(Hex("00 01 00 00 00 05 01 04 02 00 2a"));
  s.handler->Logger = log.logger();
  ASSERT_TRUE(s.handler->Send(Hex(kRequest)).ok());
  // Takes effect from the next exchange, so only the first request and reply appear in the log.
  s.handler->Logger = nullptr;
  s.conn->AddRead(Hex("00 01 00 00 00 05 01 04 02 00 2b"));
  ASSERT_TRUE(s.handler->Send(Hex(kRequest)).ok());
  EXPECT_EQ(Lines(log.Read()), (std::vector<std::string>{"modbus: sending " + kRequest,
                                                         "modbus: received 00 01 00 00 00 05 01 04 02 00 2a"}));
}

TEST(TcpTransporterTest, IdleTimerClosesAfterTheLastExchange) {
  LogPipe log;
  Scripted s;
  s.handler->Logger = log.logger();
  // Four pauses of 100 ms add up to more than this span, so the loop fails unless each exchange
  // restarts the timer.
  s.handler->IdleTimeout = 300ms;
  // Exchanges closer together than the idle span keep the connection.
  for (int i = 0; i < 4; ++i) {
    s.conn->AddRead(Hex("00 01 00 00 00 03 01 04 00"));
    ASSERT_TRUE(s.handler->Send(Hex(kRequest)).ok());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(s.conn->CloseCount(), 0) << "closed after exchange " << i;
  }
  // Polls with a generous limit, so a slow machine delays the test without failing it.
  auto deadline = net::Clock::now() + 3s;
  while (s.conn->CloseCount() == 0 && net::Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(s.conn->CloseCount(), 1);
  std::string text = log.Read();
  const std::string line = "modbus: closing connection due to idle timeout: ";
  auto at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  // Parses the rest of the log line, from the end of the fixed text to the newline, as the idle
  // time that was measured.
  auto idle = ParseDuration(text.substr(at + line.size(), text.find('\n', at) - at - line.size()));
  ASSERT_TRUE(idle.ok());
  EXPECT_GE(*idle, 300ms);
  // A Close after the idle close finds nothing left to close.
  EXPECT_FALSE(s.handler->Close());
  EXPECT_EQ(s.conn->CloseCount(), 1);
}

TEST(TcpTransporterTest, DestroyingCancelsThePendingTimer) {
  // A timer far away must not hold the destructor up; one that is about to fire must not run
  // on a destroyed transporter (the sanitizer builds catch that).
  for (Duration idle : {Duration(60s), Duration(1ms)}) {
    // Repeated because whether a 1 ms timer meets the destructor depends on scheduling.
    for (int i = 0; i < 20; ++i) {
      Scripted s;
      s.handler->IdleTimeout = idle;
      s.conn->AddRead(Hex("00 01 00 00 00 03 01 04 00"));
      ASSERT_TRUE(s.handler->Send(Hex(kRequest)).ok());
      auto start = net::Clock::now();
      // Only the destruction is timed. Waiting for the 60 s timer to run out would exceed the
      // limit.
      s.handler.reset();
      EXPECT_LT(net::Clock::now() - start, 1s);
    }
  }
}

// --- over loopback TCP

TEST(TcpTransporterTest, SilentServerEndsAtTheDeadline) {
  // The empty Reply has no pieces, so the request is accepted and nothing comes back.
  auto server =
      ScriptedModbusServer::Start([](const testsupport::ByteVector&) { return ScriptedModbusServer::Reply{}; });
  ASSERT_TRUE(server.ok());
  auto h = NewTCPClientHandler((*server)->Addr());
  h->Timeout = 200ms;
  auto start = net::Clock::now();
  auto adu = h->Send(Hex(kRequest));
  auto took = net::Clock::now() - start;
  ASSERT_FALSE(adu.ok());
  EXPECT_TRUE(adu.error().IsTimeout());
  EXPECT_NE(adu.error().message().find(": i/o timeout"), std::string::npos);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 500ms);
}

TEST(TcpTransporterTest, TricklingReplyStillEndsAtTheDeadline) {
  auto server = ScriptedModbusServer::Start([](const testsupport::ByteVector& req) {
    ScriptedModbusServer::Reply r;
    auto whole = ScriptedModbusServer::Answer(req, Hex("04 02 00 2a"));
    for (std::uint8_t b : whole) r.pieces.push_back({b});
    r.pause = 60ms;  // 11 bytes take 600 ms
    return r;
  });
  ASSERT_TRUE(server.ok());
  auto h = NewTCPClientHandler((*server)->Addr());
  // Longer than the 60 ms between bytes but shorter than the whole reply. If each read started a
  // new deadline, the reply would complete and the test would fail.
  h->Timeout = 250ms;
  auto start = net::Clock::now();
  auto adu = h->Send(Hex(kRequest));
  auto took = net::Clock::now() - start;
  ASSERT_FALSE(adu.ok());
  EXPECT_TRUE(adu.error().IsTimeout()) << adu.error().message();
  EXPECT_LT(took, 500ms);
}

TEST(TcpTransporterTest, RestOfARejectedReplyIsNotTakenAsTheNext) {
  // After the bad header the server sends what looks like the answer to the next request: left
  // on the connection, it would be read as that answer.
  const struct {
    const char* name;
    std::string header;
    std::size_t padding;  // junk before the false answer
  } cases[] = {
      {"length 0", "00 01 00 00 00 00 01", 0},
      {"length 65535, more than a buffer of junk", "00 01 00 00 ff ff 01", 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts the requests, so that only the first gets the bad header.
    std::atomic<int> requests{0};
    auto server = ScriptedModbusServer::Start([&](const testsupport::ByteVector& req) {
      if (++requests == 1) {
        testsupport::ByteVector first = Hex(c.header);
        first.resize(first.size() + c.padding, 0x55);
        // Transaction id 2 and unit 1 match the client's second request, so neither Verify nor
        // Decode would turn it down. Only the flush keeps de ad from being returned.
        testsupport::ByteVector second = Hex("00 02 00 00 00 05 01 04 02 de ad");
        first.insert(first.end(), second.begin(), second.end());
        return ScriptedModbusServer::Reply{{first}};
      }
      return ScriptedModbusServer::Reply{{ScriptedModbusServer::Answer(req, Hex("04 02 00 2a"))}};
    });
    ASSERT_TRUE(server.ok());
    auto h = NewTCPClientHandler((*server)->Addr());
    h->SlaveId = 1;
    h->Timeout = 2s;
    auto client = NewClient(*h);
    auto rejected = client->ReadInputRegisters(0, 1);
    ASSERT_FALSE(rejected.ok());
    EXPECT_NE(rejected.error().message().find("modbus: length in response header"), std::string::npos)
        << rejected.error().message();
    // Succeeds on the same handler without a Close in between, and must bring the server's real
    // answer to the second request.
    auto next = client->ReadInputRegisters(0, 1);
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(ToHex(*next), "00 2a");
  }
}

TEST(TcpTransporterTest, RedialsAddressAfterClose) {
  auto server = ScriptedModbusServer::Start([](const testsupport::ByteVector& req) {
    return ScriptedModbusServer::Reply{{ScriptedModbusServer::Answer(req, Hex("04 02 00 2a"))}};
  });
  ASSERT_TRUE(server.ok());
  auto conn = net::DialTCP((*server)->Addr(), 2s);
  ASSERT_TRUE(conn.ok());
  // The handler takes the connection's remote address as its own Address, which is what allows it
  // to dial again later.
  auto h = TCPHandlerFromConnection(*conn);
  ASSERT_TRUE(h->Send(Hex(kRequest)).ok());
  ASSERT_FALSE(h->Close());
  // Waits until the server has seen the hang-up, so that the second Send cannot be served by the
  // old connection.
  ASSERT_TRUE((*server)->WaitForClientHangUps(1, 2s));
  auto adu = h->Send(Hex(kRequest));
  ASSERT_TRUE(adu.ok()) << adu.error().message();
  EXPECT_EQ((*server)->Connections(), 2);
  EXPECT_FALSE(h->Close());
}

TEST(TcpTransporterTest, DialErrorsComeBackUnchanged) {
  auto l = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string addr = (*l)->Addr();
  (void)(*l)->Close();
  auto h = NewTCPClientHandler(addr);
  EXPECT_EQ(h->Connect().message(), "dial tcp " + addr + ": connect: connection refused");
  // Send dials by itself when there is no connection, and reports the same error as Connect.
  auto adu = h->Send(Hex(kRequest));
  ASSERT_FALSE(adu.ok());
  EXPECT_EQ(adu.error().message(), "dial tcp " + addr + ": connect: connection refused");
  // Closing a handler that never got a connection is not an error.
  EXPECT_FALSE(h->Close());
}

TEST(TcpTransporterTest, IdleCloseReachesThePeer) {
  auto server = ScriptedModbusServer::Start([](const testsupport::ByteVector& req) {
    return ScriptedModbusServer::Reply{{ScriptedModbusServer::Answer(req, Hex("04 02 00 2a"))}};
  });
  ASSERT_TRUE(server.ok());
  auto h = NewTCPClientHandler((*server)->Addr());
  h->IdleTimeout = 100ms;
  ASSERT_TRUE(h->Send(Hex(kRequest)).ok());
  // Nothing calls Close here, so the hang-up the server sees within the limit comes from the idle
  // timer.
  EXPECT_TRUE((*server)->WaitForClientHangUps(1, 3s));
}

TEST(TcpTransporterTest, SharedClientRepliesReachTheirSenders) {
  // The server answers each read with the requested address as the register value, after a
  // pause that varies, so that the threads' requests interleave.
  auto server = ScriptedModbusServer::Start([](const testsupport::ByteVector& req) {
    // Bytes 8 and 9 follow the seven-byte header and the function code, and hold the requested
    // address.
    std::uint8_t hi = req[8], lo = req[9];
    ScriptedModbusServer::Reply r;
    auto whole = ScriptedModbusServer::Answer(req, {4, 2, hi, lo});
    // Splits the reply inside its header. If two threads read from the connection at once, each
    // could get part of the other's reply.
    r.pieces = {{whole.begin(), whole.begin() + 4}, {whole.begin() + 4, whole.end()}};
    r.pause = std::chrono::milliseconds(lo % 3);
    return r;
  });
  ASSERT_TRUE(server.ok());
  auto h = NewTCPClientHandler((*server)->Addr());
  h->SlaveId = 1;
  auto client = NewClient(*h);
  constexpr int kThreads = 6, kEach = 30;
  // Each thread writes only its own element, so no lock is needed, and the main thread reads them
  // after the joins.
  std::vector<int> wrong(kThreads, 0), failed(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread number times 1000 plus the round gives each request its own address, 5029 at
        // most, so a reply that went to the wrong thread has a value that does not match.
        auto address = static_cast<std::uint16_t>(t * 1000 + i);
        auto r = client->ReadInputRegisters(address, 1);
        if (!r.ok()) {
          ++failed[static_cast<std::size_t>(t)];
        } else if (r->Uint16At(0) != address) {
          ++wrong[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failed[t], 0) << "thread " << t;
    EXPECT_EQ(wrong[t], 0) << "thread " << t;
  }
  // 6 times 30 is 180 requests. The server saw each one once and the shared packager gave out as
  // many identifiers, so nothing was sent twice.
  EXPECT_EQ((*server)->Requests(), kThreads * kEach);
  EXPECT_EQ(h->transactionId.load(), std::uint32_t{kThreads * kEach});
}

}  // namespace
}  // namespace inverter::modbus
