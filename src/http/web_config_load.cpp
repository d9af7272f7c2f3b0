// Reading a web configuration file, parsed by the parser module (web_config.h says why).
#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/mutex.h"
#include "http/web_config.h"

namespace inverter::http {
namespace {

constexpr char kModuleName[] = "libinverter_web_config.so";

std::string Reason(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Beside the executable (a build tree), then in <prefix>/lib/inverter_exporter (installed).
[[gnu::cold]] std::vector<std::string> ModulePaths() {
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string dir(exe, static_cast<std::size_t>(n));
  dir.erase(dir.rfind('/'));
  return {dir + "/" + kModuleName, dir + "/../lib/inverter_exporter/" + kModuleName};
}

// The parser's entry point (a struct: a Result of a bare function pointer trips -Wshadow).
struct Entry {
  WebConfigParser parse;
};

[[gnu::cold]] Result<Entry> Parser(const std::string& module) {
  static Mutex mu;
  static WebConfigParser parser = nullptr;  // guarded by mu; kept once found, never unloaded
  MutexLock lk(mu);
  if (parser != nullptr) return Entry{parser};
  std::vector<std::string> paths = module.empty() ? ModulePaths() : std::vector<std::string>{module};
  std::string tried;
  for (const std::string& path : paths) {
    if (::access(path.c_str(), F_OK) != 0) {
      tried += (tried.empty() ? "" : ", ") + path;
      continue;
    }
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return Errorf("loading the parser: {}", ::dlerror());
    auto* found = reinterpret_cast<WebConfigParser>(::dlsym(lib, kWebConfigParserSymbol));
    if (found == nullptr) return Errorf("loading the parser: {} has no {}", path, kWebConfigParserSymbol);
    parser = found;
    return Entry{parser};
  }
  return Errorf("the parser {} is in none of {}", kModuleName, tried);
}

}  // namespace

[[gnu::cold]] Result<WebConfig> LoadWebConfig(const std::string& path, const std::string& module) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("web config file {}: {}", path, Reason(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Errorf("web config file {}: read error", path);
  auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  auto parser = Parser(module);
  if (!parser.ok()) return WrapPrefix(fmt::format("web config file {}", path), parser.error());
  const std::string content = text.str();
  WebConfig cfg;
  std::string error;
  if (!parser->parse(&content, &dir, &cfg, &error)) return Errorf("web config file {}: {}", path, error);
  return cfg;
}

}  // namespace inverter::http
