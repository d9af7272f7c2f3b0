// The register decoders and readRegs on whatever the inverter's replies hold.
//
// Input: byte 0 picks a decoder (low 3 bits, mod 7) and how many bytes it gets (bits 3-5,
// mod 6), which follow. Then, until the input is used up, one read each: a byte choosing the
// range (0-5: the scrape's ranges, 6-7: a start address and a quantity from the next four
// bytes), a byte choosing the reply (0: the client fails, 1: a server exception, 2: data of a
// length given by the next byte, 3: exactly two bytes per register), and the data. The reads
// share one values map, as the six ranges of a scrape do.
//
// The fake client honours the Client contract (quantity 1 to 125, else an argument error). The
// decoders are checked against the register layouts (big-endian words, low word first), and
// each readRegs against the map: every mapped register of the range, and nothing else, gets
// the decoded and scaled value, or its previous one (0 when absent) after a skippable misread;
// any other misread, a short or long reply, or a failed read fails the range.
#include <fcntl.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <vector>

#include "base/logger.h"
#include "exporter/registers.h"
#include "exporter/scrape.h"
#include "fuzz_conn.h"
#include "modbus/api.h"
#include "modbus/modbus.h"
#include "support/unused_modbus_client.h"

namespace inverter::fuzz {
namespace {

using exporter::errSkippableRead;
using exporter::sungrowInputRegs;

const Logger& NullLogger() {
  static const Logger log(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return log;
}

struct Cursor {
  std::span<const std::uint8_t> in;
  std::span<const std::uint8_t> Take(std::size_t n) {
    n = std::min(n, in.size());
    auto out = in.first(n);
    in = in.subspan(n);
    return out;
  }
  std::uint8_t Byte() {
    auto b = Take(1);
    return b.empty() ? 0 : b[0];
  }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() << 8 | Byte()); }
};

// A client whose ReadInputRegisters answers with the reply it is given.
class FakeClient final : public testsupport::UnusedModbusClient {
 public:
  Result<modbus::SharedBytes> reply = modbus::SharedBytes();
  int calls = 0;
  std::uint16_t address = 0, quantity = 0;

  Result<modbus::SharedBytes> ReadInputRegisters(std::uint16_t a, std::uint16_t q) override {
    ++calls;
    address = a;
    quantity = q;
    if (q < 1 || q > 125) return Errorf("modbus: quantity '{}' must be between '1' and '125',", q);
    return reply;
  }

