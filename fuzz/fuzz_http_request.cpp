// The HTTP request parser on any bytes from a client.
//
// The first byte chooses the size of the pieces the rest arrives in. Checked: the parser only
// ever consumes input; a complete request has a token for its method and a path that starts
// with "/" or is "*"; an error carries a 4xx or 5xx status; and the outcome is the same whether
// the bytes arrive all at once or in pieces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "http/request.h"
#include "fuzz_conn.h"

namespace {

using inverter::http::Parse;
using inverter::http::ParsedRequest;
using inverter::http::RequestParser;

struct Outcome {
  std::vector<std::string> requests;
  int error = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome Feed(const std::string& input, std::size_t step) {
  RequestParser parser;
  ParsedRequest req;
  std::string in;
  Outcome out;
  std::size_t fed = 0;
  for (;;) {
    const std::size_t n = step == 0 ? input.size() - fed : std::min(step, input.size() - fed);
    in.append(input, fed, n);
    fed += n;
    for (;;) {
      const std::size_t before = in.size();
      bool cont = false;
      Parse p = parser.Feed(in, req, cont);
      FUZZ_CHECK(in.size() <= before);
      if (p == Parse::kError) {
        out.error = parser.error_status();
        FUZZ_CHECK(out.error >= 400 && out.error < 600);
        return out;
      }
      if (p != Parse::kComplete) break;
      FUZZ_CHECK(!req.method.empty());
      FUZZ_CHECK(req.path == "*" || (!req.path.empty() && req.path[0] == '/'));
      out.requests.push_back(req.method + " " + req.path + " " + req.accept_encoding + (req.close ? " c" : ""));
      req = ParsedRequest();
    }
    if (fed == input.size()) return out;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 17 + 1;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  FUZZ_CHECK(Feed(input, 0) == Feed(input, step));
  return 0;
}
