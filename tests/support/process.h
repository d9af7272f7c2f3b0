// A child process for end-to-end tests: a built binary started with arguments, its standard
// output and error captured in memory (or sent to files), waited for with a bound, stopped.
//
// The child gets /dev/null as standard input and is killed when the thread that started it
// ends (PR_SET_PDEATHSIG), so a crashed test leaves no process behind: start children from the
// test's own thread, not from a short-lived helper thread. The destructor kills a child that
// is still running and reaps it.
//
// Thread-safety: the accessors may be called from any thread; Wait, Stop and the destructor
// from one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace inverter::testsupport {

struct ProcessOptions {
  // When set, the stream is written to this file (created or truncated) instead of memory;
  // Stdout() / Stderr() then read the file back.
  std::string stdout_file;
  std::string stderr_file;
  // "NAME=value" entries that are added to, or replace those of, the test's environment.
  std::vector<std::string> env;
};

class Process {
 public:
  // Starts `program` (a path) with `args` (argv[1..]). Fails when the program cannot be run.
  static Result<std::unique_ptr<Process>> Start(const std::string& program, const std::vector<std::string>& args,
                                                const ProcessOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits up to `timeout` for the child to end. Returns its exit code (0 to 255), or minus the
  // signal number when a signal ended it; nullopt if it is still running.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  // Sends `sig` to a running child; a no-op once it has ended.
  void Signal(int sig);
  // SIGTERM, up to `grace` for it to end, then SIGKILL. Returns the status as Wait does.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

  // Everything the child has written so far. After the child ended and its pipes were drained
  // (Wait or Stop returned a status), this is all of it.
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits up to `timeout` for a line of standard error for which `match` is true, and returns
  // it without its line break. nullopt on time-out, or when the child closed its standard error
  // first. Lines already written count. Only for captured (not file) streams.
  std::optional<std::string> WaitForStderrLine(const std::function<bool(std::string_view)>& match,
                                               std::chrono::milliseconds timeout);
  // Waits until the captured standard error contains `needle` `count` times or more.
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout, int count = 1);

 private:
  struct Stream {
    std::string file;     // when set, the text is in this file
    int fd = -1;          // our end of the pipe
    std::string text;     // guarded by Process::mu_
    bool closed = false;  // guarded by Process::mu_
    std::thread reader;
  };

  Process() = default;
  void StartReader(Stream& s);
  std::string Text(const Stream& s) const;
  void Drain();

  pid_t pid_ = -1;
  std::optional<int> status_;  // set once reaped
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Stream out_;
  Stream err_;
};

// How many times `needle` occurs in `text`.
int CountOccurrences(std::string_view text, std::string_view needle);

// The stand-in dongle, started on a free loopback port.
struct DongleSim {
  std::unique_ptr<Process> process;
  std::string addr;  // "127.0.0.1:PORT"
  int port = 0;
};

// Runs the dongle_sim binary at `binary` with -listen 127.0.0.1:0 followed by `args`, and
// waits up to `timeout` for its "listening on ADDR" line. On failure the error carries what the
// simulator wrote to standard error.
Result<DongleSim> StartDongleSim(const std::string& binary, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace inverter::testsupport
