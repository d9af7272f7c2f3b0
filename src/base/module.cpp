/*
 * Finds a shared library on disk, loads it and returns the address of one symbol, trying the
 * candidate paths in order.
 */
#include "base/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace inverter {
namespace {

[[gnu::cold]] std::vector<std::string> modulePaths(const std::string& name) {
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  // readlink adds no terminating zero, so the length comes from n.
  std::string dir(exe, static_cast<std::size_t>(n));
  dir.erase(dir.rfind('/'));
  return {dir + "/" + name, dir + "/../lib/inverter_exporter/" + name};
}

}  // namespace

[[gnu::cold]] Result<void*> findModuleSymbol(const std::string& what, const std::string& name, const char* symbol,
                                             const std::string& path) {
  std::vector<std::string> paths = path.empty() ? modulePaths(name) : std::vector<std::string>{path};
  std::string tried;
  for (const std::string& p : paths) {
    // Only a missing file moves the search on; one that exists but fails to load ends it with an
    // error.
    if (::access(p.c_str(), F_OK) != 0) {
      tried += (tried.empty() ? "" : ", ") + p;
      continue;
    }
    // RTLD_NOW makes an unresolved function fail here, not at its first call.
    void* lib = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return Errorf("loading the {}: {}", what, ::dlerror());
    void* found = ::dlsym(lib, symbol);
    if (found == nullptr) return Errorf("loading the {}: {} has no {}", what, p, symbol);
    return found;
  }
  return Errorf("the {} {} is in none of {}", what, name, tried);
}

}  // namespace inverter
