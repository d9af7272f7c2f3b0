// The command-line option parser. An option is written -name value or -name=value, with one or
// two leading dashes; a bool option takes no separate value (-name, -name=true, -name=false).
// "--" ends the options, and parsing stops at the first argument that is not an option; that
// argument and all after it are left as the remaining arguments.
//
// An undefined option, a missing or unparsable value: the error and the usage text go to the
// error stream and the outcome is kError (exit status 2). -h, -help or --help: the usage text,
// outcome kHelp (exit status 0). Not thread-safe: define and parse before starting threads.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace inverter {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  // `program` names the program in the usage text; `err_fd` receives errors and usage.
  explicit FlagSet(std::string program, int err_fd = 2);

  // Each returns a reference to the value, which holds the default until Parse sets it. The
  // reference stays valid for the life of the FlagSet.
  std::string& String(std::string name, std::string def, std::string help);
  Duration& DurationFlag(std::string name, Duration def, std::string help);
  bool& Bool(std::string name, bool def, std::string help);
  std::int64_t& Int(std::string name, std::int64_t def, std::string help);

  // Parses the arguments after the program name.
  Outcome Parse(const std::vector<std::string>& args);
  // Parses argv[1..] and exits with status 2 on an error or 0 after help.
  void ParseOrExit(int argc, char** argv);

  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  std::string Usage() const;
  // Extra text printed after the option list (e.g. a list of operations).
  void SetUsageFooter(std::string footer) { footer_ = std::move(footer); }

 private:
  enum class Kind { kString, kDuration, kBool, kInt };
  struct Flag {
    std::string name;
    std::string help;
    Kind kind;
    std::string default_text;
    std::string* s = nullptr;
    Duration* d = nullptr;
    bool* b = nullptr;
    std::int64_t* i = nullptr;
  };
  Flag* Find(std::string_view name);
  Flag& Add(std::string name, std::string help, Kind kind);
  bool Set(Flag& f, std::string_view value, std::string& error);
  void Fail(const std::string& message) const;

  std::string program_;
  int err_fd_;
  std::deque<Flag> flags_;
  std::deque<std::string> strings_;
  std::deque<Duration> durations_;
  std::deque<bool> bools_;
  std::deque<std::int64_t> ints_;
  std::vector<std::string> rest_;
  std::string footer_;
};

}  // namespace inverter
