/*
 * Checks command-line parsing: the accepted forms, the error messages, the usage text and the exit
 * statuses. Parser registers four options and sends the set's messages to a temporary file, which
 * the tests read back through Output(). The exit test instead runs ParseOrExit in a child process,
 * because that call may end the process.
 */
#include "base/flags.h"

#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace inverter {
namespace {

// A flag set with one option of each kind; captures what it writes to its error stream.
class Parser {
 public:
  // Registering an option gives a reference to its value. The addresses are kept, so the tests see
  // the default before Parse and the parsed value after it; the references must stay valid while
  // further options are added.
  Parser() {
    // A real file is needed because FlagSet writes to a descriptor number, not to a stream.
    file_ = tmpfile();
    set_ = std::make_unique<FlagSet>("inverter_exporter", fileno(file_));
    addr_ = &set_->String("http-addr", ":9455", "Address to listen on");
    interval_ = &set_->DurationFlag("scrape-interval", std::chrono::seconds(15), "Period of modbus scraping loop");
    verbose_ = &set_->Bool("dongle", false, "Speak through the dongle");
    unit_ = &set_->Int("unit", 1, "Modbus unit identifier");
  }
  ~Parser() { fclose(file_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  FlagSet::Outcome Parse(const std::vector<std::string>& args) { return set_->Parse(args); }
  std::string Output() {
    fflush(file_);
    std::string s;
    // The set's writes leave the shared file offset at the end of the text, so without going back
    // to the start the read would find nothing.
    rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
    return s;
  }

  FILE* file_ = nullptr;

 public:
  // Held by pointer because it can be built only once file_ is open and has a descriptor.
  std::unique_ptr<FlagSet> set_;
  std::string* addr_ = nullptr;
  Duration* interval_ = nullptr;
  bool* verbose_ = nullptr;
  std::int64_t* unit_ = nullptr;
};

// One or two dashes mean the same. A bool takes a value only after "=", so in "-dongle x" the x
// ends the options and everything from there on is left in Args(). "--" also ends them but is
// dropped, while a lone "-" is kept. Other options take the next argument whatever it looks like,
// even "-x". Integers may be hexadecimal: 0x10 gives 16.
TEST(Flags, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string addr;
    Duration interval;
    bool dongle;
    std::int64_t unit;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, ":9455", std::chrono::seconds(15), false, 1, {}},
      {{"-http-addr", "127.0.0.1:1"}, "127.0.0.1:1", std::chrono::seconds(15), false, 1, {}},
      {{"--http-addr=[::1]:9455"}, "[::1]:9455", std::chrono::seconds(15), false, 1, {}},
      {{"-http-addr="}, "", std::chrono::seconds(15), false, 1, {}},
      {{"-scrape-interval", "1m", "-dongle"}, ":9455", std::chrono::minutes(1), true, 1, {}},
      {{"-dongle=false", "-unit", "0x10"}, ":9455", std::chrono::seconds(15), false, 16, {}},
      {{"-unit=-9223372036854775808"}, ":9455", std::chrono::seconds(15), false, INT64_MIN, {}},
      {{"-unit=+9223372036854775807"}, ":9455", std::chrono::seconds(15), false, INT64_MAX, {}},
      {{"-unit=-0x10"}, ":9455", std::chrono::seconds(15), false, -16, {}},
      {{"-dongle", "x", "-unit", "3"}, ":9455", std::chrono::seconds(15), true, 1, {"x", "-unit", "3"}},
      {{"--", "-unit", "3"}, ":9455", std::chrono::seconds(15), false, 1, {"-unit", "3"}},
      {{"-", "-unit", "3"}, ":9455", std::chrono::seconds(15), false, 1, {"-", "-unit", "3"}},
      {{"-http-addr", "-x"}, "-x", std::chrono::seconds(15), false, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new set for each row, so that no value parsed for one row carries over to the next.
    Parser p;
    ASSERT_EQ(p.Parse(c.args), FlagSet::Outcome::kOk) << p.Output();
    EXPECT_EQ(*p.addr_, c.addr);
    EXPECT_EQ(p.interval_->count(), c.interval.count());
    EXPECT_EQ(*p.verbose_, c.dongle);
    EXPECT_EQ(*p.unit_, c.unit);
    EXPECT_EQ(p.set_->Args(), c.rest);
  }
}

// Messages name the option with one dash and without its value, however it was typed: "--nope=1"
// is reported as -nope. An integer may have one sign at most, and 9223372036854775808 is one above
// the largest 64-bit value.
TEST(Flags, ErrorsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-http-addr"}, "flag needs an argument: -http-addr"},
      {{"-scrape-interval", "15"},
       "invalid value \"15\" for flag -scrape-interval: time: missing unit in duration \"15\""},
      {{"-dongle=maybe"}, "invalid boolean value \"maybe\" for -dongle: parse error"},
      {{"-unit", "x1"}, "invalid value \"x1\" for flag -unit: parse error"},
      {{"-unit=--5"}, "invalid value \"--5\" for flag -unit: parse error"},
      {{"-unit=+-5"}, "invalid value \"+-5\" for flag -unit: parse error"},
      {{"-unit=--9223372036854775808"}, "invalid value \"--9223372036854775808\" for flag -unit: parse error"},
      {{"-unit=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -unit: parse error"},
      {{"-unit=0x"}, "invalid value \"0x\" for flag -unit: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parser p;
    EXPECT_EQ(p.Parse(c.args), FlagSet::Outcome::kError);
    std::string out = p.Output();
    // The message is the first line; the usage text follows it.
    EXPECT_EQ(out.substr(0, out.find('\n')), c.message);
    EXPECT_NE(out.find("Usage of inverter_exporter:"), std::string::npos);
  }
}

// Asking for help prints the usage with no message before it. Options come in alphabetical order,
// not in order of registration, and a bool that is false by default shows neither a type nor a
// default.
TEST(Flags, HelpAndUsageText) {
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(h);
    Parser p;
    EXPECT_EQ(p.Parse({h}), FlagSet::Outcome::kHelp);
    EXPECT_EQ(p.Output(),
              "Usage of inverter_exporter:\n"
              "  -dongle\n"
              "    \tSpeak through the dongle\n"
              "  -http-addr string\n"
              "    \tAddress to listen on (default \":9455\")\n"
              "  -scrape-interval duration\n"
              "    \tPeriod of modbus scraping loop (default 15s)\n"
              "  -unit int\n"
              "    \tModbus unit identifier (default 1)\n");
  }
}

TEST(FlagsExit, StatusCodes) {
  // Runs only inside the child process of EXPECT_EXIT and never returns. The arguments are taken
  // by value because argv points into their characters, which must be writable and outlive the
  // parsing.
  auto run = [](std::vector<std::string> args) {
    std::vector<char*> argv;
    static std::string prog = "prog";
    argv.push_back(prog.data());
    for (auto& a : args) argv.push_back(a.data());
    // Descriptor 2 is standard error, the stream whose text EXPECT_EXIT matches.
    FlagSet set("prog", 2);
    set.String("a", "", "an option");
    set.ParseOrExit(static_cast<int>(argv.size()), argv.data());
    // Status 7 differs from the 0 of help and the 2 of a bad option, so it proves that ParseOrExit
    // returned.
    std::exit(7);  // parsed fine
  };
  EXPECT_EXIT(run({"-b"}), ::testing::ExitedWithCode(2), "flag provided but not defined: -b");
  EXPECT_EXIT(run({"-help"}), ::testing::ExitedWithCode(0), "Usage of prog");
  EXPECT_EXIT(run({"-a", "x"}), ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace inverter
