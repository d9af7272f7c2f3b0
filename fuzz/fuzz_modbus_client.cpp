// The Modbus client's reply path, transporter, packager and the eleven operations, over a
// connection whose reads return the server's bytes from the fuzzer.
//
// Input, read from one cursor so that requests and replies interleave as on the wire:
//   byte 0   bit 0: the idle timer runs (else IdleTimeout 0); bit 1: a read after a passed
//            deadline still returns data; bit 2: the last bytes arrive with end of stream;
//            bit 3: a logger is set; bits 4-7: the largest piece one read returns (0: any)
//   byte 1   the unit id (SlaveId)
//   byte 2   where the transaction counter starts: 0 for a new handler, else that many
//            identifiers before the 32-bit counter wraps (255 wraps at the first request)
//   then, until the input is used up, one step each:
//     a byte: low 4 bits 0-10 pick the operation (in order of function code), 11 makes the
//             next read fail, 12 the next write, 13 closes the connection, 14-15 nothing;
//     for an operation: four big-endian 16-bit arguments (address, quantity or value, ...),
//             for the three multiple writes a length byte (255: add the next byte) and that
//             many value bytes, and then
//             the server's reply, which the transporter reads from the same cursor.
//
// Every outcome is checked against a model of the library: argument errors send nothing and use
// no transaction id; each request ADU is exactly the one the operation must build; the
// transporter takes exactly one reply ADU (header plus the length field's worth) and nothing of
// the next; every check of the packager and the operation is applied, and a successful result
// holds exactly the bytes it must. Results are views of their exchange's buffer, so they are
// checked again once every later exchange has run.
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/logger.h"
#include "fuzz_conn.h"
#include "modbus/client.h"
#include "modbus/modbus.h"
#include "modbus/tcpclient.h"

