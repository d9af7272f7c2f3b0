#include "metrics/process_collector.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace inverter::metrics {
namespace {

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

// The start time never changes: /proc/self/stat (whose making walks every thread) is read once.
// 0 when it cannot be read.
double StartSeconds() {
  static const double start = [] {
    char buf[1024];
    size_t len;
    if (!ReadFile("/proc/self/stat", buf, sizeof buf, len)) return 0.0;
    // The command name may hold blanks and parentheses: fields start after the last ')'.
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) return 0.0;
    p += 2;  // field 3 (state)
    for (int field = 3; field < 22; ++field) {
      p = std::strchr(p, ' ');
      if (p == nullptr) return 0.0;
      ++p;
    }
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return BootTime() + std::strtod(p, nullptr) / ticks;
  }();
  return start;
}

double CpuSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// Virtual and resident size in bytes, from the first two fields of /proc/self/statm (pages).
bool ReadMemory(int statm_fd, double& virtual_bytes, double& resident_bytes) {
  char buf[256];
  size_t len = 0;
  if (statm_fd >= 0) {
    ssize_t n = ::pread(statm_fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return false;
    len = static_cast<size_t>(n);
    buf[len] = '\0';
  } else if (!ReadFile("/proc/self/statm", buf, sizeof buf, len)) {
    return false;
  }
  char* end;
  double size = std::strtod(buf, &end);
  if (end == buf) return false;
  double resident = std::strtod(end, nullptr);
  static const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  virtual_bytes = size * page;
  resident_bytes = resident * page;
  return true;
}

// Entries of an open directory from its start, "." and ".." left out; -1 when it cannot be read.
int CountEntries(int dir) {
  if (::lseek(dir, 0, SEEK_SET) != 0) return -1;
  int n = 0;
  alignas(8) char buf[4096];
  for (;;) {
    long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (got < 0) return -1;
    if (got == 0) return n;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      unsigned short reclen;
      std::memcpy(&reclen, buf + at + 16, sizeof reclen);
      if (buf[at + 19] != '.') ++n;
      at += reclen;
    }
  }
}

int OpenProc(const char* path, int flags) { return ::open(path, O_RDONLY | O_CLOEXEC | flags); }

prometheus::MetricFamily Family(const char* name, const char* help, prometheus::MetricType type, double v) {
  prometheus::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  f.metric.resize(1);
  if (type == prometheus::MetricType::Counter)
    f.metric[0].counter.value = v;
  else
    f.metric[0].gauge.value = v;
  return f;
}

}  // namespace

ProcessCollector::ProcessCollector()
    : statm_fd_(OpenProc("/proc/self/statm", 0)), fd_dir_(OpenProc("/proc/self/fd", O_DIRECTORY)) {}

ProcessCollector::~ProcessCollector() {
  if (statm_fd_ >= 0) ::close(statm_fd_);
  if (fd_dir_ >= 0) ::close(fd_dir_);
}

double ProcessCollector::OpenFds() const {
  if (fd_dir_ >= 0) {
    // Since Linux 6.2 the directory's size is its number of entries, counted from the
    // descriptor table without making one entry per descriptor: the same figure at a fraction
    // of a listing's cost. Older kernels say 0, which an exact count never is while fd_dir_
    // itself is open, and are listed.
    struct stat st {};
    if (::fstat(fd_dir_, &st) == 0 && st.st_size > 0) return static_cast<double>(st.st_size);
    // Another collection listing it is no reason to wait: a directory of one's own is only
    // slower to open.
    if (fd_dir_mu_.try_lock()) {
      int n = CountEntries(fd_dir_);
      fd_dir_mu_.unlock();
      if (n >= 0) return n;
    }
  }
  int dir = OpenProc("/proc/self/fd", O_DIRECTORY);
  if (dir < 0) return 0;
  int n = CountEntries(dir);
  ::close(dir);
  return n - 1;  // the descriptor opened for this count
}

const std::vector<std::string>& ProcessCollector::Names() {
  static const std::vector<std::string> names = {
      "process_cpu_seconds_total",  "process_max_fds",
      "process_open_fds",           "process_resident_memory_bytes",
      "process_start_time_seconds", "process_virtual_memory_bytes",
  };
  return names;
}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using T = prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  out.reserve(Names().size());
  out.push_back(Family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", T::Counter,
                       CpuSeconds()));
  double virtual_bytes, resident_bytes;
  if (ReadMemory(statm_fd_, virtual_bytes, resident_bytes)) {
    out.push_back(Family("process_resident_memory_bytes", "Resident memory size in bytes.", T::Gauge, resident_bytes));
    out.push_back(Family("process_virtual_memory_bytes", "Virtual memory size in bytes.", T::Gauge, virtual_bytes));
  }
  if (double start = StartSeconds(); start > 0) {
    out.push_back(Family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                         T::Gauge, start));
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
