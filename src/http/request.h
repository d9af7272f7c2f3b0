// Parsing HTTP/1.x requests off the front of a connection's input, for our own small server.
// The head is parsed into what a handler needs (method, path, Accept-Encoding, the header
// lines) and how the connection goes on; a body is read and dropped without being kept in
// memory, whether sized by Content-Length or chunked. Bounds: a request line of 8 KiB, a head of
// 16 KiB, a chunk-size line of 1 KiB, a body of 2^40 bytes; beyond them, or on a malformed
// request, the parser reports the status to answer with (400, 413, 414, 431, 501, 505): 414 when
// the target is what is too long, 501 when the method is. An HTTP/1.1 request needs exactly one
// valid Host; a header value holding a control character other than HTAB is refused.
//
// Thread-safety: one parser per connection, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace inverter::http {

inline constexpr std::size_t kMaxRequestLine = 8192;
inline constexpr std::size_t kMaxHead = 16384;
inline constexpr std::size_t kMaxChunkLine = 1024;

struct ParsedRequest {
  std::string method;
  std::string path;
  std::string accept_encoding;
  std::string headers;        // the header lines as received, through the blank line that ends them
  bool close = false;         // no further request on this connection
  bool keep_alive10 = false;  // an HTTP/1.0 client that asked to keep the connection
};

enum class Parse { kIncomplete, kComplete, kError };

// The path of a request target, percent-decoded; the query is dropped. A malformed escape
// stays as it is.
std::string DecodePath(std::string_view target);

// Takes one request at a time off the front of a connection's input.
class RequestParser {
 public:
  // Consumes what it can of `in`. kComplete fills `req` (the next request may follow in `in`);
  // `req` is filled once the head is parsed, so pass the same object until kComplete, as a
  // request with a body completes only after it;
  // kError gives the status to answer with before closing. `send_continue` is set when the
  // client waits for "100 Continue" before sending its body.
  Parse Feed(std::string& in, ParsedRequest& req, bool& send_continue);

  int error_status() const { return status_; }

 private:
  enum class State { kHead, kBody, kChunkSize, kChunkData, kChunkEnd, kTrailer };

  Parse Fail(int status) {
    status_ = status;
    return Parse::kError;
  }
  Parse Head(std::string& in, ParsedRequest& req, bool& send_continue);

  State state_ = State::kHead;
  std::uint64_t remaining_ = 0;
  int status_ = 400;
};

}  // namespace inverter::http
