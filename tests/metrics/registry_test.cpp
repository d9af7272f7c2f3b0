/*
 * Covers how the registry claims names, gathers values and renders them, and what the process
 * collector reads about the running test. Counters, gauges, callback gauges and collectors share
 * one set of names. Values leave the registry by two routes, Gather() for families and Render()
 * for text, and the tests hold both to the same order, the same hiding rule and the same output.
 * The collector tests compare against the live process, so they use bounds or a second count in
 * place of fixed numbers.
 */
#include "metrics/registry.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "metrics/exposition.h"
#include "metrics/handler.h"
#include "metrics/process_collector.h"

namespace inverter::metrics {
namespace {

// Empty parts vanish together with their underscore, so a bare name gets no prefix.
TEST(Registry, FullName) {
  EXPECT_EQ(FullName("sungrow", "inverter", "nominal_power"), "sungrow_inverter_nominal_power");
  EXPECT_EQ(FullName("", "", "up"), "up");
}

// One name is claimed by a counter and one by a callback gauge. Each bad name is then tried as a
// gauge, a callback gauge and a counter, since a clash must be found whatever the kinds are.
TEST(Registry, RefusesDuplicateAndInvalidNamesAcrossKinds) {
  Registry r;
  ASSERT_TRUE(r.AddCounter("a_total", "h").ok());
  ASSERT_FALSE(r.AddCallbackGauge("b", "h", [] { return 1.0; }));

  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"a_total", "duplicate metrics collector registration attempted: \"a_total\""},
      {"b", "duplicate metrics collector registration attempted: \"b\""},
      {"0bad", "descriptor Desc{fqName: \"0bad\"} is invalid"},
      {"has space", "descriptor Desc{fqName: \"has space\"} is invalid"},
      {"", "descriptor Desc{fqName: \"\"} is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = r.AddGauge(c.name, "h");
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().message(), c.want);
    EXPECT_EQ(r.AddCallbackGauge(c.name, "h", [] { return 0.0; }).message(), c.want);
    auto k = r.AddCounter(c.name, "h");
    ASSERT_FALSE(k.ok());
  }
  // A collector whose names clash, even among themselves, is refused whole.
  EXPECT_TRUE(r.AddCollector({"c", "c"}, std::make_shared<ProcessCollector>()));
  // "d" is free and only "a_total" is taken. All names must be checked before one is claimed, or
  // the gauge "d" below would be refused.
  EXPECT_TRUE(r.AddCollector({"d", "a_total"}, std::make_shared<ProcessCollector>()));
  EXPECT_TRUE(r.AddGauge("d", "h").ok()) << "a refused collector must claim no name";
}

// Registered as zeta, alpha, mid and expected back in alphabetical order.
TEST(Registry, GatherSortsByNameAndCallsCallbacksEachTime) {
  Registry r;
  int calls = 0;
  ASSERT_FALSE(r.AddCallbackGauge("zeta", "z", [&] { return ++calls; }));
  auto g = r.AddGauge("alpha", "a");
  ASSERT_TRUE(g.ok());
  (*g)->Set(3);
  ASSERT_FALSE(r.AddCallbackGauge("mid", "m", [] { return 0.5; }));
  auto fams = r.Gather();
  ASSERT_EQ(fams.size(), 3u);
  EXPECT_EQ(fams[0].name, "alpha");
  EXPECT_EQ(fams[0].metric[0].gauge.value, 3);
  EXPECT_EQ(fams[1].name, "mid");
  EXPECT_EQ(fams[2].name, "zeta");
  EXPECT_EQ(fams[2].metric[0].gauge.value, 1);
  // The second Gather() runs the callback again and gets 2, so values are not kept between calls.
  EXPECT_EQ(r.Gather()[2].metric[0].gauge.value, 2);
}

TEST(Registry, AHiddenCallbackGaugeIsLeftOutWhole) {
  Registry r;
  bool shown = false;
  int calls = 0;
  // The last argument decides whether the gauge is shown. It is asked at each rendering and
  // captures the flag by reference, so flipping the flag takes effect without registering again.
  ASSERT_FALSE(r.AddCallbackGauge(
      "b_hidden", "h", [&] { return ++calls; }, [&] { return shown; }));
  ASSERT_FALSE(r.AddCallbackGauge("a_plain", "p", [] { return 1.0; }));
  ASSERT_FALSE(r.AddCallbackGauge("c_plain", "p", [] { return 2.0; }));
  std::string text;
  r.Render(text);
  EXPECT_EQ(text,
            "# HELP a_plain p\n# TYPE a_plain gauge\na_plain 1\n# HELP c_plain p\n# TYPE c_plain gauge\nc_plain 2\n");
  EXPECT_EQ(r.Gather().size(), 2u);
  EXPECT_EQ(calls, 0) << "a hidden gauge's value is not asked for";
  shown = true;
  text.clear();
  r.Render(text);
  // The value is 1 although two passes came before, because the callback did not run while the
  // gauge was hidden.
  EXPECT_NE(text.find("# HELP b_hidden h\n# TYPE b_hidden gauge\nb_hidden 1\n"), std::string::npos) << text;
  EXPECT_EQ(r.Gather().size(), 3u);
}

