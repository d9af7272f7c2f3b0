/*
 * Runs the client's operations against a scripted transporter instead of a network, and compares
 * the bytes sent and the payload or error text returned. A test queues a reply PDU and calls an
 * operation; the real tcpPackager wraps the request, the fake answers under the same header, and
 * the client checks the reply before handing back its payload. Replies must be queued before the
 * call, because an empty script makes the send fail. Transaction ids count up from 1 within a
 * fixture, so a test that looks at the header depends on how many requests were encoded before it.
 */
#include "modbus/client.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "modbus/modbus.h"
#include "modbus/tcpclient.h"
#include "support/fake_conn.h"

namespace inverter::modbus {
namespace {

using testsupport::Hex;
using testsupport::ToHex;

// Answers each request with its own MBAP header around the next scripted reply PDU, or with
// the next scripted error. Records the request ADUs and the reply buffers it handed out.
class FakeTransporter : public Transporter {
 public:
  void ReplyPdu(std::string hex) { script_.push_back({std::move(hex), Error()}); }
  void Fail(Error e) { script_.push_back({"", std::move(e)}); }

  // Stores the request before looking at the script, so a call that fails here still counts as
  // sent. Tests that expect nothing to be sent rely on this.
  Result<SharedBytes> Send(std::span<const std::uint8_t> aduRequest) override {
    requests.emplace_back(aduRequest.begin(), aduRequest.end());
    if (script_.empty()) return Error::New("no reply scripted");
    Step step = script_.front();
    script_.pop_front();
    if (step.err) return step.err;
    std::vector<std::uint8_t> pdu = Hex(step.pdu);
    // The first seven request bytes are the MBAP header. Reusing them echoes the transaction,
    // protocol and unit ids, which lets the reply pass the packager's check. The request must be
    // at least that long.
    std::vector<std::uint8_t> adu(aduRequest.begin(), aduRequest.begin() + 7);
    // The length field counts the unit id and the PDU, high byte first: the four-byte PDU 04 02 00
    // 00 gives 00 05.
    adu[4] = static_cast<std::uint8_t>((pdu.size() + 1) >> 8);
    adu[5] = static_cast<std::uint8_t>(pdu.size() + 1);
    adu.insert(adu.end(), pdu.begin(), pdu.end());
    // Kept so that a test can compare the address of a result with the buffer the client received.
    replies.push_back(SharedBytes::Copy(adu));
    return replies.back();
  }

  // The PDU (function code and data) of the request sent last.
  std::string LastRequestPdu() const { return requests.empty() ? "" : ToHex(std::span(requests.back()).subspan(7)); }

  std::vector<std::vector<std::uint8_t>> requests;
  std::vector<SharedBytes> replies;

