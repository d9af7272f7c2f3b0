// Reading a tariff file, parsed by the tariff-file module (tariff_file.h says why).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "base/mutex.h"
#include "exporter/tariff_file.h"

namespace inverter::exporter {
namespace {

constexpr char kModuleName[] = "libinverter_tariff_file.so";

// Beside the executable (a build tree), then in <prefix>/lib/inverter_exporter (installed).
std::vector<std::string> modulePaths() {
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string dir(exe, static_cast<std::size_t>(n));
  dir.erase(dir.rfind('/'));
  return {dir + "/" + kModuleName, dir + "/../lib/inverter_exporter/" + kModuleName};
}

// Sets `out` to the module's parser (a function pointer, not a Result: -Wshadow takes
// Result<T>'s constructor parameter for a shadowed member function then).
Error moduleParser(TariffFileParser& out) {
  static Mutex mu;
  static TariffFileParser parser = nullptr;  // guarded by mu; kept once found, never unloaded
  MutexLock lk(mu);
  out = parser;
  if (parser != nullptr) return Error();
  std::string tried;
  for (const std::string& path : modulePaths()) {
    if (::access(path.c_str(), F_OK) != 0) {
      tried += (tried.empty() ? "" : ", ") + path;
      continue;
    }
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return Errorf("loading the tariff parser: {}", ::dlerror());
    auto* found = reinterpret_cast<TariffFileParser>(::dlsym(lib, kTariffFileParserSymbol));
    if (found == nullptr) return Errorf("loading the tariff parser: {} has no {}", path, kTariffFileParserSymbol);
    parser = out = found;
    return Error();
  }
  return Errorf("the tariff parser {} is in none of {}", kModuleName, tried);
}

Result<std::string> readAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Errorf("cannot be read: {}", std::strerror(errno));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Errorf("cannot be read: {}", std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

Result<std::shared_ptr<const TariffSchedule>> loadTariffFile(const std::string& path, TariffFileParser parser) {
  const std::string what = fmt::format("tariff file {}", path);
  Result<std::string> text = readAll(path);
  if (!text.ok()) return WrapPrefix(what, text.error());
  if (parser == nullptr) {
    if (Error err = moduleParser(parser)) return WrapPrefix(what, err);
  }
  const TariffSchedule* schedule = nullptr;
  std::string error;
  if (!parser(&*text, &schedule, &error)) return Errorf("{}: {}", what, error);
  return std::shared_ptr<const TariffSchedule>(schedule);
}

}  // namespace inverter::exporter
