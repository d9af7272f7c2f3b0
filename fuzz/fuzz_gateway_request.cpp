// The gateway's judgement of a Modbus TCP client's bytes.
//
// The first byte: bit 0 turns writes on, the other bits choose the size of the pieces the rest
// arrives in (0: all at once). Checked: a broken header closes exactly when the protocol id is
// not 0 or the length field lies outside 2..254; a whole request takes exactly 6 + its length
// field, and its ids and PDU are the bytes at their places; nothing shorter than a whole request
// is judged; only the functions the gateway carries are carried, and writes only with writes
// on; an exception answer is 1 or 3; the reply made for it carries the request's ids and a
// length field that fits; and the requests judged do not depend on how the bytes arrive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "gateway/request.h"

namespace {

using inverter::gateway::Parsed;
using inverter::gateway::Verdict;

void require(bool ok) {
  if (!ok) std::abort();
}

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

struct Judged {
  Verdict verdict;
  std::uint16_t txid;
  std::uint8_t fc;
  std::uint8_t exception;
  std::vector<std::uint8_t> data;
  bool operator==(const Judged&) const = default;
};

void checkOne(std::span<const std::uint8_t> in, const Parsed& p, bool writes) {
  if (in.size() < 7) {
    require(p.verdict == Verdict::incomplete && p.consumed == 0);
    return;
  }
  const std::uint16_t length = be16(in, 4);
  const bool broken = be16(in, 2) != 0 || length < 2 || length > 254;
  require((p.verdict == Verdict::close) == broken);
  if (broken) return;
  const std::size_t total = 6u + length;
  if (in.size() < total) {
    require(p.verdict == Verdict::incomplete && p.consumed == 0);
    return;
  }
  require(p.consumed == total);
  require(p.transactionId == be16(in, 0) && p.unitId == in[6] && p.functionCode == in[7]);
  require(p.data.data() == in.data() + 8 && p.data.size() == total - 8);
  const std::uint8_t fc = p.functionCode;
  const bool carried = (fc >= 1 && fc <= 4) || (writes && inverter::gateway::isWriteFunction(fc));
  if (p.verdict == Verdict::carry) {
    require(carried && p.exception == 0);
  } else {
    require(p.verdict == Verdict::answer);
    require(p.exception == (carried ? 3 : 1));
    std::vector<std::uint8_t> reply;
    inverter::gateway::appendException(reply, p.transactionId, p.unitId, fc, p.exception);
    require(reply.size() == 9 && be16(reply, 0) == p.transactionId && be16(reply, 4) == 3 && reply[6] == p.unitId &&
            reply[7] == (fc | 0x80) && reply[8] == p.exception);
  }
  // Every shorter prefix is still incomplete.
  require(inverter::gateway::parseRequest(in.first(total - 1), writes).verdict == Verdict::incomplete);
}

// Judges the input as the gateway does, fed `step` bytes at a time (0: all at once), until a
// connection would close.
std::vector<Judged> feed(std::span<const std::uint8_t> input, std::size_t step, bool writes) {
  std::vector<std::uint8_t> buf;
  std::vector<Judged> out;
  std::size_t fed = 0;
  while (fed < input.size()) {
    const std::size_t n = step == 0 ? input.size() - fed : std::min(step, input.size() - fed);
    const auto from = input.subspan(fed, n);
    buf.insert(buf.end(), from.begin(), from.end());
    fed += n;
    for (;;) {
      Parsed p = inverter::gateway::parseRequest(buf, writes);
      checkOne(buf, p, writes);
      if (p.verdict == Verdict::incomplete) break;
      if (p.verdict == Verdict::close) {
        out.push_back({Verdict::close, 0, 0, 0, {}});
        return out;
      }
      out.push_back({p.verdict, p.transactionId, p.functionCode, p.exception, {p.data.begin(), p.data.end()}});
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(p.consumed));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool writes = data[0] & 1;
  const std::size_t step = data[0] >> 1;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  require(feed(input, step, writes) == feed(input, 0, writes));
  return 0;
}
