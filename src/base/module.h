// Parsers that only some users need (the tariff file's, the web configuration's) live in modules
// of their own, loaded the first time they are asked for, so that a program that never reads
// such a file does not pay their libraries' resident memory.
//
// A module is looked for beside the executable (a build tree), then in
// <prefix>/lib/inverter_exporter (installed). Once loaded it is never unloaded.
//
// Thread-safety: findModuleSymbol may run on any thread; callers keep what it finds.
#pragma once

#include <string>

#include "base/result.h"

namespace inverter {

// The address of `symbol` in the module file `name`, or, when `path` is given, in that file
// alone. `what` names the module in the errors: "loading the WHAT: <dlopen's reason>",
// "loading the WHAT: PATH has no SYMBOL", "the WHAT NAME is in none of PATH, PATH".
Result<void*> findModuleSymbol(const std::string& what, const std::string& name, const char* symbol,
                               const std::string& path = "");

}  // namespace inverter