 private:
  Error Unused(std::string_view) override {
    Fail(__FILE__, __LINE__, "readRegs called an operation other than ReadInputRegisters");
  }
};

bool Same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

void CheckDecoder(Cursor& c) {
  const std::uint8_t pick = c.Byte();
  std::span<const std::uint8_t> b = c.Take((pick >> 3 & 7) % 6);
  const std::uint32_t w0 = b.size() >= 2 ? static_cast<std::uint32_t>(b[0] << 8 | b[1]) : 0;
  const std::uint32_t w1 = b.size() >= 4 ? static_cast<std::uint32_t>(b[2] << 8 | b[3]) : 0;
  const std::uint32_t dw = w1 << 16 | w0;

  // The expected value, or NAN for a non-skippable error and -INFINITY for a skippable one.
  double want;
  Result<double> got = 0.0;
  const double kErr = NAN, kSkip = -INFINITY;
  switch ((pick & 7) % 7) {
    case 0:
      got = exporter::u16opt(b);
      want = b.size() < 2 ? kErr : w0;
      break;
    case 1:
      got = exporter::u16req(b);
      want = b.size() < 2 || w0 == 0xFFFF ? kErr : w0;
      break;
    case 2:
      got = exporter::s16opt(b);
      want = b.size() < 2 ? kErr : static_cast<std::int16_t>(w0);
      break;
    case 3:
      got = exporter::u32req(b);
      want = b.size() < 4 || dw == 0xFFFFFFFF ? kErr : dw;
      break;
    case 4:
      got = exporter::s32opt(b);
      want = b.size() < 4 ? kErr : static_cast<std::int32_t>(dw);
      break;
    case 5:
      got = exporter::s32req(b);
      want = b.size() < 4 || dw == 0x7FFFFFFF ? kErr : static_cast<std::int32_t>(dw);
      break;
    default:
      got = exporter::frequency2(b);
      want = b.size() < 2 || w0 == 0xFFFF ? kErr : w0 <= 100 ? kSkip : w0;
      break;
  }
  if (std::isnan(want)) {
    FUZZ_CHECK(!got.ok() && !got.error().Is(errSkippableRead));
  } else if (want == kSkip) {
    FUZZ_CHECK(!got.ok() && got.error().Is(errSkippableRead));
  } else {
    FUZZ_CHECK(got.ok() && *got == want);
  }
}

// The previous readings: every other register has one, the rest read as 0 when skipped.
const std::map<std::uint16_t, double>& Previous() {
  static const std::map<std::uint16_t, double> prev = [] {
    std::map<std::uint16_t, double> m;
    bool keep = true;
    for (const auto& [n, reg] : sungrowInputRegs) {
      if (keep) m[n] = n + 0.25;
      keep = !keep;
    }
    return m;
  }();
  return prev;
}

void CheckRead(Cursor& c, std::map<std::uint16_t, double>& vals) {
  const std::uint8_t which = c.Byte() & 7;
  std::uint16_t start, qty;
  if (which < exporter::ranges.size()) {
    start = exporter::ranges[which].start;
    qty = exporter::ranges[which].qty;
  } else {
    start = c.U16();
    qty = c.U16();
  }

  FakeClient client;
  std::vector<std::uint8_t> data;
  const std::uint8_t kind = c.Byte() & 3;
  if (kind == 0) {
    client.reply = Error::New("i/o timeout", ErrorKind::kTimeout);
  } else if (kind == 1) {
    client.reply = modbus::ModbusError{0x84, c.Byte()}.ToError();
  } else {
    const std::size_t n = kind == 2 ? c.Byte() : 2u * qty;
    auto b = c.Take(n);
    data.assign(b.begin(), b.end());
    data.resize(n, 0);  // an input that ran out reads as zeros
    client.reply = modbus::SharedBytes::Copy(data);
  }

  const std::map<std::uint16_t, double> before = vals;
  Error err = exporter::readRegs(vals, client, start, qty, Previous(), NullLogger());
  FUZZ_CHECK(client.calls == 1 && client.address == start && client.quantity == qty);

  if (kind < 2 || qty < 1 || qty > 125 || data.size() != 2u * qty) {
    FUZZ_CHECK(err && vals == before);
    return;
  }

  // The model: every mapped register that the range covers, whole or not.
  std::map<std::uint16_t, double> want = before;
  bool fails = false;
  for (const auto& [n, reg] : sungrowInputRegs) {
    if (!(start < n && n <= start + qty)) continue;
    std::span<const std::uint8_t> at = std::span(data).subspan(2u * (n - start - 1));
    Result<double> v = reg.read(at);
    if (v.ok()) {
      want[n] = *v;
    } else if (v.error().Is(errSkippableRead)) {
      auto p = Previous().find(n);
      want[n] = p == Previous().end() ? 0 : p->second;
    } else {
      fails = true;
    }
  }
  FUZZ_CHECK(static_cast<bool>(err) == fails);
  if (fails) return;  // the scrape drops the whole attempt, so partial entries do not matter
  FUZZ_CHECK(vals.size() == want.size());
  for (const auto& [n, v] : want) {
    auto it = vals.find(n);
    FUZZ_CHECK(it != vals.end() && Same(it->second, v));
  }
}

}  // namespace
}  // namespace inverter::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace inverter::fuzz;
  Cursor c{std::span(data, size)};
  CheckDecoder(c);
  std::map<std::uint16_t, double> vals;
  for (int i = 0; i < 16 && !c.in.empty(); ++i) CheckRead(c, vals);
  return 0;
}