namespace inverter::fuzz {
namespace {

using Buf = std::vector<std::uint8_t>;
using modbus::SharedBytes;

constexpr std::array<std::uint8_t, 11> kFunctionCodes = {1, 2, 3, 4, 5, 6, 15, 16, 22, 23, 24};
constexpr int kMaxSteps = 64;

const Logger& NullLogger() {
  static const Logger log(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return log;
}

void Put16(Buf& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

struct Call {
  std::uint8_t fc;
  std::uint16_t a[4];
  Buf value;
};

// Whether the operation refuses its arguments before sending anything.
bool ArgumentError(const Call& c) {
  auto out = [](std::uint16_t q, std::uint16_t max) { return q < 1 || q > max; };
  switch (c.fc) {
    case 1:
    case 2:
      return out(c.a[1], 2000);
    case 3:
    case 4:
      return out(c.a[1], 125);
    case 5:
      return c.a[1] != 0xFF00 && c.a[1] != 0x0000;
    case 15:
      return out(c.a[1], 1968);
    case 16:
      return out(c.a[1], 123);
    case 23:
      return out(c.a[1], 125) || out(c.a[3], 121);
    default:
      return false;
  }
}

// The request PDU's data, built from the Modbus layouts rather than from the library's helpers.
Buf RequestData(const Call& c) {
  Buf d;
  auto suffix = [&] {
    d.push_back(static_cast<std::uint8_t>(c.value.size()));
    d.insert(d.end(), c.value.begin(), c.value.end());
  };
  switch (c.fc) {
    case 24:
      Put16(d, c.a[0]);
      break;
    case 22:
      Put16(d, c.a[0]);
      Put16(d, c.a[1]);
      Put16(d, c.a[2]);
      break;
    case 15:
    case 16:
      Put16(d, c.a[0]);
      Put16(d, c.a[1]);
      suffix();
      break;
    case 23:
      for (auto v : c.a) Put16(d, v);
      suffix();
      break;
    default:
      Put16(d, c.a[0]);
      Put16(d, c.a[1]);
      break;
  }
  return d;
}

// What the operation must return for a verified reply with the request's function code and
// non-empty data: the result bytes, or none for a reply that fails the operation's checks.
std::optional<Buf> ExpectedResult(const Call& c, std::span<const std::uint8_t> data) {
  auto from = [&](std::size_t i) { return Buf(data.begin() + static_cast<std::ptrdiff_t>(i), data.end()); };
  switch (c.fc) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 23:
      if (data.size() - 1 != data[0]) return std::nullopt;
      return from(1);
    case 5:
    case 6:
    case 15:
    case 16:
      if (data.size() != 4 || Get16(data, 0) != c.a[0] || Get16(data, 2) != c.a[1]) return std::nullopt;
      return from(2);
    case 22:
      if (data.size() != 6 || Get16(data, 0) != c.a[0] || Get16(data, 2) != c.a[1] || Get16(data, 4) != c.a[2]) {
        return std::nullopt;
      }
      return from(2);
    case 24:
      if (data.size() < 4 || Get16(data, 0) != data.size() - 2 || Get16(data, 2) > 31) return std::nullopt;
      return from(4);
  }
  return std::nullopt;
}

Result<SharedBytes> Invoke(modbus::Client& client, const Call& c) {
  const auto& a = c.a;
  switch (c.fc) {
    case 1:
      return client.ReadCoils(a[0], a[1]);
    case 2:
      return client.ReadDiscreteInputs(a[0], a[1]);
    case 3:
      return client.ReadHoldingRegisters(a[0], a[1]);
    case 4:
      return client.ReadInputRegisters(a[0], a[1]);
    case 5:
      return client.WriteSingleCoil(a[0], a[1]);
    case 6:
      return client.WriteSingleRegister(a[0], a[1]);
    case 15:
      return client.WriteMultipleCoils(a[0], a[1], c.value);
    case 16:
      return client.WriteMultipleRegisters(a[0], a[1], c.value);
    case 22:
      return client.MaskWriteRegister(a[0], a[1], a[2]);
    case 23:
      return client.ReadWriteMultipleRegisters(a[0], a[1], a[2], a[3], c.value);
    default:
      return client.ReadFIFOQueue(a[0]);
  }
}

class Harness {
 public:
  Harness(std::shared_ptr<FuzzConn> conn, std::uint8_t unit)
      : conn_(std::move(conn)), handler_(modbus::TCPHandlerFromConnection(conn_)) {
    handler_->SlaveId = unit;
    FUZZ_CHECK(handler_->Address == conn_->RemoteAddr());
    FUZZ_CHECK(!handler_->Connect() && conn_->Reads() == 0 && conn_->Writes().empty());
    client_ = modbus::NewClient(*handler_);
  }

  modbus::TCPClientHandler& handler() { return *handler_; }

  void Run(const Call& c) {
    const std::size_t writesBefore = conn_->Writes().size();
    const std::size_t posBefore = conn_->Pos();
    const std::uint32_t idBefore = handler_->transactionId.load();
    const bool closed = conn_->Closed();
    const bool writeFails = static_cast<bool>(conn_->failNextWrite);

    Result<SharedBytes> r = Invoke(*client_, c);

    if (ArgumentError(c)) {
      FUZZ_CHECK(!r.ok() && conn_->Writes().size() == writesBefore && conn_->Pos() == posBefore);
      FUZZ_CHECK(handler_->transactionId.load() == idBefore);
      return;
    }
    FUZZ_CHECK(handler_->transactionId.load() == idBefore + 1);
    const auto id = static_cast<std::uint16_t>(idBefore + 1);
    if (closed) {
      // The deadline cannot be set on a closed connection; nothing is written.
      FUZZ_CHECK(!r.ok() && conn_->Writes().size() == writesBefore);
      return;
    }

    FUZZ_CHECK(conn_->Writes().size() == writesBefore + 1);
    const Buf data = RequestData(c);
    Buf request;
    Put16(request, id);
    Put16(request, 0);
    Put16(request, static_cast<std::uint16_t>(data.size() + 2));
    request.push_back(handler_->SlaveId);
    request.push_back(c.fc);
    request.insert(request.end(), data.begin(), data.end());
    FUZZ_CHECK(conn_->Writes().back() == request);
    if (writeFails) {
      FUZZ_CHECK(!r.ok() && conn_->Pos() == posBefore);
      return;
    }

    // The transporter's reading: header, then exactly the length field's worth.
    std::span<const std::uint8_t> got = conn_->Between(posBefore, conn_->Pos());
    auto expectFailure = [&] {
      FUZZ_CHECK(!r.ok());
      FUZZ_CHECK(!modbus::AsModbusError(r.error()));
    };
    if (got.size() < modbus::tcpHeaderSize) return expectFailure();
    const std::size_t length = Get16(got, 4);
    if (length == 0 || length > 254) return expectFailure();  // drained, then refused
    if (got.size() < length + 6) return expectFailure();      // the body was cut short
    FUZZ_CHECK(got.size() == length + 6);                     // nothing of a later reply
    if (Get16(got, 0) != id || Get16(got, 2) != 0 || got[6] != handler_->SlaveId) {
      return expectFailure();
    }
    if (length == 1) return expectFailure();  // no function code
    const std::uint8_t fc = got[7];
    std::span<const std::uint8_t> replyData = got.subspan(8);
    if (fc != c.fc) {
      FUZZ_CHECK(!r.ok());
      std::optional<modbus::ModbusError> m = modbus::AsModbusError(r.error());
      FUZZ_CHECK(m && m->FunctionCode == fc);
      FUZZ_CHECK(m->ExceptionCode == (replyData.empty() ? 0 : replyData[0]));
      return;
    }
    if (replyData.empty()) return expectFailure();
    std::optional<Buf> want = ExpectedResult(c, replyData);
    if (!want) return expectFailure();
    FUZZ_CHECK(r.ok());
    FUZZ_CHECK(std::equal(r->begin(), r->end(), want->begin(), want->end()));
    if (kept_.size() < 8) kept_.emplace_back(*r, std::move(*want));
  }

  // Results must stay intact whatever later exchanges did.
  void CheckKept() const {
    for (const auto& [view, copy] : kept_) {
      FUZZ_CHECK(std::equal(view.begin(), view.end(), copy.begin(), copy.end()));
    }
  }

 private:
  std::shared_ptr<FuzzConn> conn_;
  std::unique_ptr<modbus::TCPClientHandler> handler_;
  std::unique_ptr<modbus::Client> client_;
  std::vector<std::pair<SharedBytes, Buf>> kept_;
};

}  // namespace
}  // namespace inverter::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace inverter::fuzz;
  auto conn = std::make_shared<FuzzConn>(std::span(data, size));
  const std::uint8_t mode = conn->TakeByte();
  const std::uint8_t unit = conn->TakeByte();
  const std::uint8_t wrap = conn->TakeByte();
  conn->readsIgnoreDeadline = (mode & 2) != 0;
  conn->eofWithLast = (mode & 4) != 0;
  conn->chunk = mode >> 4;

