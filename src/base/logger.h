// The process logger: one line per call on standard error (or a given descriptor), prefixed
// with the local date and time as "YYYY/MM/DD HH:MM:SS ". Each line goes out in a single
// write(2), so lines from different threads never interleave. There are no levels.
//
// Fatal writes its line and ends the process with status 1 at once (_exit): no static
// destructors run while other threads are still using what they would destroy.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace inverter {

class Logger {
 public:
  // Text handed to a sink has no prefix and no line break; the sink decides what is written.
  using Sink = std::function<void(std::string_view text)>;

  explicit Logger(int fd = 2) : fd_(fd) {}
  // A logger whose entries go to `sink` instead of a descriptor (Fatal still ends the process).
  explicit Logger(Sink sink) : fd_(-1), sink_(std::move(sink)) {}

  // Writes one entry; a line break is added unless the text already ends with one.
  void Print(std::string_view text) const;
  [[noreturn]] void Fatal(std::string_view text) const;

  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) const {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) const {
    Fatal(fmt::format(format, std::forward<Args>(args)...));
  }

  int fd() const { return fd_; }

 private:
  int fd_;
  Sink sink_;
};

// The process-wide logger on standard error.
const Logger& DefaultLogger();

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  DefaultLogger().Print(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  DefaultLogger().Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// The prefix for a line written now, as "2026/12/22 03:04:05 " in local time.
std::string LogPrefixNow();

}  // namespace inverter
