/*
 * Turns each entry into one line for a descriptor, or hands the bare text to a sink when one is
 * set; Fatal goes through the same Print before it exits.
 */
#include "base/logger.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

namespace inverter {

std::string LogPrefixNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void Logger::Print(std::string_view text) const {
  if (sink_) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    sink_(text);
    return;
  }
  std::string line = LogPrefixNow();
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      // Interrupted before anything was written: p and left are unchanged, so the same bytes are
      // tried again.
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Logger::Fatal(std::string_view text) const {
  Print(text);
  ::_exit(1);
}

const Logger& DefaultLogger() {
  // Never deleted, so it can still be used while static destructors run.
  static const Logger* logger = new Logger(2);
  return *logger;
}

}  // namespace inverter
