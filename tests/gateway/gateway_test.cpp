// The gateway in process, between real clients (libmodbus's, and raw bytes) and the dongle_sim
// binary in framed and pass-through modes.
#include "gateway/gateway.h"

#include <modbus.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "dongle/dial.h"
#include "net/tcp.h"
#include "support/captured_log.h"
#include "support/fake_conn.h"
#include "support/process.h"

namespace inverter::gateway {
namespace {

using namespace std::chrono_literals;
using testsupport::ByteVector;
using testsupport::Hex;
using testsupport::ToHex;

const char kFramedKey[] = "00000000000000000000000000000001";

// The keys are one above the address on the wire: key 5001 answers a read at address 5000. The
// process id in the name keeps test processes running side by side from writing each other's file.
// The stream is a temporary, so the file is flushed and closed before the path is returned to
// whoever starts the simulator.
std::string RegisterFile() {
  std::string path = ::testing::TempDir() + "gateway_registers_" + std::to_string(::getpid()) + ".json";
  std::ofstream(path) << R"({"5001": 50, "5002": 7, "5003": 123})";
  return path;
}

// dongle_sim and a gateway in front of it, on loopback.
struct Rig {
  // Members are destroyed from the last to the first, so gw goes before the registry, the line and
  // the log that it was given at Start. Keep gw below them.
  testsupport::CapturedLog log;
  testsupport::DongleSim sim;
  dongle::dongleLine line;
  metrics::Registry registry;
  std::unique_ptr<Gateway> gw;
  int port = 0;

  // A constructor cannot return an error, so a failed start is recorded as a test failure and
  // leaves gw null. Tests follow with ASSERT_TRUE(rig), which stops them there through operator
  // bool.
  Rig(const std::vector<std::string>& simArgs, Options opts = {}) {
    Result<testsupport::DongleSim> s = testsupport::StartDongleSim(DONGLE_SIM_PATH, simArgs);
    if (!s.ok()) {
      ADD_FAILURE() << s.error().message();
      return;
    }
    sim = std::move(s).value();
    // Port 0 lets the system pick a free port. The real one is read back from Addr() below, as the
    // digits after the last colon.
    opts.addr = "127.0.0.1:0";
    const std::string addr = sim.addr;
    // The dial function holds its own copy of the address and may run more than once, as the
    // gateway dials again after a failure or an idle close.
    Result<std::unique_ptr<Gateway>> g = Gateway::Start(
        opts, line, [addr] { return dongle::dialSungrow(addr, 2s); }, &registry, log.log());
    if (!g.ok()) {
      ADD_FAILURE() << g.error().message();
      return;
    }
    gw = std::move(g).value();
    port = std::atoi(gw->Addr().substr(gw->Addr().rfind(':') + 1).c_str());
  }
  explicit operator bool() const { return gw != nullptr; }

