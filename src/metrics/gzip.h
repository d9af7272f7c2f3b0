// Gzip compression of an exposition, and the Accept-Encoding test that decides it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace inverter::metrics {

// Whether an Accept-Encoding header value allows gzip (a "gzip" or "*" coding whose q is not 0).
bool AcceptsGzip(std::string_view accept_encoding);

// The gzip member (RFC 1952) holding `data`.
Result<std::string> Gzip(std::string_view data);

}  // namespace inverter::metrics
