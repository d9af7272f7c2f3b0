// Reading a tariff file, parsed by the tariff-file module (tariff_file.h says why).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/module.h"
#include "base/mutex.h"
#include "exporter/tariff_file.h"

namespace inverter::exporter {
namespace {

// Sets `out` to the module's parser (a function pointer, not a Result: -Wshadow takes
// Result<T>'s constructor parameter for a shadowed member function then).
Error moduleParser(TariffFileParser& out) {
  static Mutex mu;
  static TariffFileParser parser = nullptr;  // guarded by mu; kept once found
  MutexLock lk(mu);
  if (parser == nullptr) {
    Result<void*> found = findModuleSymbol("tariff parser", "libinverter_tariff_file.so", kTariffFileParserSymbol);
    if (!found.ok()) return found.error();
    parser = reinterpret_cast<TariffFileParser>(*found);
  }
  out = parser;
  return Error();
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
