/*
 * Finds a header by scanning the raw header text line by line, ignoring case; the first match
 * wins, and the result is a view into `headers`.
 */
#include "http/message.h"

#include <strings.h>

namespace inverter::http {

std::string_view Request::header(std::string_view name) const {
  std::string_view rest = headers;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::size_t colon = line.find(':');
    // The colon must stand right at the name's end, so "Host" does not match "Hostname:".
    if (colon != name.size() || strncasecmp(line.data(), name.data(), name.size()) != 0) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) {
      value.remove_suffix(1);
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    return value;
  }
  return {};
}

}  // namespace inverter::http
