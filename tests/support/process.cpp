/*
 * Starts a child program, captures its output and puts time limits on waiting for it. Each piped
 * stream has a reader thread that appends to the stream's text under the mutex and wakes whoever
 * waits for standard error. Once started, the child is reaped by Wait or the destructor, which
 * records the decoded status and then joins the readers, so the captured text is complete when a
 * status is returned. The simulator launcher builds on this to learn which port its child chose.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace inverter::testsupport {
namespace {

// An exit code of 3 gives 3; death by SIGKILL gives -9, so the sign tells the two apart.
int DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return -WTERMSIG(st);
  return -1;
}

std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  auto name_of = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    bool replaced = false;
    // Only whole names are compared: an extra "A=1" drops an inherited "A=0" but leaves "AB=2"
    // alone.
    for (const auto& x : extra) replaced = replaced || name_of(x) == name_of(kv);
    if (!replaced) env.push_back(std::move(kv));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into the strings of v, which must outlive them unchanged. The final null ends
// the array for execve.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Resetting to -1 makes a repeated call harmless, so cleanup may run whichever descriptors are
// open.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

int CountOccurrences(std::string_view text, std::string_view needle) {
  // An empty needle would match without moving the search forward, and the loop below would not
  // end.
  if (needle.empty()) return 0;
  int n = 0;
  // Goes on after the whole match, so overlaps do not count: "aaa" holds "aa" once.
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

Result<std::unique_ptr<Process>> Process::Start(const std::string& program, const std::vector<std::string>& args,
                                                const ProcessOptions& options) {
  std::unique_ptr<Process> p(new Process());
  p->out_.file = options.stdout_file;
  p->err_.file = options.stderr_file;

  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = MergedEnv(options.env);
  std::vector<char*> argv = CStrings(argv_s);
  std::vector<char*> envp = CStrings(env_s);

  int child_fd[3] = {-1, -1, -1};  // the child's stdin, stdout, stderr
  int exec_err[2] = {-1, -1};      // the child reports a failed exec here
  auto cleanup = [&] {
    for (int& fd : child_fd) CloseFd(fd);
    CloseFd(exec_err[0]);
    CloseFd(exec_err[1]);
    CloseFd(p->out_.fd);
    CloseFd(p->err_.fd);
  };
  auto fail = [&](std::string what) {
    // Saved first, because the closes in cleanup may change errno.
    int e = errno;
    cleanup();
    return Errorf("start {}: {}: {}", program, what, std::strerror(e));
  };

  child_fd[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (child_fd[0] < 0) return fail("open /dev/null");
  Stream* streams[2] = {&p->out_, &p->err_};
  for (int i = 0; i < 2; ++i) {
    Stream& s = *streams[i];
    if (!s.file.empty()) {
      child_fd[i + 1] = ::open(s.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (child_fd[i + 1] < 0) return fail("open " + s.file);
      // A file stream gets no reader thread, so it counts as closed from the start; otherwise a
      // wait for one of its lines would run to the time-out.
      s.closed = true;
    } else {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe");
      s.fd = fds[0];
      child_fd[i + 1] = fds[1];
    }
  }
  // Close-on-exec is the success signal: a successful exec closes the child's write end and the
  // parent reads zero bytes, while a failed one sends errno first.
  if (::pipe2(exec_err, O_CLOEXEC) != 0) return fail("pipe");

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail("fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, its death signal would not arrive; a changed
    // parent id reveals that.
    if (::getppid() != parent) ::_exit(127);
    // The signal mask survives exec, so signals blocked in the starting thread would stay blocked
    // in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int i = 0; i < 3; ++i) {
      if (::dup2(child_fd[i], i) < 0) ::_exit(127);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    int e = errno;
    ssize_t ignored = ::write(exec_err[1], &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }

  p->pid_ = pid;
  // The parent must drop its copies of the write ends, or the read below and the reader threads
  // would never see end of file.
  for (int& fd : child_fd) CloseFd(fd);
  CloseFd(exec_err[1]);
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(exec_err[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  CloseFd(exec_err[0]);
  if (got > 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    // Already reaped, so the destructor must neither signal nor wait for this pid.
    p->pid_ = -1;
    CloseFd(p->out_.fd);
    CloseFd(p->err_.fd);
    return Errorf("start {}: exec: {}", program, std::strerror(child_errno));
  }

  for (Stream* s : streams) {
    if (s->fd >= 0) p->StartReader(*s);
  }
  return p;
}

void Process::StartReader(Stream& s) {
  s.reader = std::thread([this, &s] {
    char buf[4096];
    for (;;) {
      // Reads without the lock, so that a silent child does not block the accessors.
      ssize_t n = ::read(s.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      // End of file and a read error both end the stream, and waiters are woken so that they need
      // not sit out their time-out.
      if (n <= 0) {
        s.closed = true;
        cv_.notify_all();
        return;
      }
      s.text.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  });
}

Process::~Process() {
  // With no status recorded the child has not been reaped, so its pid still belongs to it.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = DecodeStatus(st);
  }
  Drain();
}

void Process::Drain() {
  for (Stream* s : {&out_, &err_}) {
    // Joined before the close because the reader is still using the descriptor; it ends when no
    // write end of the pipe remains open.
    if (s->reader.joinable()) s->reader.join();
    CloseFd(s->fd);
  }
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    // Polls without blocking, and at least once even with a zero time-out, which Running relies
    // on.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = DecodeStatus(st);
      Drain();
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Finding the child ended also reaps it and drains its pipes, so the threading rule for Wait
// applies here too.
bool Process::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

void Process::Signal(int sig) {
  // After reaping, the kernel may give the pid to another process, so nothing is sent then.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

int Process::Stop(std::chrono::milliseconds grace) {
  Signal(SIGTERM);
  // A child that handles SIGTERM and exits cleanly returns 0 here; one that is ended by it returns
  // -15.
  if (auto st = Wait(grace)) return *st;
  Signal(SIGKILL);
  auto st = Wait(std::chrono::seconds(10));
  return st.value_or(-SIGKILL);
}

std::string Process::Text(const Stream& s) const {
  if (!s.file.empty()) {
    std::ifstream in(s.file, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }
  std::lock_guard lock(mu_);
  return s.text;
}

std::string Process::Stdout() const { return Text(out_); }
std::string Process::Stderr() const { return Text(err_); }

std::optional<std::string> Process::WaitForStderrLine(const std::function<bool(std::string_view)>& match,
                                                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    std::string_view text = err_.text;
    std::size_t start = 0;
    // Every wake-up scans from the beginning, so match may see a line more than once. A last line
    // without its line break is not offered. match runs with mu_ held and must not call Stdout or
    // Stderr.
    for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; start = nl + 1, nl = text.find('\n', start)) {
      std::string_view line = text.substr(start, nl - start);
      if (match(line)) return std::string(line);
    }
    // Tested after the scan, so a line written just before the stream closed is still found.
    if (err_.closed) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

bool Process::WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout, int count) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, std::chrono::steady_clock::now() + timeout, [&] {
    // A closed stream ends the wait early, which is why the count is checked again afterwards.
    return CountOccurrences(err_.text, needle) >= count || err_.closed;
  }) && CountOccurrences(err_.text, needle) >= count;
}

Result<DongleSim> StartDongleSim(const std::string& binary, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout) {
  std::vector<std::string> all{"-listen", "127.0.0.1:0"};
  all.insert(all.end(), args.begin(), args.end());
  Result<std::unique_ptr<Process>> started = Process::Start(binary, all);
  if (!started.ok()) return started.error();
  DongleSim sim;
  sim.process = std::move(started).value();

  constexpr std::string_view kMark = "listening on ";
  std::optional<std::string> line = sim.process->WaitForStderrLine(
      [&](std::string_view l) { return l.find(kMark) != std::string_view::npos; }, timeout);
  if (!line) {
    // Stopping first drains the pipes, so the error text holds all that the simulator wrote.
    sim.process->Stop();
    return Errorf("dongle_sim did not start listening; its standard error:\n{}", sim.process->Stderr());
  }
  std::string addr = line->substr(line->find(kMark) + kMark.size());
  addr = addr.substr(0, addr.find_first_of(" \t"));
  sim.addr = addr;
  sim.port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  return sim;
}

}  // namespace inverter::testsupport
