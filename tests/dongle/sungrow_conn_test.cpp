/*
 * Runs sungrowConn over a scripted connection in both modes: framed when it is given a cipher,
 * pass-through when it is not. In framed mode Write sends a four-byte header and enciphered
 * 16-byte blocks, while Read undoes such a frame and buffers what the caller had no room for. The
 * two share state: Write sets the two-byte id that Read puts into replies, and drops what is left
 * in the buffer. The fixture plays the dongle with a second cipher over the same key: DongleFrame
 * builds replies to queue, and Plain deciphers what was sent.
 */
#include "dongle/sungrow_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fake_conn.h"

namespace inverter::dongle {
namespace {

using testsupport::ByteVector;
using testsupport::FakeConn;
using testsupport::Hex;
using testsupport::ToHex;

const ByteVector kKey = Hex("000102030405060708090a0b0c0d0e0f");

// Each call makes a separate cipher over the same key, so a connection can own one and peer_ can
// still decipher its frames.
std::unique_ptr<AesCipher> NewCipher() {
  Result<std::unique_ptr<AesCipher>> c = AesCipher::New(kKey);
  if (!c.ok()) ADD_FAILURE() << c.error().message();
  return std::move(c).value();
}

// A framed connection over a fake TCP connection, and the dongle's half of the cipher.
class Framed : public ::testing::Test {
 protected:
  // A frame as the dongle sends it: header bytes 0-1 are its own (here 00 00), then the
  // lengths, then `plain` (message and padding) enciphered.
  ByteVector DongleFrame(std::uint8_t len, std::uint8_t pad, ByteVector plain) {
    // Enciphers in place. `plain` should hold len + pad bytes, such as 11 + 5 = 16; nothing here
    // checks that, and the two lengths go into the header as given.
    EXPECT_FALSE(peer_->Encrypt(plain));
    ByteVector frame{0x00, 0x00, len, pad};
    frame.insert(frame.end(), plain.begin(), plain.end());
    return frame;
  }
  // The payload of a frame the connection sent, deciphered.
  ByteVector Plain(const ByteVector& frame) {
    // Skips the four header bytes, which travel in the clear. The result still includes the
    // padding.
    ByteVector payload(frame.begin() + 4, frame.end());
    EXPECT_FALSE(peer_->Decrypt(payload));
    return payload;
  }
  // Makes a single Read with room for n bytes and cuts `out` to what came, so a test can see a
  // short read as such.
  net::IoResult ReadN(std::size_t n, ByteVector& out) {
    out.assign(n, 0);
    net::IoResult r = conn_.Read(out);
    out.resize(r.n);
    return r;
  }