  std::string Metrics() const {
    std::string out;
    registry.Render(out);
    return out;
  }
  // Stops the gateway, then the simulator, and returns what the simulator logged.
  std::string StopAll() {
    // The gateway goes first, so that the simulator is still there while the gateway ends its
    // connection. The text is read after the simulator has stopped; the tests look in it for the
    // highest number of connections open at once.
    gw.reset();
    sim.process->Stop();
    return sim.process->Stderr();
  }
};

// A libmodbus client connection to the gateway.
struct Client {
  // Owned by this struct: made in the constructor, closed and freed in the destructor.
  modbus_t* ctx = nullptr;
  Client(int port, int unit = 1) {
    ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(ctx, unit);
    // Five seconds is well above the 500ms exchange timeout set in the failure test, so the client
    // sees the gateway's exception there and not a timeout of its own.
    modbus_set_response_timeout(ctx, 5, 0);
    if (modbus_connect(ctx) != 0) ADD_FAILURE() << "connect: " << modbus_strerror(errno);
  }
  ~Client() {
    modbus_close(ctx);
    modbus_free(ctx);
  }
};

// Raw bytes to the gateway: a request and its whole reply, or "closed".
struct Raw {
  std::shared_ptr<net::Conn> conn;
  explicit Raw(int port) {
    auto c = net::DialTCP("127.0.0.1:" + std::to_string(port), 2s);
    if (!c.ok())
      ADD_FAILURE() << c.error().message();
    else
      conn = *c;
  }
  // The ASSERT returns from Send only; the calling test carries on after a failed write.
  void Send(const ByteVector& b) { ASSERT_FALSE(conn->Write(b).err); }
  // Reads the 7-byte header first, then as many bytes as its length field asks for. That field
  // also counts the unit id, which is the header's last byte, hence the minus one: a length of 00
  // 05 leaves 4 bytes to read. A length of 0 would give -1, which max turns into an empty body.
  // One deadline covers both reads, and an error other than end of stream comes back as its
  // message, so it cannot match an expected reply.
  std::string Reply() {
    (void)conn->SetDeadline(net::Clock::now() + 5s);
    ByteVector head(7);
    if (net::IoResult r = net::ReadFull(*conn, head); r.err) return r.err.IsEndOfStream() ? "closed" : r.err.message();
    ByteVector body(static_cast<std::size_t>(std::max(0, (head[4] << 8 | head[5]) - 1)));
    if (net::IoResult r = net::ReadFull(*conn, body); r.err) return r.err.message();
    head.insert(head.end(), body.begin(), body.end());
    return ToHex(head);
  }
};

// Input registers are read with function 4, holding registers with function 3. A failed read gives
// an empty vector, so the caller's comparison fails too, next to libmodbus's reason.
std::vector<std::uint16_t> Registers(modbus_t* ctx, bool input, int addr, int n) {
  std::vector<std::uint16_t> v(static_cast<std::size_t>(n));
  int got = input ? modbus_read_input_registers(ctx, addr, n, v.data()) : modbus_read_registers(ctx, addr, n, v.data());
  if (got != n) {
    ADD_FAILURE() << "read: " << modbus_strerror(errno);
    return {};
  }
  return v;
}

// Discrete inputs use function 2 and coils function 1. libmodbus unpacks the bits to one byte
// each, 0 or 1.
std::vector<std::uint8_t> Bits(modbus_t* ctx, bool input, int addr, int n) {
  std::vector<std::uint8_t> v(static_cast<std::size_t>(n));
  int got = input ? modbus_read_input_bits(ctx, addr, n, v.data()) : modbus_read_bits(ctx, addr, n, v.data());
  if (got != n) {
    ADD_FAILURE() << "read bits: " << modbus_strerror(errno);
    return {};
  }
  return v;
}

using U16 = std::vector<std::uint16_t>;
using U8 = std::vector<std::uint8_t>;

TEST(Gateway, CarriesEveryReadAndRefusesWritesByDefault) {
  for (const char* key : {"zero", kFramedKey}) {
    SCOPED_TRACE(key);
    Rig rig({"-key", key, "-registers", RegisterFile()});
    ASSERT_TRUE(rig);
    {
      // The block closes this client before the metrics are read and the rig is stopped. Unit 3 is
      // not the default, so finding it in the simulator's log shows that the client's own unit id
      // was passed on.
      Client c(rig.port, 3);
      // Addresses 5000 to 5002 are keys 5001 to 5003 of the register file; the fourth has no key
      // and reads 0.
      EXPECT_EQ(Registers(c.ctx, true, 5000, 4), (U16{50, 7, 123, 0}));
      // Holding registers that nobody has written read as their own address.
      EXPECT_EQ(Registers(c.ctx, false, 40, 3), (U16{40, 41, 42}));
      EXPECT_EQ(Bits(c.ctx, false, 0, 4), (U8{0, 0, 0, 0}));
      EXPECT_EQ(Bits(c.ctx, true, 0, 10), (U8{1, 0, 0, 1, 0, 0, 1, 0, 0, 1}));
      // libmodbus returns -1 for an exception reply and puts the exception in errno: EMBXILFUN is
      // code 1, illegal function, and EMBXILADD is code 2, illegal data address.
      EXPECT_EQ(modbus_write_register(c.ctx, 40, 7), -1);
      EXPECT_EQ(errno, EMBXILFUN);
      EXPECT_EQ(modbus_write_bit(c.ctx, 1, 1), -1);
      EXPECT_EQ(errno, EMBXILFUN);
      // The inverter's own exception comes back as it is.
      std::uint16_t v[2];
      // Two registers from 0xFFFF would run past the last 16-bit address. The request itself is
      // well formed, so it is carried and counted as an exception, not as refused.
      EXPECT_EQ(modbus_read_registers(c.ctx, 0xFFFF, 2, v), -1);
      EXPECT_EQ(errno, EMBXILADD);
    }
    const std::string m = rig.Metrics();
    EXPECT_NE(m.find(R"(sungrow_gateway_requests_total{function="4",outcome="ok"} 1)"), std::string::npos) << m;
    EXPECT_NE(m.find(R"(sungrow_gateway_requests_total{function="3",outcome="ok"} 1)"), std::string::npos) << m;
    EXPECT_NE(m.find(R"(sungrow_gateway_requests_total{function="3",outcome="exception"} 1)"), std::string::npos) << m;
    EXPECT_NE(m.find(R"(sungrow_gateway_requests_total{function="6",outcome="refused"} 1)"), std::string::npos) << m;
    EXPECT_NE(m.find(R"(sungrow_gateway_requests_total{function="5",outcome="refused"} 1)"), std::string::npos) << m;
    const std::string log = rig.StopAll();
    EXPECT_NE(log.find("read start=5000 qty=4 unit=3 txid="), std::string::npos) << "the client's unit id: " << log;
    // The metrics show that the writes were refused; the simulator's log shows that they were
    // never sent on.
    EXPECT_EQ(log.find("function code 6"), std::string::npos) << "a refused write reached the dongle: " << log;
    EXPECT_EQ(log.find("function code 5"), std::string::npos) << log;
    EXPECT_NE(log.find("most connections open at once: 1"), std::string::npos) << log;
  }
}

TEST(Gateway, CarriesWritesWhenAllowed) {
  for (const char* key : {"zero", kFramedKey}) {
    SCOPED_TRACE(key);
    Options opts;
    opts.writes = true;
    Rig rig({"-key", key}, opts);
    ASSERT_TRUE(rig);
    Client c(rig.port);
    EXPECT_EQ(modbus_write_bit(c.ctx, 5, 1), 1);
    const U8 coils{1, 0, 1, 1, 0, 0, 0, 0, 1, 1};
    EXPECT_EQ(modbus_write_bits(c.ctx, 20, 10, coils.data()), 10);
    // Reading from one coil below the written one also shows that the write did not land an
    // address too low.
    EXPECT_EQ(Bits(c.ctx, false, 4, 2), (U8{0, 1}));
    EXPECT_EQ(Bits(c.ctx, false, 20, 10), coils);

    EXPECT_EQ(modbus_write_register(c.ctx, 100, 0x1234), 1);
    const U16 regs{7, 8, 9};
    EXPECT_EQ(modbus_write_registers(c.ctx, 200, 3, regs.data()), 3);
    EXPECT_EQ(modbus_mask_write_register(c.ctx, 100, 0x00F0, 0x0005), 1);  // (0x1234 & 0xF0) | (5 & ~0xF0)
    U16 read(2);
    const U16 written{0xAAAA, 0xBBBB};
    // The write comes before the read within this one request: address 299 still holds its own
    // number, while 300 already returns the 0xAAAA just written.
    EXPECT_EQ(modbus_write_and_read_registers(c.ctx, 300, 2, written.data(), 299, 2, read.data()), 2);
    EXPECT_EQ(read, (U16{299, 0xAAAA}));
    // The mask keeps 0x30 of 0x1234 and adds 0x05, the bits of the second mask that lie outside
    // the first.
    EXPECT_EQ(Registers(c.ctx, false, 100, 1), (U16{0x0035}));
    // The neighbours 199 and 203 keep their starting values, so exactly three registers were
    // written.
    EXPECT_EQ(Registers(c.ctx, false, 199, 5), (U16{199, 7, 8, 9, 203}));
    EXPECT_EQ(Registers(c.ctx, false, 300, 2), written);
  }
}

TEST(Gateway, AnswersMalformedRequestsWithoutTheDongle) {
  Options opts;
  // With writes off, the function 16 case would be refused with exception 1 before its byte count
  // was looked at. With writes on it gets exception 3.
  opts.writes = true;
  Rig rig({"-key", kFramedKey}, opts);
  ASSERT_TRUE(rig);
  struct Case {
    const char* name;
    const char* request;
    const char* reply;
  };
  // An exception reply repeats the transaction and unit ids, sets the top bit of the function code
  // and adds one code byte: 10 becomes 90, followed by 03, with a length of 3. In the byte count
  // case, 3 registers need 6 bytes but the request announces 4. A wrong protocol id or length gets
  // no reply at all, only a close.
  const Case cases[] = {
      {"quantity 0", "00 01 00 00 00 06 01 03 00 00 00 00", "00 01 00 00 00 03 01 83 03"},
      {"126 registers", "00 02 00 00 00 06 02 04 00 00 00 7e", "00 02 00 00 00 03 02 84 03"},
      {"2001 coils", "00 03 00 00 00 06 01 01 00 00 07 d1", "00 03 00 00 00 03 01 81 03"},
      {"too short for its function", "00 04 00 00 00 05 01 02 00 00 01", "00 04 00 00 00 03 01 82 03"},
      {"byte count not the quantity's", "00 05 00 00 00 0b 01 10 00 00 00 03 04 00 01 00 02",
       "00 05 00 00 00 03 01 90 03"},
      {"read FIFO queue", "00 06 00 00 00 04 01 18 04 de", "00 06 00 00 00 03 01 98 01"},
      {"unknown function", "00 07 00 00 00 02 01 41", "00 07 00 00 00 03 01 c1 01"},
      {"protocol id not 0", "00 08 00 01 00 06 01 03 00 00 00 01", "closed"},
      {"length field 1", "00 09 00 00 00 01 01", "closed"},
      {"length field 300", "00 0a 00 00 01 2c 01 03", "closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own connection, because the last three end theirs.
    Raw raw(rig.port);
    raw.Send(Hex(c.request));
    EXPECT_EQ(raw.Reply(), c.reply);
  }
  const std::string log = rig.StopAll();
  // The gateway starts without a connection to the dongle, and answering these requests itself
  // gives it no cause to dial.
  EXPECT_EQ(log.find("accepted from"), std::string::npos) << "nothing went to the dongle: " << log;
}

TEST(Gateway, AnswersPipelinedAndPiecemealRequestsInOrder) {
  Rig rig({"-key", kFramedKey, "-registers", RegisterFile()});
  ASSERT_TRUE(rig);
  Raw raw(rig.port);
  // Three requests in one write, the middle one answered by the gateway itself.
  raw.Send(
      Hex("00 01 00 00 00 06 01 04 13 88 00 01  00 02 00 00 00 06 01 06 00 00 00 01"
          "  00 03 00 00 00 06 01 04 13 89 00 01"));
  // Address 13 88 is 5000 and holds 50, which is 32 in hex. The refusal that follows needs no
  // dongle, yet it must wait for this reply, since a client may match replies by their order.
  EXPECT_EQ(raw.Reply(), "00 01 00 00 00 05 01 04 02 00 32");
  EXPECT_EQ(raw.Reply(), "00 02 00 00 00 03 01 86 01");
  EXPECT_EQ(raw.Reply(), "00 03 00 00 00 05 01 04 02 00 07");
  // One request a byte at a time.
  for (std::uint8_t b : Hex("ab cd 00 00 00 06 09 04 13 8a 00 01")) {
    raw.Send({b});
    std::this_thread::sleep_for(2ms);
  }
  // 13 8a is address 5002, which holds 123, or 7b. The transaction id and unit 9 come back as
  // sent, although the header arrived in pieces.
  EXPECT_EQ(raw.Reply(), "ab cd 00 00 00 05 09 04 02 00 7b");
}

TEST(Gateway, BusyBeyondTheQueue) {
  Options opts;
  opts.maxQueue = 1;
  Rig rig({"-key", kFramedKey, "-fault", "delay=400"}, opts);
  ASSERT_TRUE(rig);
  const ByteVector read = Hex("00 01 00 00 00 06 01 04 13 88 00 01");
  Raw first(rig.port);
  first.Send(read);
  // Waiting for the simulator to log the read makes sure that the first request has left the
  // queue. Were it still waiting there, it would take the single place meant for more[0].
  ASSERT_TRUE(rig.sim.process->WaitForStderr("read start=5000", 5s)) << "the first is being carried";
  std::vector<std::unique_ptr<Raw>> more;
  for (int i = 0; i < 3; ++i) {
    more.push_back(std::make_unique<Raw>(rig.port));
    more.back()->Send(read);
    std::this_thread::sleep_for(20ms);  // in this order
  }
  // The first request is held for 400ms and the three others are sent within about 60ms. more[0]
  // takes the one place in the queue, so the next two are turned away with exception 6, server
  // busy.
  EXPECT_EQ(more[2]->Reply(), "00 01 00 00 00 03 01 84 06");
  EXPECT_EQ(more[1]->Reply(), "00 01 00 00 00 03 01 84 06");
  // The first 26 characters are nine bytes in hex with the spaces between them: the header,
  // function and byte count. The register's value is left out of the comparison.
  EXPECT_EQ(first.Reply().substr(0, 26), "00 01 00 00 00 05 01 04 02");
  EXPECT_EQ(more[0]->Reply().substr(0, 26), "00 01 00 00 00 05 01 04 02") << "the queued one is carried";
}

TEST(Gateway, AFailingDongleGivesException11AndTheNextRequestDialsAgain) {
  struct Case {
    const char* fault;
    const char* key;
  };
  // The faults cover a dongle that says nothing, stops partway or hangs up, and the client must
  // see the same exception for each of them.
  for (const Case& c : {Case{"silent:1", kFramedKey}, Case{"half-frame:1", kFramedKey}, Case{"silent:1", "zero"},
                        Case{"stall-key:1", kFramedKey}, Case{"close:1", "zero"}}) {
    SCOPED_TRACE(std::string(c.fault) + " " + c.key);
    Options opts;
    opts.exchangeTimeout = 500ms;
    Rig rig({"-key", c.key, "-fault", c.fault, "-registers", RegisterFile()}, opts);
    ASSERT_TRUE(rig);
    Client cl(rig.port);
    std::uint16_t v = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(modbus_read_input_registers(cl.ctx, 5000, 1, &v), -1);
    EXPECT_EQ(errno, EMBXGTAR) << modbus_strerror(errno);
    // Only a silent dongle has to use up the whole exchange timeout; the other faults may be
    // noticed sooner, so no lower limit is set for them.
    if (std::string(c.fault).starts_with("silent")) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms) << "after the exchange's deadline";
    }
    // The same client connection is used again: the failure costs one answer and not the client's
    // session.
    EXPECT_EQ(Registers(cl.ctx, true, 5000, 1), (U16{50}));
    const std::string m = rig.Metrics();
    EXPECT_NE(m.find(R"(sungrow_gateway_requests_total{function="4",outcome="failed"} 1)"), std::string::npos) << m;
    const std::string log = rig.StopAll();
    EXPECT_NE(log.find("conn 2: accepted"), std::string::npos) << log;
    // Two connections were made in turn, but never two at once, so the failed one has to be closed
    // before the next is dialled.
    EXPECT_NE(log.find("most connections open at once: 1"), std::string::npos) << log;
  }
}

TEST(Gateway, AClientThatGoesAwayLosesOnlyItsAnswer) {
  Rig rig({"-key", kFramedKey, "-fault", "delay=300", "-registers", RegisterFile()});
  ASSERT_TRUE(rig);
  {
    // The block closes this client while the simulator is still holding back the answer for 300ms.
    Raw gone(rig.port);
    gone.Send(Hex("00 01 00 00 00 06 01 04 13 88 00 01"));
    ASSERT_TRUE(rig.sim.process->WaitForStderr("read start=5000", 5s));
  }
  Client c(rig.port);
  // This read starts one address higher than the abandoned one, so an answer delivered to the
  // wrong client would show up as 50.
  EXPECT_EQ(Registers(c.ctx, true, 5001, 2), (U16{7, 123}));
  const std::string m = rig.Metrics();
  // Only c is still counted; the client that left has been taken off the gauge.
  EXPECT_NE(m.find("sungrow_gateway_clients 1\n"), std::string::npos) << m;
}

TEST(Gateway, ClosesTheIdleSessionAndHalfRequests) {
  Options opts;
  opts.idleClose = 200ms;
  opts.partialTimeout = 300ms;
  Rig rig({"-key", kFramedKey}, opts);
  ASSERT_TRUE(rig);
  Client c(rig.port);
  EXPECT_EQ(Registers(c.ctx, true, 5000, 1).size(), 1u);
  // The client is still connected at this point, so it is the gateway's idle timer that ends the
  // dongle session.
  EXPECT_TRUE(rig.sim.process->WaitForStderr("conn 1: closed by peer", 3s)) << rig.sim.process->Stderr();

  Raw half(rig.port);
  // Seven of the twelve bytes this header promises. Reply waits up to 5s, far longer than the
  // 300ms allowed for a partial request, so "closed" means that the gateway hung up.
  half.Send(Hex("00 01 00 00 00 06 01"));
  EXPECT_EQ(half.Reply(), "closed");
}

// Scrapes take their turns on the line while clients read through the gateway: every answer is
// right, and the dongle never sees two connections at once.
TEST(Gateway, ScrapesAndClientsShareOneDongleConnection) {
  Options opts;
  opts.idleClose = 50ms;  // idle closes happen too, between the rest
  Rig rig({"-key", kFramedKey, "-registers", RegisterFile()}, opts);
  ASSERT_TRUE(rig);
  // Counted by all five threads and checked once, after they are joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Client c(rig.port, t + 1);
      for (int i = 0; i < 25; ++i) {
        std::uint16_t v[3] = {};
        if (modbus_read_input_registers(c.ctx, 5000, 3, v) != 3 || v[0] != 50 || v[1] != 7 || v[2] != 123) ++wrong;
        // Longer than the 50ms idle limit, so the session can lapse between reads and has to be
        // dialled again.
        if (i % 5 == 0) std::this_thread::sleep_for(60ms);
      }
    });
  }
  const std::string addr = rig.sim.addr;
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      // The scrape takes its connection from the same line object that the gateway was started
      // with. That shared object is where the two sides take turns.
      auto conn = rig.line.dialForScrape([&]() -> Result<std::shared_ptr<net::Conn>> {
        auto d = dongle::dialSungrow(addr, 2s);
        if (!d.ok()) return d.error();
        return std::shared_ptr<net::Conn>(*d);
      });
      if (!conn.ok()) {
        ++wrong;
        continue;
      }
      (void)(*conn)->SetDeadline(net::Clock::now() + 2s);
      // Seven header bytes, the function, the byte count and two bytes of data.
      ByteVector reply(11);
      if ((*conn)->Write(Hex("00 01 00 00 00 06 01 04 13 88 00 01")).err || net::ReadFull(**conn, reply).err ||
          ToHex(reply) != "00 01 00 00 00 05 01 04 02 00 32") {
        ++wrong;
      }
      (void)(*conn)->Close();
      std::this_thread::sleep_for(20ms);
    }
  });
  // The threads use locals of this test by reference, so they have to finish before it reads the
  // count and stops the rig.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  const std::string log = rig.StopAll();
  EXPECT_NE(log.find("most connections open at once: 1"), std::string::npos) << log;
  EXPECT_EQ(log.find("(open: 2)"), std::string::npos) << log;
}

}  // namespace
}  // namespace inverter::gateway
