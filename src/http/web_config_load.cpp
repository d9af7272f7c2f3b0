// Reading a web configuration file, parsed by the parser module (web_config.h says why).
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/module.h"
#include "base/mutex.h"
#include "http/web_config.h"

namespace inverter::http {
namespace {

std::string Reason(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The parser's entry point (a struct: a Result of a bare function pointer trips -Wshadow).
struct Entry {
  WebConfigParser parse;
};

[[gnu::cold]] Result<Entry> Parser(const std::string& module) {
  static Mutex mu;
  static WebConfigParser parser = nullptr;  // guarded by mu; kept once found
  MutexLock lk(mu);
  if (parser == nullptr) {
    Result<void*> found = findModuleSymbol("parser", "libinverter_web_config.so", kWebConfigParserSymbol, module);
    if (!found.ok()) return found.error();
    parser = reinterpret_cast<WebConfigParser>(*found);
  }
  return Entry{parser};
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
