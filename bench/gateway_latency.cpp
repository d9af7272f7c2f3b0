// The Modbus gateway's cost, measured against the real binaries on loopback:
//
// - one read of 24 input registers through the exporter's gateway against a bare framed client
//   doing the same exchange straight with dongle_sim (the same Modbus client code on both
//   sides), interleaved, median of N each: with the gateway's dongle session open (warm), and
//   after it was closed for idleness, so the gateway dials and exchanges the key, against the
//   bare client's own dial, key exchange and read (cold);
// - the exporter's resident memory per open gateway client connection, from 64 clients that
//   each made one read and stay connected.
//
// Usage: gateway_latency BUILD_DIR [-n WARM] [-cold COLD]. Loopback only; bounded by the counts
// (each cold sample waits 2.2 s for the gateway's idle close).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dongle/dial.h"
#include "modbus/client.h"
#include "modbus/tcpclient.h"

using namespace inverter;
using Clock = std::chrono::steady_clock;

namespace {

struct Child {
  pid_t pid = -1;
  std::string log;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

void start(Child& c, const std::vector<std::string>& argv, const std::string& log) {
  c.log = log;
  c.pid = fork();
  if (c.pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
}

std::string waitFor(const Child& c, const std::string& pattern) {
  const std::regex re(pattern);
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(c.log);
    std::stringstream ss;
    ss << in.rdbuf();
    std::smatch m;
    const std::string text = ss.str();
    if (std::regex_search(text, m, re)) return m[1];
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "gateway_latency: no /%s/ in %s\n", pattern.c_str(), c.log.c_str());
  std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

// One timed read of registers 5001-5024 on `client`.
double timedRead(modbus::Client& client) {
  const auto t0 = Clock::now();
  Result<modbus::SharedBytes> r = client.ReadInputRegisters(5000, 24);
  const auto t1 = Clock::now();
  if (!r.ok() || r->size() != 48) {
    std::fprintf(stderr, "gateway_latency: read failed: %s\n", r.ok() ? "short" : r.error().message().c_str());
    std::exit(1);
  }
  return ms(t1 - t0);
}

struct Bare {
  std::shared_ptr<dongle::sungrowConn> conn;
  std::unique_ptr<modbus::TCPClientHandler> handler;
  std::unique_ptr<modbus::Client> client;
  explicit Bare(const std::string& addr) {
    auto c = dongle::dialSungrow(addr);
    if (!c.ok() || !(*c)->Framed()) {
      std::fprintf(stderr, "gateway_latency: framed dial failed\n");
      std::exit(1);
    }
    conn = *c;
    handler = modbus::TCPHandlerFromConnection(conn);
    handler->SlaveId = 1;
    handler->IdleTimeout = Duration::zero();
    client = modbus::NewClient(*handler);
  }
  ~Bare() { (void)conn->Close(); }
};

struct Via {
  std::unique_ptr<modbus::TCPClientHandler> handler;
  std::unique_ptr<modbus::Client> client;
  explicit Via(const std::string& addr) {
    handler = modbus::NewTCPClientHandler(addr);
    handler->SlaveId = 1;
    handler->IdleTimeout = Duration::zero();
    if (Error e = handler->Connect()) {
      std::fprintf(stderr, "gateway_latency: %s\n", e.message().c_str());
      std::exit(1);
    }
    client = modbus::NewClient(*handler);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gateway_latency BUILD_DIR [-n WARM] [-cold COLD]\n");
    return 2;
  }
  const std::string build = argv[1];
  int warm = 50, cold = 10;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "-n") warm = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "-cold") cold = std::atoi(argv[i + 1]);
  }
  signal(SIGPIPE, SIG_IGN);
  char dir[] = "/tmp/gateway_latency.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;

  Child sim, exporter;
  start(sim, {build + "/dongle_sim", "-listen", "127.0.0.1:0", "-key", "00000000000000000000000000000001"},
        std::string(dir) + "/sim.log");
  const std::string simAddr = waitFor(sim, "listening on (127\\.0\\.0\\.1:[0-9]+)");
  start(exporter,
        {build + "/inverter_exporter", "-http-addr", "127.0.0.1:0", "-inverter-addrs", simAddr, "-modbus-gateway",
         "127.0.0.1:0"},
        std::string(dir) + "/exporter.log");
  const std::string gwAddr = waitFor(exporter, "Modbus gateway listening on (127\\.0\\.0\\.1:[0-9]+)");

  // Warm: both connections stay open; the samples alternate.
  std::vector<double> viaWarm, bareWarm;
  {
    Via via(gwAddr);
    Bare bare(simAddr);
    timedRead(*via.client);  // the gateway's first read dials
    timedRead(*bare.client);
    for (int i = 0; i < warm; ++i) {
      viaWarm.push_back(timedRead(*via.client));
      bareWarm.push_back(timedRead(*bare.client));
    }
  }
  // Cold: the gateway's session has been closed for idleness; the bare client dials each time.
  std::vector<double> viaCold, bareCold;
  {
    Via via(gwAddr);
    for (int i = 0; i < cold; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2200));
      viaCold.push_back(timedRead(*via.client));
      const auto t0 = Clock::now();
      Bare bare(simAddr);
      timedRead(*bare.client);
      bareCold.push_back(ms(Clock::now() - t0));
    }
  }
  // Memory per client connection.
  const double before = residentKiB(exporter.pid);
  constexpr int kClients = 64;
  {
    std::vector<std::unique_ptr<Via>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<Via>(gwAddr));
      timedRead(*clients.back()->client);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double after = residentKiB(exporter.pid);
    std::printf("gateway read, warm session (median of %d): %.3f ms; bare framed client: %.3f ms\n", warm,
                median(viaWarm), median(bareWarm));
    std::printf("gateway read, cold session (median of %d): %.3f ms; bare framed client dial + key + read: %.3f ms\n",
                cold, median(viaCold), median(bareCold));
    std::printf("resident memory: %.0f KiB before, %.0f KiB with %d clients: %.2f KiB per client connection\n", before,
                after, kClients, (after - before) / kClients);
  }
  return 0;
}
