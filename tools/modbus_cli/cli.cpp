/*
 * Turns one command line into one Modbus exchange, driven by a table that gives each operation its
 * name, argument kinds and call. Run parses the flags, finds the operation's row, converts the
 * remaining words by their kinds into Args, then connects and lets the row's function call the
 * client. The same table yields the usage footer, so a new row is both runnable and documented.
 * Bad usage is caught before anything is dialled.
 */
#include "modbus_cli/cli.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <functional>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/flags.h"
#include "dongle/dial.h"
#include "dongle/key_mask_file.h"
#include "modbus/client.h"
#include "modbus/tcpclient.h"
#include "net/tcp.h"

namespace inverter::modbus_cli {

namespace {

using modbus::Client;
using modbus::SharedBytes;

// Selects how Run converts a word. kNumber and kOnOff both append to Args::numbers, while kHex
// fills Args::bytes.
enum class Arg { kNumber, kOnOff, kHex };

// The parsed arguments of one operation, in the order given.
struct Args {
  std::vector<std::uint16_t> numbers;  // numbers, and on|off as 0xFF00 / 0x0000
  std::vector<std::uint8_t> bytes;     // HEXBYTES
};

// The run function indexes Args without bounds checks. It relies on Run having matched the word
// count against args and converted each word in order, so args must list the kinds its indices
// expect.
struct Operation {
  std::string_view name;
  std::string_view synopsis;
  std::vector<Arg> args;
  std::function<Result<SharedBytes>(Client&, const Args&)> run;
};

const std::vector<Operation>& Operations() {
  using A = Arg;
  // Built on the first call and kept until exit, so Run can hold a pointer to a row.
  static const std::vector<Operation> ops = {
      {"read-coils",
       "ADDR QTY",
       {A::kNumber, A::kNumber},
       [](Client& c, const Args& a) { return c.ReadCoils(a.numbers[0], a.numbers[1]); }},
      {"read-discrete-inputs",
       "ADDR QTY",
       {A::kNumber, A::kNumber},
       [](Client& c, const Args& a) { return c.ReadDiscreteInputs(a.numbers[0], a.numbers[1]); }},
      {"read-holding-registers",
       "ADDR QTY",
       {A::kNumber, A::kNumber},
       [](Client& c, const Args& a) { return c.ReadHoldingRegisters(a.numbers[0], a.numbers[1]); }},
      {"read-input-registers",
       "ADDR QTY",
       {A::kNumber, A::kNumber},
       [](Client& c, const Args& a) { return c.ReadInputRegisters(a.numbers[0], a.numbers[1]); }},
      {"write-single-coil",
       "ADDR on|off",
       {A::kNumber, A::kOnOff},
       [](Client& c, const Args& a) { return c.WriteSingleCoil(a.numbers[0], a.numbers[1]); }},
      {"write-single-register",
       "ADDR VALUE",
       {A::kNumber, A::kNumber},
       [](Client& c, const Args& a) { return c.WriteSingleRegister(a.numbers[0], a.numbers[1]); }},
      {"write-multiple-coils",
       "ADDR QTY HEXBYTES",
       {A::kNumber, A::kNumber, A::kHex},
       [](Client& c, const Args& a) { return c.WriteMultipleCoils(a.numbers[0], a.numbers[1], a.bytes); }},
      {"write-multiple-registers",
       "ADDR QTY HEXBYTES",
       {A::kNumber, A::kNumber, A::kHex},
       [](Client& c, const Args& a) { return c.WriteMultipleRegisters(a.numbers[0], a.numbers[1], a.bytes); }},
      {"mask-write-register",
       "ADDR AND OR",
       {A::kNumber, A::kNumber, A::kNumber},
       [](Client& c, const Args& a) { return c.MaskWriteRegister(a.numbers[0], a.numbers[1], a.numbers[2]); }},
      {"read-write-multiple-registers",
       "READADDR READQTY WRITEADDR WRITEQTY HEXBYTES",
       {A::kNumber, A::kNumber, A::kNumber, A::kNumber, A::kHex},
       [](Client& c, const Args& a) {
         // Indices count only the words stored in numbers: for "0 2 10 1 00ff" they are 0, 2, 10
         // and 1, and bytes holds 00 ff.
         return c.ReadWriteMultipleRegisters(a.numbers[0], a.numbers[1], a.numbers[2], a.numbers[3], a.bytes);
       }},
      {"read-fifo-queue", "ADDR", {A::kNumber}, [](Client& c, const Args& a) { return c.ReadFIFOQueue(a.numbers[0]); }},
  };
  return ops;
}

std::string Footer() {
  std::string s =
      "\nmodbus_cli [-dongle] [-unit N] [-timeout DURATION] ADDRESS OPERATION ARGS...\n"
      "Operations:\n";
  for (const auto& op : Operations()) s += fmt::format("  {} {}\n", op.name, op.synopsis);
  s += "Numbers are decimal or 0x-hex and fit 16 bits; HEXBYTES is a run of hex digit pairs.\n";
  return s;
}

// Decimal or 0x-hex, at most 0xFFFF.
bool ParseNumber(std::string_view s, std::uint16_t& out) {
  int base = 10;
  // A bare "0x" is too short for the prefix branch, so it is read as decimal, stops at the x and
  // is refused below.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  unsigned long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The end check refuses trailing characters such as "12a", and the error code covers values too
  // large for unsigned long. Only then is v compared with 16 bits: 65535 passes, 65536 does not.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > 0xFFFF) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

// Appends to out pair by pair, so a failure can leave earlier bytes there; Run then gives up on
// the whole command. An empty string succeeds and adds nothing.
bool ParseHex(std::string_view s, std::vector<std::uint8_t>& out) {
  if (s.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    std::uint8_t b = 0;
    auto [end, ec] = std::from_chars(s.data() + i, s.data() + i + 2, b, 16);
    // A pair such as "1g" parses one digit without an error, so the end position must be checked
    // too.
    if (ec != std::errc() || end != s.data() + i + 2) return false;
    out.push_back(b);
  }
  return true;
}

void WriteErr(const std::string& text) { std::fputs(text.c_str(), stderr); }

}  // namespace

Result<std::shared_ptr<net::Conn>> OpenConnection(const Options& options) {
  if (options.dongle) {
    auto conn = dongle::dialSungrow(options.address, options.timeout);
    if (!conn.ok()) return conn.error();
    // Moved into the base connection type, so both branches return the same thing and Run need not
    // know which was dialled.
    return std::shared_ptr<net::Conn>(std::move(*conn));
  }
  return net::DialTCP(options.address, options.timeout);
}

int Run(const std::vector<std::string>& argv) {
  FlagSet flags("modbus_cli", STDERR_FILENO);
  // The flags are held by reference, so these names show the parsed values once Parse has run.
  bool& dongle = flags.Bool("dongle", false, "run the dongle's key exchange first and speak through its framing");
  std::int64_t& unit = flags.Int("unit", 1, "Modbus unit identifier (0 to 255)");
  Duration& timeout =
      flags.DurationFlag("timeout", std::chrono::seconds(10), "bound of the connect and of each exchange");
  std::string& keyMaskFile =
      flags.String("key-mask-file", "",
                   "with -dongle: file holding the dongle's key mask, 32 hex digits (default: the build's mask)");
  flags.SetUsageFooter(Footer());
  switch (flags.Parse(argv)) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp:
      return 0;
    case FlagSet::Outcome::kError:
      return 2;
  }
  // Returns the exit status 2, so a check can report and leave in one statement.
  auto usage = [&](const std::string& why) {
    WriteErr(fmt::format("modbus_cli: {}\n{}", why, flags.Usage()));
    return 2;
  };

