#include "exporter/scrape.h"

#include <algorithm>
#include <chrono>

#include "base/scope_guard.h"
#include "exporter/exporter.h"
#include "exporter/registers.h"
#include "modbus/client.h"
#include "modbus/tcpclient.h"

namespace inverter::exporter {
namespace {

double UnixNow() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count()) / 1e9;
}

}  // namespace

Error readRegs(std::map<std::uint16_t, double>& vals, modbus::Client& client, std::uint16_t start, std::uint16_t qty,
               const std::map<std::uint16_t, double>& previous, const Logger& log, ScrapeStage* failedAt) {
  ScrapeStage unused;
  ScrapeStage& stage = failedAt != nullptr ? *failedAt : unused;
  stage = ScrapeStage::kRead;
  // Register numbers and offsets are unsigned 16-bit arithmetic, as on the wire.
  const auto first = static_cast<std::uint16_t>(start + 1);
  const auto last = static_cast<std::uint16_t>(start + qty);
  Result<modbus::SharedBytes> data = client.ReadInputRegisters(start, qty);
  if (!data.ok()) return Errorf("read input registers {}-{}: {}", first, last, data.error());
  const auto want = static_cast<std::uint16_t>(2 * qty);
  if (data->size() != want) {
    return Errorf("read input registers {}-{}: len(data) = {} != {} = 2*qty", first, last, data->size(), want);
  }
  for (const auto& [n, reg] : sungrowInputRegs) {
    if (!(start < n && n <= last)) continue;
    const auto offset = static_cast<std::uint16_t>(2 * (n - start - 1));
    // Past the end (only a reply to more than 32767 registers could get there) the decoder
    // gets nothing and reports it.
    std::span<const std::uint8_t> rest = data->span();
    rest = offset <= rest.size() ? rest.subspan(offset) : std::span<const std::uint8_t>();
    Result<double> v = reg.read(rest);
    double value;
    if (v.ok()) {
      value = *v;
    } else if (v.error().Is(errSkippableRead)) {
      log.Printf("Couldn't parse input register data at {}, skipping: {}", n, v.error());
      auto it = previous.find(n);
      value = it == previous.end() ? 0 : it->second;
    } else {
      stage = ScrapeStage::kParse;
      return Errorf("parse input register data at {}: {}", n, v.error());
    }
    vals[n] = value;
  }
  return Error();
}

Error Exporter::scrape(std::chrono::steady_clock::time_point deadline) {
  ScrapeStage stage = ScrapeStage::kDial;
  Error err = scrapeAttempt(deadline, stage);
  if (err) health_->countFailedAttempt(stage);
  return err;
}

Error Exporter::scrapeAttempt(std::chrono::steady_clock::time_point deadline, ScrapeStage& failedAt) {
  DialAttempt attempt;
  attempt.deadline = deadline;
  // In report mode a dongle that stays down must not flood the log through its dial lines.
  attempt.log = reportMode() ? &throttle_->logger() : log_;
  Result<std::shared_ptr<net::Conn>> dialled = dial_(attempt);
  if (!dialled.ok()) {
    failedAt = attempt.failedAt;
    return dialled.error();
  }
  std::shared_ptr<net::Conn> conn = std::move(*dialled);
  // Nothing of the connection outlives the attempt, however it ends. Once the handler is
  // connected its close runs first and closes the connection; the connection's own close then
  // finds it closed. Neither result is of use to anyone.
  ScopeGuard closeConn([&conn] { (void)conn->Close(); });

  failedAt = ScrapeStage::kRead;
  std::unique_ptr<modbus::TCPClientHandler> handler = modbus::TCPHandlerFromConnection(conn);
  handler->SlaveId = 1;
  if (Error err = handler->Connect()) return err;
  ScopeGuard closeHandler([&handler] { (void)handler->Close(); });
  std::unique_ptr<modbus::Client> client = modbus::NewClient(*handler);

  std::map<std::uint16_t, double> vals;
  const auto start = std::chrono::steady_clock::now();
  scrapeStart->Set(UnixNow());

  std::array<Range, ranges.size()> order = ranges;
  rand_.Shuffle(order.size(), [&order](std::size_t i, std::size_t j) { std::swap(order[i], order[j]); });
  for (const Range& r : order) {
    if (deadline != std::chrono::steady_clock::time_point{}) {
      // Each exchange keeps its own bound, cut to what is left before the deadline (at least a
      // nanosecond: a bound of zero would mean none).
      const auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
      handler->Timeout = std::clamp(left, Duration(1), modbus::tcpTimeout);
    }
    if (Error err = readRegs(vals, *client, r.start, r.qty, lastValues, *log_, &failedAt)) return err;
  }

  lastValues = std::move(vals);
  scrapeEnd->Set(UnixNow());
  // On the clock the handler judges freshness by.
  lastScrape = clock_.now();
  scrapeDuration->Set(DurationSeconds(std::chrono::steady_clock::now() - start));
  scrapeCounter->Increment();
  return Error();
}

}  // namespace inverter::exporter
