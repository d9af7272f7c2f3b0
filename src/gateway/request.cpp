/*
 * Cuts one Modbus TCP request from the front of a client's bytes and decides its fate, and builds
 * the bytes that go back. parseRequest checks the framing first, then whether the function may be
 * carried, then the shape of its data through wellFormed; that order decides which exception a
 * client sees. appendException sends its two bytes through appendReply, so both kinds of answer
 * share one header layout.
 */
#include "gateway/request.h"

#include "modbus/modbus.h"

namespace inverter::gateway {
namespace {

// Big-endian, as Modbus sends numbers: bytes 01 2C give 300. It checks no bounds, so callers must
// first know that b[at + 1] exists.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

bool inRange(std::uint16_t v, std::uint16_t lo, std::uint16_t hi) { return lo <= v && v <= hi; }

// Whether `d`, the PDU after the function code, has the shape `fc` requires. Bounds are the
// Modbus application protocol's.
bool wellFormed(std::uint8_t fc, std::span<const std::uint8_t> d) {
  using namespace modbus;
  switch (fc) {
    case FuncCodeReadCoils:
    case FuncCodeReadDiscreteInputs:
      // The size test comes first so that be16 does not read past a short `d`.
      return d.size() == 4 && inRange(be16(d, 2), 1, 2000);
    case FuncCodeReadHoldingRegisters:
    case FuncCodeReadInputRegisters:
      return d.size() == 4 && inRange(be16(d, 2), 1, 125);
    case FuncCodeWriteSingleCoil:
      return d.size() == 4 && (be16(d, 2) == 0x0000 || be16(d, 2) == 0xFF00);
    case FuncCodeWriteSingleRegister:
      return d.size() == 4;
    case FuncCodeWriteMultipleCoils: {
      if (d.size() < 5) return false;
      const std::uint16_t qty = be16(d, 2);
      // Coils are packed eight to a byte: 10 coils need (10 + 7) / 8 = 2 bytes, so `d` must be 7
      // long.
      return inRange(qty, 1, 1968) && d[4] == (qty + 7) / 8 && d.size() == 5u + d[4];
    }
    case FuncCodeWriteMultipleRegisters: {
      if (d.size() < 5) return false;
      const std::uint16_t qty = be16(d, 2);
      return inRange(qty, 1, 123) && d[4] == 2 * qty && d.size() == 5u + d[4];
    }
    case FuncCodeMaskWriteRegister:
      return d.size() == 6;
    case FuncCodeReadWriteMultipleRegisters: {
      if (d.size() < 9) return false;
      const std::uint16_t writeQty = be16(d, 6);
      // The byte count sits at 8, after both address and quantity pairs: writing 121 registers
      // takes 242 bytes, so `d` is 251 long.
      return inRange(be16(d, 2), 1, 125) && inRange(writeQty, 1, 121) && d[8] == 2 * writeQty && d.size() == 9u + d[8];
    }
    default:
      return false;
  }
}

}  // namespace

bool isWriteFunction(std::uint8_t fc) {
  using namespace modbus;
  switch (fc) {
    case FuncCodeWriteSingleCoil:
    case FuncCodeWriteSingleRegister:
    case FuncCodeWriteMultipleCoils:
    case FuncCodeWriteMultipleRegisters:
    case FuncCodeMaskWriteRegister:
    case FuncCodeReadWriteMultipleRegisters:
      return true;
    default:
      return false;
  }
}

Parsed parseRequest(std::span<const std::uint8_t> in, bool writesAllowed) {
  Parsed p;
  if (in.size() < mbapHeaderSize) return p;
  const std::uint16_t length = be16(in, 4);
  // A broken header is judged as soon as it is whole: waiting for a body it announces
  // wrongly would only hold the connection.
  if (be16(in, 2) != 0 || length < 2 || length > maxLengthField) {
    p.verdict = Verdict::close;
    return p;
  }
  // The length field counts from the unit id on, so the six bytes before it are added: length 6
  // makes 12 bytes, four of them `data`. Being at least 2, it guarantees that in[6] and in[7]
  // exist below.
  const std::size_t total = 6u + length;
  if (in.size() < total) return p;

  p.consumed = total;
  p.transactionId = be16(in, 0);
  p.unitId = in[6];
  p.functionCode = in[7];
  p.data = in.subspan(8, total - 8);
  const std::uint8_t fc = p.functionCode;
  const bool read = fc >= modbus::FuncCodeReadCoils && fc <= modbus::FuncCodeReadInputRegisters;
  if (!read && !(writesAllowed && isWriteFunction(fc))) {
    p.verdict = Verdict::answer;
    p.exception = modbus::ExceptionCodeIllegalFunction;
  } else if (!wellFormed(fc, p.data)) {
    p.verdict = Verdict::answer;
    p.exception = modbus::ExceptionCodeIllegalDataValue;
  } else {
    p.verdict = Verdict::carry;
  }
  return p;
}

void appendReply(std::vector<std::uint8_t>& out, std::uint16_t transactionId, std::uint8_t unitId,
                 std::span<const std::uint8_t> pdu) {
  // The unit id counts too: a two-byte exception PDU gives length 3 and nine bytes in all.
  const auto length = static_cast<std::uint16_t>(1 + pdu.size());
  const std::uint8_t header[7] = {
      static_cast<std::uint8_t>(transactionId >> 8), static_cast<std::uint8_t>(transactionId), 0,     0,
      static_cast<std::uint8_t>(length >> 8),        static_cast<std::uint8_t>(length),        unitId};
  out.insert(out.end(), header, header + 7);
  out.insert(out.end(), pdu.begin(), pdu.end());
}

void appendException(std::vector<std::uint8_t>& out, std::uint16_t transactionId, std::uint8_t unitId, std::uint8_t fc,
                     std::uint8_t exception) {
  const std::uint8_t pdu[2] = {static_cast<std::uint8_t>(fc | 0x80), exception};
  appendReply(out, transactionId, unitId, pdu);
}

}  // namespace inverter::gateway
