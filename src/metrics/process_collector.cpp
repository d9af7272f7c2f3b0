#include "metrics/process_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace inverter::metrics {
namespace {

struct Stat {
  bool ok = false;
  double cpu_seconds = 0;
  double virtual_bytes = 0;
  double resident_bytes = 0;
  double start_seconds = 0;
};

bool ReadFile(const char* path, char* buf, size_t size, size_t& len) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  len = 0;
  while (len + 1 < size) {
    ssize_t n = ::read(fd, buf + len, size - 1 - len);
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  buf[len] = '\0';
  return len > 0;
}

double BootTime() {
  char buf[8192];
  size_t len;
  if (!ReadFile("/proc/stat", buf, sizeof buf, len)) return 0;
  const char* p = std::strstr(buf, "\nbtime ");
  return p ? std::strtod(p + 7, nullptr) : 0;
}

Stat ReadStat() {
  Stat s;
  char buf[1024];
  size_t len;
  if (!ReadFile("/proc/self/stat", buf, sizeof buf, len)) return s;
  // The command name may hold blanks and parentheses: fields start after the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return s;
  p += 2;
  // Fields from 3 (state) on; utime is 14, stime 15, starttime 22, vsize 23, rss 24.
  double fields[25] = {};
  for (int i = 3; i <= 24 && *p; ++i) {
    char* end;
    fields[i] = (i == 3) ? 0 : std::strtod(p, &end);
    const char* sp = std::strchr(p, ' ');
    if (sp == nullptr) break;
    p = sp + 1;
  }
  static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  static const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  static const double boot = BootTime();
  s.cpu_seconds = (fields[14] + fields[15]) / ticks;
  s.start_seconds = boot + fields[22] / ticks;
  s.virtual_bytes = fields[23];
  s.resident_bytes = fields[24] * page;
  s.ok = true;
  return s;
}

double OpenFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  int n = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

prometheus::MetricFamily Family(const char* name, const char* help, prometheus::MetricType type, double v) {
  prometheus::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  f.metric.resize(1);
  if (type == prometheus::MetricType::Counter) f.metric[0].counter.value = v;
  else f.metric[0].gauge.value = v;
  return f;
}

}  // namespace

const std::vector<std::string>& ProcessCollector::Names() {
  static const std::vector<std::string> names = {
      "process_cpu_seconds_total",   "process_max_fds",
      "process_open_fds",            "process_resident_memory_bytes",
      "process_start_time_seconds",  "process_virtual_memory_bytes",
  };
  return names;
}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using T = prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  Stat s = ReadStat();
  if (s.ok) {
    out.push_back(Family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                         T::Counter, s.cpu_seconds));
    out.push_back(Family("process_resident_memory_bytes", "Resident memory size in bytes.", T::Gauge,
                         s.resident_bytes));
    out.push_back(Family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                         T::Gauge, s.start_seconds));
    out.push_back(Family("process_virtual_memory_bytes", "Virtual memory size in bytes.", T::Gauge,
                         s.virtual_bytes));
  }
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    out.push_back(Family("process_max_fds", "Maximum number of open file descriptors.", T::Gauge,
                         static_cast<double>(rl.rlim_cur)));
  }
  out.push_back(Family("process_open_fds", "Number of open file descriptors.", T::Gauge, OpenFds()));
  return out;
}

Error RegisterProcessCollector(Registry& registry) {
  return registry.AddCollector(ProcessCollector::Names(), std::make_shared<ProcessCollector>());
}

}  // namespace inverter::metrics
