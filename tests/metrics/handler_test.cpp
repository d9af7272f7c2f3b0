/*
 * Checks how the metrics handler picks plain text or gzip from the Accept-Encoding header, and
 * what it reports about itself. Its own counters live in the registry it serves, so they show up
 * in the body next to the other metrics. Requests are served one after another on one handler, and
 * the second body shows the effect of the first.
 */
#include "metrics/handler.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include "metrics/exposition.h"
#include "metrics/gzip.h"

namespace inverter::metrics {
namespace {

// Unpacks in a single call into a fixed 1 MiB buffer. Z_STREAM_END comes back only if the stream
// is complete and fits, so a larger body would fail here. total_out then gives the real length.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 15 is the largest window size, and adding 16 makes zlib expect a gzip wrapper.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// A q of 0 refuses the coding, wherever it stands among the parameters. An entry that names gzip
// outweighs the wildcard, so "*, gzip;q=0" means no. Names ignore case, and x-gzip counts as gzip.
TEST(Gzip, AcceptEncoding) {
  struct Case {
    const char* header;
    bool want;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"GZIP", true},
      {"deflate", false},
      {"deflate, gzip", true},
      {"gzip;q=0", false},
      {"gzip; q=0.5", true},
      {"*", true},
      {"*, gzip;q=0", false},
      {"identity", false},
      {"x-gzip", true},
      {"X-GZIP;q=0", false},
      {"gzip;level=1;q=0", false},
      {"gzip; foo=bar; q=0.5", true},
      {"gzip;q=0;foo=1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(AcceptsGzip(c.header), c.want);
  }
}

TEST(ExpositionHandler, ServesTextOrGzipAndCountsRequests) {
  Registry r;
  // Returns an error object that is true on failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(r.AddCallbackGauge("sungrow_tariff_export_tariff", "units:$", [] { return 0.10869; }));
  auto h = ExpositionHandler::New(r);
  ASSERT_TRUE(h.ok()) << h.error().message();

  Response plain = (*h)->Serve("");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(plain.content_encoding, "");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Sent with the plain body too, so that caches keep the two forms apart.
  EXPECT_EQ(plain.headers, (Fields{{"Vary", "Accept-Encoding"}}));
  EXPECT_NE(plain.body.find("sungrow_tariff_export_tariff 0.10869\n"), std::string::npos);
  // In flight while collecting, and the counter counts requests served before this one.
  EXPECT_NE(plain.body.find("promhttp_metric_handler_requests_in_flight 1\n"), std::string::npos);
  EXPECT_NE(plain.body.find("promhttp_metric_handler_requests_total{code=\"200\"} 0\n"), std::string::npos);
  // Both status codes are present at zero from the start, before any request has failed.
  EXPECT_NE(plain.body.find("promhttp_metric_handler_requests_total{code=\"500\"} 0\n"), std::string::npos);

  Response gz = (*h)->Serve("gzip, deflate");
  EXPECT_EQ(gz.content_encoding, "gzip");
  EXPECT_EQ(gz.headers, (Fields{{"Vary", "Accept-Encoding"}}));
  std::string text = Gunzip(gz.body);
  // Only the plain request is counted so far; this one is added after its body has been made.
  EXPECT_NE(text.find("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"), std::string::npos) << text;

  // The handler's own names are taken: a second handler on the same registry is refused.
  EXPECT_FALSE(ExpositionHandler::New(r).ok());
}

}  // namespace
}  // namespace inverter::metrics
