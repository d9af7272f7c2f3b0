// A whole scrape on whatever the dongle sends: the encrypted connection, the Modbus handler and
// client, readRegs over the six ranges, the cached readings, and then the exposition served
// from them, as one request for /metrics meets them.
//
// Input: byte 0 picks the connection (bit 0: framed under a fixed key, else pass-through;
// bit 1: the last bytes arrive with end of stream; bits 2-7: the largest piece one TCP read
// returns, 0 for any), byte 1 seeds the shuffle of the ranges, byte 2 picks the request's
// Accept-Encoding (bit 0: gzip), and the rest is what the dongle sends. In framed mode the
// harness enciphers each frame's payload under the fixed key before the connection sees it, so
// the fuzzer writes plain Modbus replies inside frames whose clear headers it controls; a
// header whose lengths do not add up to whole blocks ends that, and the rest goes as it is.
//
// Checked: the connection is closed on every way out; every request is a Read Input Registers
// for unit 1 of one of the six ranges, with transaction ids 1, 2, ...; a scrape either fails
// and leaves the readings and the scrape counter alone, or reads all six ranges once each,
// stores all 35 registers and counts one scrape; the exposition then served from the cache
// (no new connection) carries every register's gauge with the stored value, gzipped when asked,
// and the registry's fast renderer writes the same inverter lines as WriteText over Gather.
#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/random.h"
#include "dongle/aes_cipher.h"
#include "dongle/sungrow_conn.h"
#include "exporter/exporter.h"
#include "exporter/registers.h"
#include "exporter/scrape.h"
#include "fuzz_conn.h"
#include "inflate.h"
#include "metrics/exposition.h"
#include "metrics/registry.h"

namespace inverter::fuzz {
namespace {

constexpr std::array<std::uint8_t, 16> kKey = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                               0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

const Logger& NullLogger() {
  static const Logger log(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return log;
}

std::unique_ptr<dongle::AesCipher> NewCipher() {
  auto c = dongle::AesCipher::New(kKey);
  FUZZ_CHECK(c.ok());
  return std::move(c).value();
}

// Enciphers the payload of each well-formed frame at the front of `s`, in place.
void EncipherFrames(std::vector<std::uint8_t>& s) {
  auto block = NewCipher();
  std::size_t pos = 0;
  while (pos + 4 <= s.size()) {
    const std::size_t total = s[pos + 2] + s[pos + 3];
    if (total == 0 || total % 16 != 0) return;
    const std::size_t whole = std::min(total, (s.size() - pos - 4) / 16 * 16);
    FUZZ_CHECK(!block->Encrypt(std::span(s).subspan(pos + 4, whole)));
    if (whole < total) return;
    pos += 4 + total;
  }
}

// The sample lines of the inverter's gauges, in order.
std::vector<std::string> InverterLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("sungrow_inverter_")) lines.push_back(line);
  }
  return lines;
}

// The request ADUs as the dongle receives them: deciphered, with "hh" in place of the id.
std::vector<std::vector<std::uint8_t>> Requests(const FuzzConn& tcp, bool framed) {
  std::vector<std::vector<std::uint8_t>> out;
  auto peer = NewCipher();
  for (const auto& w : tcp.Writes()) {
    if (!framed) {
      out.push_back(w);
      continue;
    }
    FUZZ_CHECK(w.size() == 20 && w[0] == 1 && w[1] == 0 && w[2] == 12 && w[3] == 4);
    std::vector<std::uint8_t> plain(w.begin() + 4, w.end());
    FUZZ_CHECK(!peer->Decrypt(plain));
    plain.resize(12);
    out.push_back(plain);
  }
  return out;
}

// One exporter for the whole run: making its registry afresh for every input would cost more
// than the scrape. Reset puts back everything a scrape reads, so each input runs alone.
struct World {
  metrics::Registry registry;
  Rand rand;
  std::unique_ptr<exporter::Exporter> exp;
  std::shared_ptr<net::Conn> next;  // what the next dial returns
  int dials = 0;

  void Reset(std::uint8_t seed) {
    exp->lastValues.clear();
    exp->lastScrape = {};
    std::destroy_at(&rand);  // Rand cannot be reseeded, and the exporter holds on to this one
    std::construct_at(&rand, seed);
    dials = 0;
  }
};

