#include "metrics/gzip.h"

#include <zlib.h>

#include <cctype>
#include <cstdlib>

namespace inverter::metrics {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

bool AcceptsGzip(std::string_view header) {
  bool gzip = false, star = false, gzip_refused = false;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = Trim(item.substr(0, semi));
    // The weight may stand anywhere among the parameters.
    double q = 1;
    while (semi != std::string_view::npos) {
      item.remove_prefix(semi + 1);
      semi = item.find(';');
      std::string_view param = Trim(item.substr(0, semi));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && Trim(param.substr(1)).front() == '=') {
        std::string v(Trim(Trim(param.substr(1)).substr(1)));
        q = std::strtod(v.c_str(), nullptr);
      }
    }
    // "x-gzip" is the old name of the same coding.
    if (EqualsIgnoreCase(coding, "gzip") || EqualsIgnoreCase(coding, "x-gzip")) {
      if (q > 0)
        gzip = true;
      else
        gzip_refused = true;
    } else if (coding == "*" && q > 0) {
      star = true;
    }
  }
  return gzip || (star && !gzip_refused);
}

Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // An exposition is some 8 KB and repeats itself within a few lines (each family's name comes
  // three times in a row), so an 8 KB window (13 bits) and a small hash (memory level 6)
  // compress it as well as zlib's 32 KB default (to the byte, on ours), in a quarter of the
  // memory and a third of the time: most of the default's cost is setting up its 256 KB of
  // tables. The +16 asks for a gzip header and trailer rather than zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 13 + 16, 6, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Errorf("gzip: {}", zs.msg ? zs.msg : "deflateInit2 failed");
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Errorf("gzip: deflate returned {}", rc);
  return out;
}

}  // namespace inverter::metrics