  Options options;
  // Checked while still 64 bits wide, since narrowing first would turn 256 into 0.
  if (unit < 0 || unit > 255) return usage(fmt::format("unit {} is not between 0 and 255", unit));
  options.unit = static_cast<std::uint8_t>(unit);
  options.timeout = timeout;
  options.dongle = dongle;
  const auto& rest = flags.Args();
  if (rest.size() < 2) return usage("missing ADDRESS or OPERATION");
  options.address = rest[0];
  options.operation = rest[1];
  options.args.assign(rest.begin() + 2, rest.end());

  const Operation* op = nullptr;
  for (const auto& o : Operations()) {
    if (o.name == options.operation) op = &o;
  }
  if (!op) return usage(fmt::format("unknown operation {}", options.operation));
  // This makes the unchecked indexing in the loop below and in the row's function valid.
  if (options.args.size() != op->args.size()) {
    return usage(fmt::format("{} takes {}", op->name, op->synopsis));
  }
  Args args;
  for (std::size_t i = 0; i < op->args.size(); ++i) {
    const std::string& text = options.args[i];
    std::uint16_t n = 0;
    switch (op->args[i]) {
      case Arg::kNumber:
        if (!ParseNumber(text, n)) return usage(fmt::format("bad number {}", text));
        args.numbers.push_back(n);
        break;
      case Arg::kOnOff:
        if (text != "on" && text != "off") return usage(fmt::format("{} is not on or off", text));
        // Modbus function 5 encodes on as 0xFF00 and off as 0x0000.
        args.numbers.push_back(text == "on" ? 0xFF00 : 0x0000);
        break;
      case Arg::kHex:
        if (!ParseHex(text, args.bytes)) return usage(fmt::format("bad hex bytes {}", text));
        break;
    }
  }

  // The mask is installed before dialling because the key exchange happens inside OpenConnection,
  // which is not passed one.
  if (!keyMaskFile.empty()) {
    Result<dongle::KeyMask> mask = dongle::readKeyMaskFile(keyMaskFile);
    if (!mask.ok()) {
      WriteErr(mask.error().message() + "\n");
      return 1;
    }
    dongle::setKeyMask(*mask);
  }

  auto conn = OpenConnection(options);
  if (!conn.ok()) {
    WriteErr(conn.error().message() + "\n");
    return 1;
  }
  auto handler = modbus::TCPHandlerFromConnection(*conn);
  handler->SlaveId = options.unit;
  handler->Timeout = options.timeout;
  auto client = modbus::NewClient(*handler);
  // The exit status follows this result alone; what Close returns is dropped.
  Result<SharedBytes> result = op->run(*client, args);
  (void)handler->Close();
  if (!result.ok()) {
    WriteErr(result.error().message() + "\n");
    return 1;
  }
  // Bytes 0 and 31 print as "00 1f"; an empty result prints a blank line.
  fmt::print("{:02x}\n", fmt::join(result->span(), " "));
  return 0;
}

}  // namespace inverter::modbus_cli
