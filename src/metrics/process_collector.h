// The process's own metrics, read afresh at each collection: CPU time (getrusage), resident and
// virtual memory (/proc/self/statm), open descriptors (the size of /proc/self/fd, exact and
// cheap since Linux 6.2; a listing of it before) and their limit; the start time, which cannot
// change, is read from /proc/self/stat once. Linux only.
//
// The collector keeps /proc/self/statm and /proc/self/fd open for its lifetime (both are counted
// in process_open_fds): opening a /proc file costs more than everything else in an exposition,
// while re-reading an open one regenerates its contents. Collect may run on several threads at
// once.
#pragma once

#include <string>
#include <vector>

#include <prometheus/collectable.h>

#include "base/mutex.h"
#include "metrics/registry.h"

namespace inverter::metrics {

class ProcessCollector : public prometheus::Collectable {
 public:
  ProcessCollector();
  ~ProcessCollector() override;
  ProcessCollector(const ProcessCollector&) = delete;
  ProcessCollector& operator=(const ProcessCollector&) = delete;

  std::vector<prometheus::MetricFamily> Collect() const override;
  static const std::vector<std::string>& Names();

 private:
  double OpenFds() const;

  const int statm_fd_;       // -1: opened at each collection
  const int fd_dir_;         // -1: opened at each collection
  mutable Mutex fd_dir_mu_;  // held while fd_dir_ is listed: its read position is shared
};

// Registers a ProcessCollector in `registry`.
Error RegisterProcessCollector(Registry& registry);

}  // namespace inverter::metrics