  // Shared with conn_, so a test can queue reads and inspect writes while the connection is in
  // use. It must be declared before conn_, which is initialised from it.
  std::shared_ptr<FakeConn> fake_ = std::make_shared<FakeConn>();
  std::unique_ptr<AesCipher> peer_ = NewCipher();
  sungrowConn conn_{fake_, NewCipher()};
};

TEST_F(Framed, WriteBuildsOneFramePerMessage) {
  struct Case {
    const char* name;
    std::string msg;
    std::string header;
    std::string plain;  // the deciphered payload
  };
  // The last two header bytes are the message length and the padding length, which add up to whole
  // blocks: 12 + 4 = 16, 16 + 0 = 16, 17 + 15 = 32. In the payload 68 68 takes the place of the
  // message's own id, and the padding is ff.
  const Case cases[] = {
      {"read input registers request", "00 01 00 00 00 06 01 04 13 88 00 18", "01 00 0c 04",
       "68 68 00 00 00 06 01 04 13 88 00 18 ff ff ff ff"},
      {"one whole block", "ab cd 00 00 00 0a 01 10 00 00 00 02 04 00 01 00", "01 00 10 00",
       "68 68 00 00 00 0a 01 10 00 00 00 02 04 00 01 00"},
      {"one byte over a block", "ab cd 00 00 00 0b 01 10 00 00 00 02 04 00 01 00 02", "01 00 11 0f",
       "68 68 00 00 00 0b 01 10 00 00 00 02 04 00 01 00 02 ff ff ff ff ff ff ff ff ff ff ff ff ff ff "
       "ff"},
      {"transaction id only", "12 34", "01 00 02 0e", "68 68 ff ff ff ff ff ff ff ff ff ff ff ff ff ff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeConn>();
    sungrowConn conn(fake, NewCipher());
    ByteVector msg = Hex(c.msg);
    net::IoResult r = conn.Write(msg);
    ASSERT_FALSE(r.err) << r.err.message();
    // The count is in message bytes, not in bytes sent: the 12-byte request reports 12 although
    // its frame has 4 + 16 = 20.
    EXPECT_EQ(r.n, msg.size());
    ASSERT_EQ(fake->Writes().size(), 1u) << "header and payload go out in one write";
    ByteVector frame = fake->Writes()[0];
    EXPECT_EQ(ToHex(std::span(frame).first(4)), c.header);
    EXPECT_EQ(ToHex(Plain(frame)), c.plain);
  }
}

TEST_F(Framed, EqualPayloadBlocksEncipherAlike) {
  // Payload blocks: "hh" + 14 bytes, then the same 16 bytes again.
  ByteVector msg = Hex("00 07 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e");
  // The id 00 07 goes out as 68 68, which makes the first payload block equal to this one. Each
  // block is enciphered on its own, so the results are equal too.
  ByteVector second = Hex("68 68 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e");
  msg.insert(msg.end(), second.begin(), second.end());
  ASSERT_FALSE(conn_.Write(msg).err);
  ByteVector frame = fake_->Written();
  // Four header bytes and two blocks: the blocks lie at offsets 4 and 20.
  ASSERT_EQ(frame.size(), 36u);
  EXPECT_EQ(ToHex(std::span(frame).subspan(4, 16)), ToHex(std::span(frame).subspan(20, 16)));
}

TEST_F(Framed, WriteRefusesMessagesThatDoNotFitAFrame) {
  // A message needs its two id bytes, and its length must fit the single length byte, so 0 and 1
  // are too short and 256 is too long. At the limit, 255 + 1 byte of padding = 256 makes 16 full
  // blocks.
  for (std::size_t len : {0u, 1u, 256u, 300u}) {
    SCOPED_TRACE(len);
    net::IoResult r = conn_.Write(ByteVector(len, 0x42));
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.n, 0u);
  }
  // A refusal comes before anything reaches the network, so the stream is not left with half a
  // frame.
  EXPECT_TRUE(fake_->Writes().empty());
  // The longest message still fits.
  net::IoResult r = conn_.Write(ByteVector(255, 0x42));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 255u);
  ASSERT_EQ(fake_->Writes().size(), 1u);
  EXPECT_EQ(ToHex(std::span(fake_->Writes()[0]).first(4)), "01 00 ff 01");
}

TEST_F(Framed, WriteErrorComesBackUnchanged) {
  Error broken = Error::New("write tcp: broken pipe");
  fake_->FailWrites(broken);
  net::IoResult r = conn_.Write(Hex("00 01 00 00 00 06 01 04 13 88 00 18"));
  EXPECT_EQ(r.err, broken);
}

TEST_F(Framed, ReadHandsOutOneFrameInPieces) {
  // 11 message bytes in one block: header 0B 05.
  ByteVector reply = Hex("aa bb 00 00 00 05 01 04 02 12 34");
  ByteVector plain = reply;
  // Padding of ee would stand out if Read handed out more than the 11 message bytes.
  plain.resize(16, 0xee);
  fake_->AddRead(DongleFrame(0x0b, 0x05, plain));
  ByteVector next = Hex("cc dd 00 00 00 05 01 04 02 56 78");
  next.resize(16, 0xff);
  fake_->AddRead(DongleFrame(0x0b, 0x05, next));

  ByteVector got;
  net::IoResult r = ReadN(7, got);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(ToHex(got), "00 00 00 00 00 05 01") << "the id of the last Write (none yet: 0)";
  const int calls = fake_->ReadCalls();
  r = ReadN(4, got);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(ToHex(got), "04 02 12 34");
  EXPECT_EQ(fake_->ReadCalls(), calls) << "left-over bytes are served without the network";
  r = ReadN(64, got);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(ToHex(got), "00 00 00 00 00 05 01 04 02 56 78") << "the next Read takes a new frame";
}

TEST_F(Framed, ReadNoWaitTakesOnlyWhatIsLeftOfTheReply) {
  ByteVector plain = Hex("00 00 00 00 00 05 01 04 02 12 34");
  plain.resize(16, 0xee);
  fake_->AddRead(DongleFrame(0x0b, 0x05, plain));
  ByteVector next = Hex("00 00 00 00 00 05 01 04 02 56 78");
  next.resize(16, 0xff);
  fake_->AddRead(DongleFrame(0x0b, 0x05, next));
  ByteVector got;
  ASSERT_FALSE(ReadN(7, got).err);

  const int calls = fake_->ReadCalls();
  ByteVector rest(64);
  net::IoResult r = conn_.ReadNoWait(rest);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(ToHex(std::span(rest).first(r.n)), "04 02 12 34");
  // The buffer is empty now while another frame waits on the connection. That gives zero bytes and
  // no error, not an end of stream.
  r = conn_.ReadNoWait(rest);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(fake_->ReadCalls(), calls) << "no part of a frame is taken from the network";
  ASSERT_FALSE(ReadN(64, got).err);
  EXPECT_EQ(ToHex(got), "00 00 00 00 00 05 01 04 02 56 78");
}

TEST_F(Framed, ReplyCarriesTheIdOfTheLastWrite) {
  // Whatever id the dongle sends, even one that equals 68 68 or the right one, the reader must see
  // the id of the request.
  for (const char* dongle_id : {"00 01", "68 68", "12 34", "ff ff"}) {
    SCOPED_TRACE(dongle_id);
    ASSERT_FALSE(conn_.Write(Hex("00 01 00 00 00 06 01 04 13 88 00 01")).err);
    ByteVector plain = Hex(dongle_id);
    ByteVector rest = Hex("00 00 00 05 01 04 02 00 2a");
    plain.insert(plain.end(), rest.begin(), rest.end());
    plain.resize(16, 0xff);
    fake_->AddRead(DongleFrame(11, 5, plain));
    ByteVector got(11);
    // ReadFull repeats the read until 11 bytes are there, since a single Read may give fewer.
    ASSERT_EQ(net::ReadFull(conn_, got).n, 11u);
    EXPECT_EQ(ToHex(got), "00 01 00 00 00 05 01 04 02 00 2a");
  }
}

TEST_F(Framed, WriteDropsTheRestOfAnEarlierReply) {
  ByteVector plain = Hex("00 00 00 00 00 05 01 04 02 00 2a");
  plain.resize(16, 0xff);
  fake_->AddRead(DongleFrame(11, 5, plain));
  ByteVector got;
  ASSERT_FALSE(ReadN(7, got).err);

  ASSERT_FALSE(conn_.Write(Hex("00 02 00 00 00 06 01 04 13 88 00 01")).err);
  ByteVector next = Hex("99 99 00 00 00 05 01 04 02 00 2b");
  next.resize(16, 0xff);
  fake_->AddRead(DongleFrame(11, 5, next));
  // Four bytes of the first reply were still buffered. Had Write kept them, this read would return
  // 04 02 00 2a in place of the new reply's start.
  ASSERT_FALSE(ReadN(7, got).err);
  EXPECT_EQ(ToHex(got), "00 02 00 00 00 05 01");
}

TEST_F(Framed, HeaderLengthChecks) {
  struct Case {
    std::string header;
    std::string want;
  };
  // The sum must be formed in more than eight bits, where 255 + 255 would wrap to 254. Zero is
  // divisible by 16, so it needs the separate lower limit.
  const Case cases[] = {
      {"00 00 0b 04", "pktlen + padlen = 11 + 4 = 15, want divisible by 16"},
      {"01 00 ff ff", "pktlen + padlen = 255 + 255 = 510, want divisible by 16"},
      {"00 00 00 00", "pktlen + padlen = 0 + 0 = 0, want at least 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto fake = std::make_shared<FakeConn>();
    sungrowConn conn(fake, NewCipher());
    fake->AddRead(Hex(c.header));
    fake->AddRead(Hex("ee"));  // payload bytes must stay unread
    ByteVector out(16);
    net::IoResult r = conn.Read(out);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.message(), c.want);
    ByteVector rest(1);
    // The ee byte is still there, which shows that the lengths are checked before any payload is
    // read.
    EXPECT_EQ(fake->Read(rest).n, 1u);
  }
}

TEST_F(Framed, OddButValidFrames) {
  // 1 + 31 = 32: two blocks, one message byte; padding values are not looked at.
  ByteVector plain(32, 0x00);
  // This value must not come through: the id is restored even when the message holds only half of
  // it.
  plain[0] = 0x77;
  fake_->AddRead(DongleFrame(0x01, 0x1f, plain));
  ByteVector got;
  net::IoResult r = ReadN(8, got);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(ToHex(got), "00") << "the one byte is the restored id's high byte";

  // An empty message is the end of the stream to a reader with room...
  fake_->AddRead(DongleFrame(0x00, 0x10, ByteVector(16, 0xff)));
  r = ReadN(8, got);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.IsEndOfStream());

