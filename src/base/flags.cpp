/*
 * Keeps a table of options, each entry pointing at a typed value whose reference was given to the
 * definer, and fills those values from an argument list. Table and values sit in deques because
 * appending to a deque leaves references to earlier elements valid. Parse splits an argument,
 * finds its option and has Set convert the text; Fail prints the error with the usage built from
 * the same table. Options must be defined before Parse, which rejects unknown names.
 */
#include "base/flags.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace inverter {
namespace {

void WriteAll(int fd, std::string_view s) {
  // write may take only part of the text, so the part taken is dropped and the rest sent again.
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool ParseBool(std::string_view v, bool& out) {
  // Only these exact spellings count: "yes" or "tRUE" is refused, and out then keeps its old
  // value.
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

FlagSet::FlagSet(std::string program, int err_fd) : program_(std::move(program)), err_fd_(err_fd) {}

FlagSet::Flag& FlagSet::Add(std::string name, std::string help, Kind kind) {
  // The value pointers start null; the defining method sets the one that matches kind, and Set
  // relies on that match.
  flags_.push_back(Flag{std::move(name), std::move(help), kind, "", nullptr, nullptr, nullptr, nullptr});
  return flags_.back();
}

std::string& FlagSet::String(std::string name, std::string def, std::string help) {
  Flag& f = Add(std::move(name), std::move(help), Kind::kString);
  // Taken before def is moved from below. An empty default leaves this text empty, so Usage prints
  // no default.
  if (!def.empty()) f.default_text = Quote(def);
  strings_.push_back(std::move(def));
  f.s = &strings_.back();
  return *f.s;
}

Duration& FlagSet::DurationFlag(std::string name, Duration def, std::string help) {
  Flag& f = Add(std::move(name), std::move(help), Kind::kDuration);
  if (def.count() != 0) f.default_text = FormatDuration(def);
  durations_.push_back(def);
  f.d = &durations_.back();
  return *f.d;
}

bool& FlagSet::Bool(std::string name, bool def, std::string help) {
  Flag& f = Add(std::move(name), std::move(help), Kind::kBool);
  if (def) f.default_text = "true";
  bools_.push_back(def);
  f.b = &bools_.back();
  return *f.b;
}

std::int64_t& FlagSet::Int(std::string name, std::int64_t def, std::string help) {
  Flag& f = Add(std::move(name), std::move(help), Kind::kInt);
  if (def != 0) f.default_text = std::to_string(def);
  ints_.push_back(def);
  f.i = &ints_.back();
  return *f.i;
}

FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (auto& f : flags_) {
    // If a name is defined twice, the first definition is found and the second keeps its default.
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The value changes only after the whole text has parsed; on failure it keeps what it had and
// error holds the message.
bool FlagSet::Set(Flag& f, std::string_view value, std::string& error) {
  switch (f.kind) {
    case Kind::kString:
      *f.s = std::string(value);
      return true;
    case Kind::kDuration: {
      auto d = ParseDuration(value);
      if (!d.ok()) {
        error = fmt::format("invalid value {} for flag -{}: {}", Quote(value), f.name, d.error().message());
        return false;
      }
      *f.d = *d;
      return true;
    }
    case Kind::kBool:
      if (!ParseBool(value, *f.b)) {
        error = fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), f.name);
        return false;
      }
      return true;
    case Kind::kInt: {
      // One optional sign, then decimal or 0x-hex digits parsed unsigned (from_chars into a
      // signed type would accept a second sign), then the range of a signed 64-bit value.
      std::string_view digits = value;
      bool neg = false;
      if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        neg = digits[0] == '-';
        digits.remove_prefix(1);
      }
      int base = 10;
      // For "-0x10" the sign is already gone, "10" is read in base 16 and the result is -16. A
      // bare "0x" stays decimal and fails at the x.
      if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
      }
      std::uint64_t u = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
      // The negative side reaches one further: -9223372036854775808 fits, 9223372036854775808 does
      // not. The negation below is unsigned (~u + 1) because that lowest value has no positive
      // signed counterpart.
      const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
      // from_chars stops without an error at the a of "12a"; comparing p with the end catches it.
      if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || u > limit) {
        error = fmt::format("invalid value {} for flag -{}: parse error", Quote(value), f.name);
        return false;
      }
      *f.i = neg ? static_cast<std::int64_t>(~u + 1) : static_cast<std::int64_t>(u);
      return true;
    }
  }
  return false;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    switch (f->kind) {
      case Kind::kString:
        out += " string";
        break;
      case Kind::kDuration:
        out += " duration";
        break;
      case Kind::kInt:
        out += " int";
        break;
      case Kind::kBool:
        break;
    }
    out += "\n    \t" + f->help;
    if (!f->default_text.empty()) out += " (default " + f->default_text + ")";
    out += "\n";
  }
  out += footer_;
  return out;
}

void FlagSet::Fail(const std::string& message) const { WriteAll(err_fd_, message + "\n" + Usage()); }

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  // Cleared first, so an outcome of kError or kHelp leaves no arguments from an earlier call.
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // not an option: parsing stops here
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        // Steps past "--" so that it is not among the remaining arguments.
        ++i;
        break;
      }
    }
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      Fail(fmt::format("bad flag syntax: {}", a));
      return Outcome::kError;
    }
    std::string_view value;
    bool has_value = false;
    // Only the first '=' splits: "-a=b=c" gives the value "b=c". "-a=" gives an empty value and
    // does not use up the next argument.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    Flag* f = Find(name);
    if (f == nullptr) {
      // Reached only when no such option is defined, so a program can define its own -h or -help.
      if (name == "h" || name == "help") {
        WriteAll(err_fd_, Usage());
        return Outcome::kHelp;
      }
      Fail(fmt::format("flag provided but not defined: -{}", name));
      return Outcome::kError;
    }
    // The next argument is not looked at: "-v false" sets v to true, then parsing stops at
    // "false".
    if (f->kind == Kind::kBool && !has_value) {
      *f->b = true;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        Fail(fmt::format("flag needs an argument: -{}", name));
        return Outcome::kError;
      }
      // Taken even if it starts with a dash, so "-n -5" works for an int.
      value = args[++i];
    }
    std::string error;
    if (!Set(*f, value, error)) {
      Fail(error);
      return Outcome::kError;
    }
  }
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return Outcome::kOk;
}

void FlagSet::ParseOrExit(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (Parse(args)) {
    case Outcome::kOk:
      return;
    case Outcome::kHelp:
      std::exit(0);
    case Outcome::kError:
      std::exit(2);
  }
}

}  // namespace inverter
