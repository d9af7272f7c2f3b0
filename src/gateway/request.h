// What the gateway makes of the bytes a Modbus TCP client sends: one request at a time from the
// front of the client's buffer, judged before anything goes to the dongle.
//
// A request is carried when its function is one the gateway carries (1 to 4; 5, 6, 15, 16, 22
// and 23 too with writes on) and its PDU has exactly the shape that function requires, with
// quantities inside the Modbus bounds. Any other function gets exception 1 (illegal function),
// a wrong shape or quantity exception 3 (illegal data value). A header that breaks the framing
// (protocol id not 0, a length field below 2 or above 254) closes the connection: nothing after
// it can be trusted to start a request.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace inverter::gateway {

inline constexpr std::size_t mbapHeaderSize = 7;
// The largest length field of a Modbus TCP request: unit id and a 253-byte PDU.
inline constexpr std::uint16_t maxLengthField = 254;

enum class Verdict {
  incomplete,  // no whole request yet; nothing consumed
  carry,       // a well-formed request to carry to the dongle
  answer,      // answered by the gateway itself with `exception`
  close,       // the framing is broken: close the connection
};

struct Parsed {
  Verdict verdict = Verdict::incomplete;
  std::size_t consumed = 0;  // bytes of the buffer this request took (carry and answer)
  std::uint16_t transactionId = 0;
  std::uint8_t unitId = 0;
  std::uint8_t functionCode = 0;
  std::uint8_t exception = 0;          // for answer
  std::span<const std::uint8_t> data;  // the PDU after its function code, a view of the buffer
};

// Judges the request at the front of `in`.
Parsed parseRequest(std::span<const std::uint8_t> in, bool writesAllowed);

// Whether `fc` changes the device's state (5, 6, 15, 16, 22, 23).
bool isWriteFunction(std::uint8_t fc);

// The reply ADU: the request's transaction and unit id, protocol id 0, and `pdu` (function code
// and data), appended to `out`.
void appendReply(std::vector<std::uint8_t>& out, std::uint16_t transactionId, std::uint8_t unitId,
                 std::span<const std::uint8_t> pdu);
// An exception reply to `fc`: function code fc | 0x80 and the exception code.
void appendException(std::vector<std::uint8_t>& out, std::uint16_t transactionId, std::uint8_t unitId, std::uint8_t fc,
                     std::uint8_t exception);

}  // namespace inverter::gateway
