// The program's version: the project version from CMakeLists.txt and the commit it was built
// from, as "0.1.0 (commit 0123456789ab)", "0.1.0 (commit 0123456789ab, with uncommitted
// changes)" or "0.1.0 (built outside git: no commit)". Generated at build time; link
// inverter::version to get it.
#pragma once

#include <string_view>

namespace inverter {

std::string_view versionText();

}  // namespace inverter
