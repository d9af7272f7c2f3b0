// A temporary file standing in for standard error: a Logger or a FlagSet writes to its
// descriptor, and the test reads back what arrived.
#pragma once

#include <stdio.h>

#include <string>

#include "base/logger.h"

namespace inverter::testsupport {

class CapturedLog {
 public:
  CapturedLog() : file_(tmpfile()), log_(file_ != nullptr ? fileno(file_) : 2) {}
  ~CapturedLog() {
    if (file_ != nullptr) fclose(file_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  int fd() const { return log_.fd(); }
  const Logger& log() const { return log_; }
  // Everything written so far.
  std::string text() const {
    std::string s;
    if (file_ == nullptr) return s;
    fflush(file_);
    rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
    return s;
  }

 private:
  FILE* file_;
  Logger log_;
};

}  // namespace inverter::testsupport