  // ...and nothing at all to one without.
  fake_->AddRead(DongleFrame(0x00, 0x10, ByteVector(16, 0xff)));
  r = ReadN(0, got);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
}

TEST_F(Framed, ZeroRoomReadStillBuffersAFrame) {
  ByteVector plain = Hex("00 00 00 00 00 05 01 04 02 00 2a");
  plain.resize(16, 0xff);
  fake_->AddRead(DongleFrame(11, 5, plain));
  ByteVector got;
  net::IoResult r = ReadN(0, got);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  // Counted after the read without room. An unchanged count later proves that the frame was
  // fetched and kept by that first read.
  const int calls = fake_->ReadCalls();
  r = ReadN(11, got);
  EXPECT_EQ(r.n, 11u);
  EXPECT_EQ(fake_->ReadCalls(), calls);
}

TEST_F(Framed, ReadErrorsComeBackUnchanged) {
  struct Case {
    const char* name;
    std::vector<ByteVector> chunks;
    Error err;
    // A plain function pointer, so the lambdas below cannot capture; the reset case therefore
    // compares the message text and not `reset` itself.
    bool (*check)(const Error&);
  };
  Error reset = Error::New("read tcp: connection reset by peer");
  // Where the stream ends decides the error: before the first header byte it is a plain end of
  // stream, after it an unexpected one. In the payload case the header promises 11 + 5 = 16 bytes
  // and three arrive.
  const Case cases[] = {
      {"stream ends before a header", {}, Error(), [](const Error& e) { return e.IsEndOfStream(); }},
      {"stream ends inside the header", {Hex("01 00")}, Error(), [](const Error& e) { return e.IsUnexpectedEnd(); }},
      {"stream ends inside the payload",
       {Hex("01 00 0b 05 01 02 03")},
       Error(),
       [](const Error& e) { return e.IsUnexpectedEnd(); }},
      {"time-out", {Hex("01 00 0b")}, testsupport::TimeoutError(), [](const Error& e) { return e.IsTimeout(); }},
      {"reset", {}, reset, [](const Error& e) { return e.message() == "read tcp: connection reset by peer"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeConn>();
    sungrowConn conn(fake, NewCipher());
    for (const ByteVector& chunk : c.chunks) fake->AddRead(chunk);
    // A default Error means none, and the script then simply ends after its chunks.
    if (c.err) fake->AddReadError(c.err);
    ByteVector out(16);
    net::IoResult r = conn.Read(out);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(c.check(r.err)) << r.err.message();
  }
}

// A Write may come while a reader works on the buffer (the transporter's idle close, a
// caller's time-out); under a thread sanitizer this shows any unguarded access.
TEST_F(Framed, WriteAndReadMayOverlap) {
  constexpr int kFrames = 200;
  ByteVector plain = Hex("00 00 00 00 00 05 01 04 02 00 2a");
  plain.resize(16, 0xff);
  for (int i = 0; i < kFrames; ++i) fake_->AddRead(DongleFrame(11, 5, plain));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Each Write may drop the rest of a frame the reader is part way through, so the reader checks
    // only sizes, not content.
    for (int i = 0; i < 20000 && !stop; ++i) (void)conn_.Write(Hex("00 03 00 00 00 06 01 04 13 88 00 01"));
  });
  ByteVector got(3);
  // Eleven bytes in threes take four reads (3, 3, 3, 2), so this bound covers all frames even if
  // no Write drops anything.
  for (int i = 0; i < kFrames * 4; ++i) {
    net::IoResult r = conn_.Read(got);
    if (r.err) break;  // the script ran out
    ASSERT_LE(r.n, 3u);
  }
  // Ends the writer early, so that join need not wait for all 20000 writes.
  stop = true;
  writer.join();
}