 private:
  // One scripted answer. When err is set, Send returns it and never parses pdu.
  struct Step {
    std::string pdu;
    Error err;
  };
  std::deque<Step> script_;
};

// Members are initialised in declaration order, so packager and transporter must stay above c,
// which is built from both. The unit id is set after c exists and still shows up in its requests.
struct ClientFixture {
  tcpPackager packager;
  FakeTransporter transporter;
  client c{packager, transporter};
  ClientFixture() { packager.SlaveId = 1; }
};

using Call = std::function<Result<SharedBytes>(Client&)>;

// Gives counting bytes 00, 01, 02 and so on, so that a shifted or reordered payload does not
// compare equal. Values start again at 00 after 256 bytes.
std::vector<std::uint8_t> Filled(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

TEST(ClientTest, OperationsSendTheirPduAndReturnThePayload) {
  // The write calls below capture these by reference, so they must live as long as the cases.
  const std::vector<std::uint8_t> coils = Hex("cd 01"), regs = Hex("00 0a 01 02"), rw = Hex("00 ff 00 ff 00 ff");
  // Both PDUs are hex with the function code first. The wanted payload leaves out the byte count
  // of a read and the echoed address of a write.
  struct Case {
    const char* name;
    Call call;
    std::string request_pdu;
    std::string reply_pdu;
    std::string want;
  };
  // For example, 19 coils need three bytes, so the reply to ReadCoils carries count 03 and three
  // data bytes. The FIFO reply has byte count 6: two bytes for the register count 2 and four for
  // the registers, of which only the last four are returned.
  const Case cases[] = {
      {"ReadCoils", [](Client& c) { return c.ReadCoils(0x13, 19); }, "01 00 13 00 13", "01 03 cd 6b 05", "cd 6b 05"},
      {"ReadDiscreteInputs", [](Client& c) { return c.ReadDiscreteInputs(0xc4, 22); }, "02 00 c4 00 16",
       "02 03 ac db 35", "ac db 35"},
      {"ReadHoldingRegisters", [](Client& c) { return c.ReadHoldingRegisters(0x6b, 3); }, "03 00 6b 00 03",
       "03 06 02 2b 00 00 00 64", "02 2b 00 00 00 64"},
      {"ReadInputRegisters", [](Client& c) { return c.ReadInputRegisters(5000, 100); }, "04 13 88 00 64",
       "04 04 00 01 00 02", "00 01 00 02"},  // fewer than asked: not checked
      {"WriteSingleCoil on", [](Client& c) { return c.WriteSingleCoil(0xac, 0xFF00); }, "05 00 ac ff 00",
       "05 00 ac ff 00", "ff 00"},
      {"WriteSingleCoil off", [](Client& c) { return c.WriteSingleCoil(0xac, 0); }, "05 00 ac 00 00", "05 00 ac 00 00",
       "00 00"},
      {"WriteSingleRegister", [](Client& c) { return c.WriteSingleRegister(1, 3); }, "06 00 01 00 03", "06 00 01 00 03",
       "00 03"},
      {"WriteMultipleCoils", [&](Client& c) { return c.WriteMultipleCoils(0x13, 10, coils); },
       "0f 00 13 00 0a 02 cd 01", "0f 00 13 00 0a", "00 0a"},
      {"WriteMultipleRegisters", [&](Client& c) { return c.WriteMultipleRegisters(1, 2, regs); },
       "10 00 01 00 02 04 00 0a 01 02", "10 00 01 00 02", "00 02"},
      {"MaskWriteRegister", [](Client& c) { return c.MaskWriteRegister(4, 0xf2, 0x25); }, "16 00 04 00 f2 00 25",
       "16 00 04 00 f2 00 25", "00 f2 00 25"},
      {"ReadWriteMultipleRegisters", [&](Client& c) { return c.ReadWriteMultipleRegisters(3, 6, 0x0e, 3, rw); },
       "17 00 03 00 06 00 0e 00 03 06 00 ff 00 ff 00 ff", "17 0c 00 fe 0a cd 00 01 00 03 00 0d 00 ff",
       "00 fe 0a cd 00 01 00 03 00 0d 00 ff"},
      {"ReadFIFOQueue", [](Client& c) { return c.ReadFIFOQueue(0x04de); }, "18 04 de", "18 00 06 00 02 01 b8 12 84",
       "01 b8 12 84"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case leaves no request or reply of the previous one behind.
    ClientFixture f;
    f.transporter.ReplyPdu(c.reply_pdu);
    auto result = c.call(f.c);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(f.transporter.LastRequestPdu(), c.request_pdu);
    EXPECT_EQ(ToHex(*result), c.want);
    // A view of the reply buffer, not a copy.
    const SharedBytes& reply = f.transporter.replies.back();
    // The result must start no earlier than the reply's first byte and end no later than its last;
    // a copy in storage of its own would fall outside.
    EXPECT_GE(result->data(), reply.data());
    EXPECT_LE(result->data() + result->size(), reply.data() + reply.size());
  }
}

TEST(ClientTest, FullRegisterReadComesBackWhole) {
  ClientFixture f;
  std::vector<std::uint8_t> values = Filled(200);
  // 100 registers of two bytes make 200, which is the byte count c8.
  f.transporter.ReplyPdu("04 c8 " + ToHex(values));
  auto r = f.c.ReadInputRegisters(5000, 100);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ToVector(), values);
  // The whole ADU: transaction id 1, protocol id 0, length 6 for the unit id and a five-byte PDU,
  // unit 1, then function 4 with address 5000 (13 88) and quantity 100 (00 64).
  EXPECT_EQ(ToHex(f.transporter.requests[0]), "00 01 00 00 00 06 01 04 13 88 00 64");
}

TEST(ClientTest, ArgumentsAreCheckedBeforeSending) {
  const std::vector<std::uint8_t> none;
  struct Case {
    const char* name;
    Call call;
    std::string want;
  };
  // The values lie just outside each limit. Where both quantities of a read-write are wrong, the
  // read quantity is the one reported, so the order of the two checks is fixed here as well. Texts
  // are compared in full, trailing comma included.
  const Case cases[] = {
      {"coils 0", [](Client& c) { return c.ReadCoils(0, 0); }, "modbus: quantity '0' must be between '1' and '2000',"},
      {"coils 2001", [](Client& c) { return c.ReadCoils(0, 2001); },
       "modbus: quantity '2001' must be between '1' and '2000',"},
      {"inputs 2001", [](Client& c) { return c.ReadDiscreteInputs(0, 2001); },
       "modbus: quantity '2001' must be between '1' and '2000',"},
      {"holding 126", [](Client& c) { return c.ReadHoldingRegisters(0, 126); },
       "modbus: quantity '126' must be between '1' and '125',"},
      {"input 0", [](Client& c) { return c.ReadInputRegisters(0, 0); },
       "modbus: quantity '0' must be between '1' and '125',"},
      {"input 126", [](Client& c) { return c.ReadInputRegisters(0, 126); },
       "modbus: quantity '126' must be between '1' and '125',"},
      {"coil state 1", [](Client& c) { return c.WriteSingleCoil(0, 1); },
       "modbus: state '1' must be either 0xFF00 (ON) or 0x0000 (OFF)"},
      {"write coils 1969", [&](Client& c) { return c.WriteMultipleCoils(0, 1969, none); },
       "modbus: quantity '1969' must be between '1' and '1968',"},
      {"write registers 0", [&](Client& c) { return c.WriteMultipleRegisters(0, 0, none); },
       "modbus: quantity '0' must be between '1' and '123',"},
      {"write registers 124", [&](Client& c) { return c.WriteMultipleRegisters(0, 124, none); },
       "modbus: quantity '124' must be between '1' and '123',"},
      {"read-write, both wrong", [&](Client& c) { return c.ReadWriteMultipleRegisters(0, 126, 0, 122, none); },
       "modbus: quantity to read '126' must be between '1' and '125',"},
      {"read-write, write wrong", [&](Client& c) { return c.ReadWriteMultipleRegisters(0, 125, 0, 122, none); },
       "modbus: quantity to write '122' must be between '1' and '121',"},
      {"read-write, write 0", [&](Client& c) { return c.ReadWriteMultipleRegisters(0, 1, 0, 0, none); },
       "modbus: quantity to write '0' must be between '1' and '121',"},
  };
  // Shared by all cases, so that one look at the recorded requests after the loop covers every
  // call.
  ClientFixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call(f.c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(f.transporter.requests.empty());
  // No identifier was used up.
  f.transporter.ReplyPdu("04 02 00 00");
  ASSERT_TRUE(f.c.ReadInputRegisters(0, 1).ok());
  // The first two bytes are the transaction id. It is still 1, so none of the rejected calls
  // reached the packager's Encode.
  EXPECT_EQ(ToHex(std::span(f.transporter.requests[0]).first(2)), "00 01");
}

TEST(ClientTest, RepliesAreCheckedFieldByField) {
  const std::vector<std::uint8_t> regs = Hex("00 0a 01 02");
  struct Case {
    const char* name;
    Call call;
    std::string reply_pdu;
    std::string want;
  };
  auto read100 = [](Client& c) { return c.ReadInputRegisters(0, 100); };
  auto coil = [](Client& c) { return c.WriteSingleCoil(1, 0xFF00); };
  auto regs2 = [&](Client& c) { return c.WriteMultipleRegisters(1, 2, regs); };
  auto mask = [](Client& c) { return c.MaskWriteRegister(4, 0xf2, 0x25); };
  auto fifo = [](Client& c) { return c.ReadFIFOQueue(1); };
  // 32 registers are 64 bytes, and with the two count bytes 66, or 0x42. The byte count is
  // therefore right and only the register count 0x20 is over the limit.
  const std::string fifo32 = "18 00 42 00 20 " + ToHex(Filled(64));
  // Each reply breaks one rule and keeps those checked before it, so the text shows which check
  // fired. In the FIFO count case six bytes follow a byte count of 5. A reply with a function code
  // other than the request's is read as an exception even without the high bit: 03 02 00 01 gives
  // exception 2, taken from the first data byte, and a missing data byte gives exception 0.
  const Case cases[] = {
      {"count", read100, "04 c8 " + ToHex(Filled(10)), "modbus: response data size '10' does not match count '200'"},
      {"count of read-write", [&](Client& c) { return c.ReadWriteMultipleRegisters(0, 2, 0, 2, regs); }, "17 04 00 01",
       "modbus: response data size '2' does not match count '4'"},
      {"single size", coil, "05 00 01 ff", "modbus: response data size '3' does not match expected '4'"},
      {"single address", coil, "05 00 02 ff 00", "modbus: response address '2' does not match request '1'"},
      {"single value", [](Client& c) { return c.WriteSingleRegister(1, 3); }, "06 00 01 00 04",
       "modbus: response value '4' does not match request '3'"},
      {"multiple size", regs2, "10 00 01 00 02 00", "modbus: response data size '5' does not match expected '4'"},
      {"multiple address", regs2, "10 00 09 00 02", "modbus: response address '9' does not match request '1'"},
      {"multiple quantity", regs2, "10 00 01 00 03", "modbus: response quantity '3' does not match request '2'"},
      {"mask size", mask, "16 00 04 00 f2", "modbus: response data size '4' does not match expected '6'"},
      {"and-mask", mask, "16 00 04 00 f3 00 25", "modbus: response AND-mask '243' does not match request '242'"},
      {"or-mask", mask, "16 00 04 00 f2 00 26", "modbus: response OR-mask '38' does not match request '37'"},
      {"fifo short", fifo, "18 00 06 00", "modbus: response data size '3' is less than expected '4'"},
      {"fifo count", fifo, "18 00 05 00 02 01 b8 12 84", "modbus: response data size '6' does not match count '5'"},
      {"fifo 32", fifo, fifo32, "modbus: fifo count '32' is greater than expected '31'"},
      {"exception", read100, "84 02", "modbus: exception '2' (illegal data address), function '132'"},
      {"other code, no data", read100, "85", "modbus: exception '0' (unknown), function '133'"},
      {"exception 7", read100, "84 07", "modbus: exception '7' (unknown), function '132'"},
      {"exception 9", read100, "84 09", "modbus: exception '9' (unknown), function '132'"},
      {"other code without the high bit", read100, "03 02 00 01",
       "modbus: exception '2' (illegal data address), function '3'"},
      {"empty", read100, "04", "modbus: response data is empty"},
      {"empty write", coil, "05", "modbus: response data is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientFixture f;
    f.transporter.ReplyPdu(c.reply_pdu);
    auto r = c.call(f.c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(ClientTest, ExceptionFieldsAreRecoverable) {
  ClientFixture f;
  f.transporter.ReplyPdu("84 02");
  auto r = f.c.ReadInputRegisters(0, 1);
  ASSERT_FALSE(r.ok());
  auto m = AsModbusError(r.error());
  ASSERT_TRUE(m.has_value());
  // The code is kept as received: request function 0x04 with the high bit set, not 0x04 itself.
  EXPECT_EQ(m->FunctionCode, 0x84);
  EXPECT_EQ(m->ExceptionCode, ExceptionCodeIllegalDataAddress);
}

TEST(ClientTest, FifoCountLimit) {
  ClientFixture f;
  // The largest queue accepted: 31 registers (1f) are 62 bytes, plus two count bytes make 64 (40).
  f.transporter.ReplyPdu("18 00 40 00 1f " + ToHex(Filled(62)));
  auto r = f.c.ReadFIFOQueue(7);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ToVector(), Filled(62));
}

// Pins down what goes out when the value does not fit the quantity: all 300 bytes are sent, and
// the one-byte count keeps the low eight bits of their number.
TEST(ClientTest, ByteCountIsTheValueLengthTruncated) {
  ClientFixture f;
  f.transporter.ReplyPdu("10 00 00 00 7b");
  std::vector<std::uint8_t> value(300, 0xEE);
  ASSERT_TRUE(f.c.WriteMultipleRegisters(0, 123, value).ok());
  const auto& req = f.transporter.requests[0];
  // Seven header bytes and the function code, then address, quantity and byte count, then the
  // value. The byte count is therefore at index 12.
  EXPECT_EQ(req.size(), 8u + 5u + 300u);
  EXPECT_EQ(req[12], 44);  // 300 mod 256
}

TEST(ClientTest, LowerLayerErrorsPassUnchanged) {
  ClientFixture f;
  const Error down = Error::New("read tcp 1->2: i/o timeout", ErrorKind::kTimeout);
  f.transporter.Fail(down);
  auto r = f.c.ReadCoils(0, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error() == down);

  // A reply to another transaction fails the packager's check.
  class WrongId : public FakeTransporter {
   public:
    // Answers with transaction id 9 whatever was asked; the rest of the header is well formed.
    Result<SharedBytes> Send(std::span<const std::uint8_t>) override {
      return SharedBytes::Copy(Hex("00 09 00 00 00 04 01 01 01 00"));
    }
  } wrong;
  // This client shares the packager of the first one. The failed ReadCoils above already used id
  // 1, which is why the expected text names request 2.
  client c(f.packager, wrong);
  r = c.ReadCoils(0, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "modbus: response transaction id '9' does not match request '2'");
}

TEST(ClientTest, DataBlocks) {
  EXPECT_EQ(ToHex(dataBlock({0x1388, 0x0064, 1})), "13 88 00 64 00 01");
  EXPECT_EQ(ToHex(dataBlock({})), "");
  // The suffix form writes the words, then one byte with the suffix length, then the suffix. With
  // no suffix the length byte is still written, as 00.
  EXPECT_EQ(ToHex(dataBlockSuffix(Hex("aa bb"), {1, 2})), "00 01 00 02 02 aa bb");
  EXPECT_EQ(ToHex(dataBlockSuffix({}, {1})), "00 01 00");
}

}  // namespace
}  // namespace inverter::modbus
