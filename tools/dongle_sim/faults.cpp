/*
 * Turns the text of a fault list into per-connection switches. Parse splits the list into items,
 * checks each name, argument and connection range, and stops with an error at the first bad one.
 * For then merges the items whose range covers a given connection number into one ConnFaults, so
 * the parsed list itself stays unchanged while connections come and go.
 */
#include "faults.h"

#include <charconv>
#include <set>

namespace inverter::dongle_sim {
namespace {

// The names Parse accepts. A new one also needs a branch in For, without which it would parse and
// then do nothing. The transparent comparator lets find take a string_view.
const std::set<std::string, std::less<>>& Names() {
  static const std::set<std::string, std::less<>> names = {"stall-key",    "short-key",      "close",      "exception",
                                                           "misread-5001", "skippable-5148", "short-read", "silent",
                                                           "bad-frame",    "half-frame",     "delay"};
  return names;
}

// Succeeds only if the whole text is one number that fits an int: "20ms", "+5" and the empty text
// fail.
bool ParseInt(std::string_view s, int& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string Faults::Help() {
  return "Faults (-fault takes one comma-separated list of NAME[=ARG][:CONNS], and a later -fault\n"
         "replaces an earlier one; CONNS is all (the default), N or N-M, counting connections\n"
         "from 1):\n"
         "  stall-key       never send the key reply\n"
         "  short-key       send 20 of the 25 key reply bytes, then close\n"
         "  close           close the connection at once after accepting it\n"
         "  exception       answer every Modbus request with exception 4\n"
         "  misread-5001    register 5001 reads 0xFFFF\n"
         "  skippable-5148  register 5148 reads 50\n"
         "  short-read      46 data bytes for the 24-register read at address 5000\n"
         "  silent          never answer a read\n"
         "  bad-frame       reply frame header whose lengths are not whole blocks (framed mode)\n"
         "  half-frame      send half of the reply, then close\n"
         "  delay=MS        wait MS milliseconds before each reply\n"
         "Example: -fault stall-key:2-5,delay=20:all\n";
}

Result<Faults> Faults::Parse(std::string_view list) {
  Faults faults;
  if (list.empty()) return faults;
  for (;;) {
    std::size_t comma = list.find(',');
    std::string_view text = list.substr(0, comma);
    Item item;
    std::string_view spec = text;
    std::string_view conns = "all";
    // The connections are cut off before the argument, so delay=20:2-5 gives conns "2-5", arg "20"
    // and spec "delay".
    if (std::size_t colon = spec.find(':'); colon != std::string_view::npos) {
      conns = spec.substr(colon + 1);
      spec = spec.substr(0, colon);
    }
    std::string_view arg;
    bool has_arg = false;
    if (std::size_t eq = spec.find('='); eq != std::string_view::npos) {
      arg = spec.substr(eq + 1);
      spec = spec.substr(0, eq);
      has_arg = true;
    }
    // An empty item, as after a trailing comma, has an empty name and is refused here.
    if (Names().find(spec) == Names().end()) return Errorf("unknown fault '{}' in '{}'", spec, text);
    item.name = std::string(spec);
    if (item.name == "delay") {
      if (!has_arg || !ParseInt(arg, item.arg) || item.arg < 0) {
        return Errorf("fault '{}': delay needs =MS, a number of milliseconds", text);
      }
    } else if (has_arg) {
      return Errorf("fault '{}': {} takes no argument", text, item.name);
    }
    if (conns != "all") {
      std::size_t dash = conns.find('-');
      // A single number is parsed into both ends, so 4 means 4 to 4. For all, the item keeps its
      // defaults, 1 to INT_MAX. The check below refuses 0 and backward ranges such as 5-2.
      bool ok = dash == std::string_view::npos
                    ? ParseInt(conns, item.first) && ParseInt(conns, item.last)
                    : ParseInt(conns.substr(0, dash), item.first) && ParseInt(conns.substr(dash + 1), item.last);
      if (!ok || item.first < 1 || item.last < item.first) {
        return Errorf("fault '{}': connections must be all, N or N-M (from 1)", text);
      }
    }
    faults.items_.push_back(std::move(item));
    if (comma == std::string_view::npos) return faults;
    list.remove_prefix(comma + 1);
  }
}

ConnFaults Faults::For(int n) const {
  ConnFaults f;
  for (const Item& it : items_) {
    // Both ends are inclusive. Matching items add up, and where several delays match the last one
    // wins: with delay=20,delay=50:3 connection 3 waits 50 ms and the others 20.
    if (n < it.first || n > it.last) continue;
    const std::string& k = it.name;
    if (k == "stall-key")
      f.stall_key = true;
    else if (k == "short-key")
      f.short_key = true;
    else if (k == "close")
      f.close = true;
    else if (k == "exception")
      f.exception = true;
    else if (k == "misread-5001")
      f.misread_5001 = true;
    else if (k == "skippable-5148")
      f.skippable_5148 = true;
    else if (k == "short-read")
      f.short_read = true;
    else if (k == "silent")
      f.silent = true;
    else if (k == "bad-frame")
      f.bad_frame = true;
    else if (k == "half-frame")
      f.half_frame = true;
    else if (k == "delay")
      f.delay_ms = it.arg;
  }
  return f;
}

}  // namespace inverter::dongle_sim