// The one-pass renderer that serves requests writes exactly what the family writer writes.
TEST(Registry, RenderEqualsTheWriterOverGather) {
  Registry r;
  ASSERT_FALSE(RegisterProcessCollector(r));
  auto c = r.AddCounter("b_total", "a \\ help\nwith \"quotes\"");
  ASSERT_TRUE(c.ok());
  (*c)->Increment(3);
  auto g = r.AddGauge("a_gauge", "units:s");
  ASSERT_TRUE(g.ok());
  (*g)->Set(0.1 * 3);
  // Infinity and NaN are compared as text here, which works even though NaN is unequal to itself.
  ASSERT_FALSE(r.AddCallbackGauge("c_inf", "", [] { return -std::numeric_limits<double>::infinity(); }));
  ASSERT_FALSE(r.AddCallbackGauge("d_nan", "x", [] { return std::nan(""); }));
  auto h = ExpositionHandler::New(r);  // a labelled family from a collector
  ASSERT_TRUE(h.ok());
  std::string rendered, written;
  r.Render(rendered);
  WriteText(r.Gather(), written);
  // The process metrics move between the two calls; compare everything else exactly.
  auto strip = [](const std::string& s) {
    // Drops only the sample lines of the process metrics. Their HELP and TYPE lines begin with
    // "#", so they stay and are compared as well.
    std::string out, line;
    std::istringstream in(s);
    while (std::getline(in, line)) {
      if (line.rfind("process_", 0) != 0) out += line + "\n";
    }
    return out;
  };
  EXPECT_EQ(strip(rendered), strip(written));
  EXPECT_NE(rendered.find("a_gauge 0.30000000000000004\n"), std::string::npos);
  EXPECT_NE(rendered.find("\nc_inf -Inf\n"), std::string::npos);
  EXPECT_NE(rendered.find("\nd_nan NaN\n"), std::string::npos);
  // The counter was registered before the gauge, yet the gauge comes first: Render() sorts by name
  // too.
  EXPECT_LT(rendered.find("# TYPE a_gauge"), rendered.find("# TYPE b_total"));
}

TEST(ProcessCollector, ReadsPlausibleValues) {
  auto fams = ProcessCollector().Collect();
  std::map<std::string, double> v;
  for (const auto& f : fams) {
    // The value sits in a different member for counters and gauges, so the type decides which one
    // to read.
    v[f.name] = f.type == prometheus::MetricType::Counter ? f.metric[0].counter.value : f.metric[0].gauge.value;
  }
  // Must come before the lookups below, because operator[] would quietly add a missing name with
  // the value 0. A name collected twice would also make the sizes differ.
  ASSERT_EQ(v.size(), ProcessCollector::Names().size());
  EXPECT_GT(v["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(v["process_virtual_memory_bytes"], v["process_resident_memory_bytes"]);
  // Standard input, output and error account for three.
  EXPECT_GE(v["process_open_fds"], 3);
  EXPECT_GE(v["process_max_fds"], v["process_open_fds"]);
  // The time is in seconds since the Unix epoch; a value counted from boot would fall far below
  // this bound.
  EXPECT_GT(v["process_start_time_seconds"], 1.7e9);
  EXPECT_GE(v["process_cpu_seconds_total"], 0);
}

// The count is exact: what a listing of /proc/self/fd shows, and it follows every descriptor.
TEST(ProcessCollector, CountsOpenDescriptorsExactly) {
  ProcessCollector collector;
  auto openFds = [&collector] {
    for (const auto& f : collector.Collect()) {
      if (f.name == "process_open_fds") return f.metric[0].gauge.value;
    }
    // Stands for a missing family, as no real count is negative.
    return -1.0;
  };
  auto listed = [] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)e;
      ++n;
    }
    return n - 1;  // the iterator's own descriptor
  };
  // A descriptor that the collector opens for its own reading must not be counted, or the two
  // numbers would differ.
  EXPECT_EQ(openFds(), listed());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const double withPipe = openFds();
  // The pipe stays open until both counts are taken, so they describe the same state.
  EXPECT_EQ(withPipe, listed());
  ::close(fds[0]);
  ::close(fds[1]);
  // Closing both ends must lower the count by exactly two, so the collector neither reuses an old
  // count nor leaves a descriptor open.
  EXPECT_EQ(openFds(), withPipe - 2);
}

}  // namespace
}  // namespace inverter::metrics