  Harness h(conn, unit);
  if (wrap != 0) h.handler().transactionId = 0xFFFFFFFFu - (255u - wrap);
  if ((mode & 1) == 0) h.handler().IdleTimeout = inverter::Duration::zero();
  if ((mode & 8) != 0) h.handler().Logger = &NullLogger();

  for (int step = 0; step < kMaxSteps && conn->Remaining() > 0; ++step) {
    const std::uint8_t op = conn->TakeByte() & 0x0f;
    if (op >= kFunctionCodes.size()) {
      switch (op) {
        case 11:
          conn->failNextRead = (step & 1) ? TimeoutError() : ResetError();
          break;
        case 12:
          conn->failNextWrite = ResetError();
          break;
        case 13:
          (void)conn->Close();
          break;
        default:
          break;
      }
      continue;
    }
    Call c{kFunctionCodes[op], {}, {}};
    for (auto& a : c.a) a = conn->TakeUint16();
    if (c.fc == 15 || c.fc == 16 || c.fc == 23) {
      // 255 takes a second length byte: values too long for the request's byte count field.
      std::size_t n = conn->TakeByte();
      if (n == 255) n += conn->TakeByte();
      auto v = conn->Take(n);
      c.value.assign(v.begin(), v.end());
    }
    h.Run(c);
  }
  h.CheckKept();
  // The handler's close closes the connection; nothing is sent after it.
  const bool wasClosed = conn->Closed();
  FUZZ_CHECK(static_cast<bool>(h.handler().Close()) == wasClosed);
  return 0;
}
