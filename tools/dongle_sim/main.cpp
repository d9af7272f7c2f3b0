// dongle_sim: a stand-in for the inverter's network dongle, for the demo and the end-to-end
// tests. It listens on the address given, hands out key material, answers Read Input Registers
// requests (framed and enciphered, or plain) from a register file or a built-in solar day, and
// plays the faults it is told to. It runs until SIGTERM or SIGINT.
#include <signal.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "base/flags.h"
#include "base/logger.h"
#include "dongle/key_mask_file.h"
#include "faults.h"
#include "net/listener.h"
#include "registers.h"
#include "server.h"

namespace {

using inverter::Error;
using inverter::Errorf;
using inverter::Result;

// Turns the -key text into the 16 bytes handed out. The words zero and ff are tried before the
// length check, since neither is 32 digits long.
Result<std::array<std::uint8_t, 16>> ParseMaterial(const std::string& text) {
  std::array<std::uint8_t, 16> m{};
  if (text == "zero") return m;
  if (text == "ff") {
    m.fill(0xFF);
    return m;
  }
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // With the length fixed at 32, the loop below can index both digits of each pair without a
  // bounds check.
  if (text.size() != 32) return Errorf("-key: want zero, ff or 32 hexadecimal digits, got '{}'", text);
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Errorf("-key: want zero, ff or 32 hexadecimal digits, got '{}'", text);
    // The first digit of a pair is the high half: "a7" becomes 10 * 16 + 7 = 167.
    m[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return m;
}

// Ends the program with status 2 after printing the message and the usage text, so callers can use
// a Result's value straight after the check.
[[noreturn]] void BadUsage(const inverter::FlagSet& flags, const std::string& message) {
  std::string text = "dongle_sim: " + message + "\n" + flags.Usage();
  std::fputs(text.c_str(), stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace inverter;

  FlagSet flags("dongle_sim");
  std::string& listen =
      flags.String("listen", "127.0.0.1:1502", "address to listen on, host:port (port 0 picks a free port)");
  std::string& key =
      flags.String("key", "5e2f8a61c3d7094b1a6ce0f27b3d58a4",
                   "key material handed out: zero or ff (plain Modbus TCP), or 32 hex digits (framed and "
                   "enciphered; the connection key is the material XOR the key mask)");
  std::string& key_mask_file =
      flags.String("key-mask-file", "", "file holding the key mask, 32 hex digits (default: the build's mask)");
  std::string& registers_file = flags.String("registers", "",
                                             "JSON file of raw register values, {\"5001\": 50, ...}; "
                                             "registers it does not give read 0");
  std::string& profile = flags.String("profile", "day", "built-in register values when -registers is not given: day");
  std::string& fault_list = flags.String("fault", "", "faults to play (see below)");
  std::string& port_file = flags.String("port-file", "", "write the port listened on to this file once listening");
  flags.SetUsageFooter(dongle_sim::Faults::Help());
  flags.ParseOrExit(argc, argv);
  if (!flags.Args().empty()) BadUsage(flags, "unexpected argument '" + flags.Args()[0] + "'");

  // The mask is loaded before the server exists, because connections in framed mode read it to
  // derive their cipher key.
  dongle::loadKeyMaskFileOrExit(key_mask_file);

  dongle_sim::Config config;
  Result<std::array<std::uint8_t, 16>> material = ParseMaterial(key);
  if (!material.ok()) BadUsage(flags, material.error().message());
  config.material = *material;
  Result<dongle_sim::Faults> faults = dongle_sim::Faults::Parse(fault_list);
  if (!faults.ok()) BadUsage(flags, "-fault: " + faults.error().message());
  config.faults = std::move(faults).value();
  if (!registers_file.empty()) {
    Result<dongle_sim::Registers> regs = dongle_sim::Registers::FromFile(registers_file);
    if (!regs.ok()) BadUsage(flags, regs.error().message());
    config.registers = std::move(regs).value();
  } else if (profile != "day") {
    // The day profile needs no assignment: config.registers keeps the value Config gives it. With
    // -registers set, -profile is not looked at.
    BadUsage(flags, "-profile: unknown profile '" + profile + "', want day");
  }

  // SIGTERM and SIGINT are taken by a thread of our own (sigwait), so every other thread,
  // started after this, runs with them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // A new thread inherits the signal mask of the one that starts it, so this has to come before
  // any thread is started. Otherwise a signal could reach a thread that does not block it and kill
  // the process before sigwait sees it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a connection the peer has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  Result<std::unique_ptr<net::Listener>> listener = net::ListenTCP(listen);
  if (!listener.ok()) Fatalf("{}", listener.error());
  // The address is copied now because the listener is moved into the server below. With port 0 it
  // carries the port actually picked.
  const std::string addr = (*listener)->Addr();
  Logf("listening on {}", addr);
  Logf("mode {}, registers from {}", dongle_sim::IsFramed(config.material) ? "framed" : "plain",
       registers_file.empty() ? "the " + profile + " profile" : registers_file);
  if (!port_file.empty()) {
    std::ofstream out(port_file, std::ios::trunc);
    // The search is for the last colon, so an IPv6 address such as [::1]:1502 still yields 1502.
    out << addr.substr(addr.rfind(':') + 1) << "\n";
    if (!out) Fatalf("writing {}: failed", port_file);
  }

  dongle_sim::Server server(std::move(config), std::move(listener).value(), DefaultLogger());
  std::thread signals([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    Logf("signal {}, stopping", sig);
    // Stop closes the listener and the open connections, which makes Run return in the main
    // thread.
    server.Stop();
  });
  server.Run();
  // Run leaves its loop only once the server is stopping, so by now the signal thread has been
  // woken and is about to finish.
  signals.join();
  Logf("stopped");
  return 0;
}
