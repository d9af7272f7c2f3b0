// What a handler sees of a request and what it answers with.
#pragma once

#include <string>

namespace inverter::http {

struct Request {
  std::string method;
  std::string path;
  std::string acceptEncoding;  // the Accept-Encoding header, empty when absent
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string content_encoding;  // "gzip" or empty
  std::string body;
};

}  // namespace inverter::http