TEST(PassThrough, BytesPassUnchanged) {
  auto fake = std::make_shared<FakeConn>();
  sungrowConn conn(fake);
  EXPECT_FALSE(conn.Framed());
  ByteVector request = Hex("00 01 00 00 00 06 01 04 13 88 00 18");
  net::IoResult w = conn.Write(request);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, 12u);
  ASSERT_EQ(fake->Writes().size(), 1u);
  EXPECT_EQ(fake->Writes()[0], request);

  fake->AddRead(Hex("12 34 00 00 00 05 01 04 02 00 2a"));
  ByteVector got(64);
  net::IoResult r = conn.Read(got);
  ASSERT_FALSE(r.err);
  got.resize(r.n);
  EXPECT_EQ(ToHex(got), "12 34 00 00 00 05 01 04 02 00 2a") << "no id restoring either";
  fake->AddRead(Hex("de ad"));
  // Without framing there is no reply to keep to, so here ReadNoWait does read from the
  // connection.
  r = conn.ReadNoWait(got);
  EXPECT_EQ(ToHex(std::span(got).first(r.n)), "de ad");

  Error broken = Error::New("broken pipe");
  fake->FailWrites(broken);
  EXPECT_EQ(conn.Write(request).err, broken);
}

TEST(SungrowConn, ForwardsTheRestInBothModes) {
  for (bool framed : {false, true}) {
    SCOPED_TRACE(framed ? "framed" : "pass-through");
    auto fake = std::make_shared<FakeConn>();
    fake->SetRemoteAddr("127.0.0.1:1502");
    auto owned = framed ? std::make_unique<sungrowConn>(fake, NewCipher()) : std::make_unique<sungrowConn>(fake);
    sungrowConn& conn = *owned;
    EXPECT_EQ(conn.Framed(), framed);
    EXPECT_EQ(conn.RemoteAddr(), "127.0.0.1:1502");
    EXPECT_EQ(conn.LocalAddr(), fake->LocalAddr());
    const net::Deadline t = net::Clock::now() + std::chrono::seconds(10);
    EXPECT_FALSE(conn.SetReadDeadline(t));
    EXPECT_EQ(fake->ReadDeadline(), t);
    // One second later than the read deadline, so that mixing up the two would show.
    EXPECT_FALSE(conn.SetWriteDeadline(t + std::chrono::seconds(1)));
    EXPECT_EQ(fake->WriteDeadline(), t + std::chrono::seconds(1));
    EXPECT_FALSE(conn.SetDeadline(net::Deadline{}));
    EXPECT_EQ(fake->ReadDeadline(), net::Deadline{});
    EXPECT_FALSE(conn.Close());
    EXPECT_TRUE(conn.Close()) << "the second close is the connection's own error";
    // Both calls reached the connection: Close keeps no record that would swallow the second.
    EXPECT_EQ(fake->CloseCount(), 2);
  }
}

}  // namespace
}  // namespace inverter::dongle
