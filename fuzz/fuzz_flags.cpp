// The command-line parser and the duration syntax on arbitrary arguments.
//
// The input is used three ways at once: split at NUL bytes it is an argument list for a parser
// with the exporter's options (plus a bool and an int option, so that every kind is reached);
// as a whole it is a duration text; its first 8 bytes are a nanosecond count.
//
// Checked round trips:
//   - options parsed without error, written back in canonical form ("-name value" for each,
//     a bare "-v" for a true bool, "--", then the arguments left over), parse to the same values
//     and the same leftovers;
//   - a duration that parses formats to text that parses back to it, and so does every
//     nanosecond count that FormatDuration is given;
//   - a duration without a sign parses to d, with "+" to d and with "-" to -d.
#include <fcntl.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/flags.h"
#include "fuzz_conn.h"

namespace inverter::fuzz {
namespace {

int NullFd() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

struct Options {
  FlagSet flags{"inverter_exporter", NullFd()};
  std::string& httpAddr = flags.String("http-addr", ":9455", "Address to listen on");
  std::string& inverterAddrs =
      flags.String("inverter-addrs", "127.0.0.1:502", "Comma-separated list of inverter addresses");
  Duration& scrapeInterval =
      flags.DurationFlag("scrape-interval", std::chrono::seconds(15), "Period of modbus scraping loop");
  bool& verbose = flags.Bool("v", false, "A bool option");
  std::int64_t& count = flags.Int("n", 0, "An int option");
};

void CheckFlags(const std::vector<std::string>& args) {
  Options o;
  if (o.flags.Parse(args) != FlagSet::Outcome::kOk) return;

  const std::vector<std::string>& rest = o.flags.Args();
  FUZZ_CHECK(rest.size() <= args.size());
  FUZZ_CHECK(std::equal(rest.begin(), rest.end(), args.end() - static_cast<long>(rest.size())));

  std::vector<std::string> canonical = {"-http-addr",
                                        o.httpAddr,
                                        "-inverter-addrs",
                                        o.inverterAddrs,
                                        "-scrape-interval",
                                        FormatDuration(o.scrapeInterval),
                                        o.verbose ? "-v" : "-v=false",
                                        "-n",
                                        std::to_string(o.count),
                                        "--"};
  canonical.insert(canonical.end(), rest.begin(), rest.end());
  Options again;
  FUZZ_CHECK(again.flags.Parse(canonical) == FlagSet::Outcome::kOk);
  FUZZ_CHECK(again.httpAddr == o.httpAddr && again.inverterAddrs == o.inverterAddrs);
  FUZZ_CHECK(again.scrapeInterval == o.scrapeInterval);
  FUZZ_CHECK(again.verbose == o.verbose && again.count == o.count);
  FUZZ_CHECK(again.flags.Args() == rest);
}

void CheckFormatParses(Duration d) {
  const std::string text = FormatDuration(d);
  Result<Duration> back = ParseDuration(text);
  FUZZ_CHECK(back.ok() && *back == d);
  FUZZ_CHECK(std::isfinite(DurationSeconds(d)));
}

void CheckDuration(std::string_view text) {
  Result<Duration> d = ParseDuration(text);
  if (d.ok()) CheckFormatParses(*d);
  if (text.empty() || text[0] == '-' || text[0] == '+') return;
  Result<Duration> plus = ParseDuration("+" + std::string(text));
  Result<Duration> minus = ParseDuration("-" + std::string(text));
  FUZZ_CHECK(plus.ok() == d.ok());
  if (d.ok()) {
    FUZZ_CHECK(*plus == *d);
    FUZZ_CHECK(minus.ok() && *minus == -*d);
  }
}

}  // namespace
}  // namespace inverter::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace inverter::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> args;
  for (std::size_t start = 0; start <= size && args.size() < 32;) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = size;
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (size == 0) args.clear();
  CheckFlags(args);

  CheckDuration(text);

  std::int64_t ns = 0;
  std::memcpy(&ns, data, std::min<std::size_t>(size, sizeof ns));
  CheckFormatParses(inverter::Duration(ns));
  return 0;
}