World& TheWorld() {
  static World* w = [] {
    static const exporter::Options options;
    auto* world = new World;
    exporter::Dependencies deps;
    deps.rand = &world->rand;
    deps.log = &NullLogger();
    deps.dial = [world]() -> Result<std::shared_ptr<net::Conn>> {
      ++world->dials;
      return world->next;
    };
    auto created = exporter::Exporter::New(world->registry, options, std::move(deps));
    FUZZ_CHECK(created.ok());
    world->exp = std::move(created).value();
    FUZZ_CHECK(!world->exp->registerRegisterGauges());
    return world;
  }();
  return *w;
}

}  // namespace
}  // namespace inverter::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace inverter;
  using namespace inverter::fuzz;
  if (size < 3) return 0;
  const bool framed = (data[0] & 1) != 0;
  std::vector<std::uint8_t> stream(data + 3, data + size);
  if (framed) EncipherFrames(stream);

  auto tcp = std::make_shared<FuzzConn>(stream);
  tcp->eofWithLast = (data[0] & 2) != 0;
  tcp->chunk = data[0] >> 2;

  World& w = TheWorld();
  w.Reset(data[1]);
  if (framed) {
    w.next = std::make_shared<dongle::sungrowConn>(tcp, NewCipher());
  } else {
    w.next = std::make_shared<dongle::sungrowConn>(tcp);
  }
  exporter::Exporter& exp = *w.exp;
  const double scrapesBefore = exp.scrapeCounter->Value();

  Error err = exp.scrape();
  FUZZ_CHECK(w.dials == 1);
  w.next.reset();
  FUZZ_CHECK(tcp->Closed());

  // Every request is one of the six ranges, in a shuffled order, each at most once.
  const auto requests = Requests(*tcp, framed);
  FUZZ_CHECK(requests.size() <= exporter::ranges.size());
  std::set<std::uint16_t> starts;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& q = requests[i];
    FUZZ_CHECK(q.size() == 12);
    if (framed) {
      FUZZ_CHECK(q[0] == 0x68 && q[1] == 0x68);
    } else {
      FUZZ_CHECK((q[0] << 8 | q[1]) == static_cast<int>(i + 1));
    }
    FUZZ_CHECK(q[2] == 0 && q[3] == 0 && q[4] == 0 && q[5] == 6 && q[6] == 1 && q[7] == 4);
    const std::uint16_t start = static_cast<std::uint16_t>(q[8] << 8 | q[9]);
    const std::uint16_t qty = static_cast<std::uint16_t>(q[10] << 8 | q[11]);
    FUZZ_CHECK(std::any_of(exporter::ranges.begin(), exporter::ranges.end(),
                           [&](const exporter::Range& r) { return r.start == start && r.qty == qty; }));
    FUZZ_CHECK(starts.insert(start).second);
  }

  if (err) {
    FUZZ_CHECK(exp.lastValues.empty());
    FUZZ_CHECK(exp.lastScrape == std::chrono::steady_clock::time_point{});
    FUZZ_CHECK(exp.scrapeCounter->Value() == scrapesBefore);
    return 0;
  }
  FUZZ_CHECK(requests.size() == exporter::ranges.size());
  FUZZ_CHECK(exp.lastValues.size() == exporter::sungrowInputRegs.size());
  FUZZ_CHECK(exp.scrapeCounter->Value() == scrapesBefore + 1);

  // Served from the cache: fresh readings, no second connection.
  const bool gzip = (data[2] & 1) != 0;
  http::Response resp = exp.metricsHandler({"GET", "/metrics", gzip ? "gzip" : ""});
  FUZZ_CHECK(w.dials == 1 && resp.status == 200);
  FUZZ_CHECK(resp.content_encoding == (gzip ? "gzip" : ""));
  const std::string body = gzip ? Inflate(resp.body, false) : resp.body;

  std::vector<std::string> want;
  for (const auto& [n, reg] : exporter::sungrowInputRegs) {
    std::string line = "sungrow_inverter_" + reg.name + " ";
    metrics::AppendValue(exp.lastValues.at(n), line);
    want.push_back(line);
  }
  std::sort(want.begin(), want.end());
  std::vector<std::string> served = InverterLines(body);
  std::sort(served.begin(), served.end());
  FUZZ_CHECK(served == want);

  std::string rendered, written;
  w.registry.Render(rendered);
  metrics::WriteText(w.registry.Gather(), written);
  FUZZ_CHECK(InverterLines(rendered) == InverterLines(written));
  return 0;
}
