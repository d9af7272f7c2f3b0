// What a handler sees of a request and what it answers with.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace inverter::http {

struct Request {
  std::string method;
  std::string path;            // percent-decoded, without the query
  std::string acceptEncoding;  // the first Accept-Encoding header, empty when absent
  std::string headers = {};    // every header line as received (see header())

  // The value of the first header field called `name` (any case), without the blanks around
  // it; empty when there is none. Points into `headers`.
  std::string_view header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string content_encoding;  // "gzip" or empty
  // Further header fields, written as given after the server's own (Date, Content-Type,
  // Content-Encoding, Content-Length, Connection). Names and values must not hold a line break.
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body;
};

}  // namespace inverter::http
