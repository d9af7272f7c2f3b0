#include "http/request.h"

#include <strings.h>

#include <cctype>
#include <charconv>
#include <cstring>

namespace inverter::http {
namespace {

bool IsTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated list `value` holds `token` (any case).
bool ListHas(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    if (EqualsNoCase(TrimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// A Host value as the URI's authority allows: registered-name, IPv4 and IP-literal characters,
// percent escapes and a port. Empty is valid (a target with no authority).
bool ValidHost(std::string_view v) {
  for (char c : v) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (c == '\0' || std::strchr("!$%&'()*+,-.:;=[]_~", c) == nullptr) return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DecodePath(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() && HexDigit(target[i + 1]) >= 0 && HexDigit(target[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(target[i + 1]) * 16 + HexDigit(target[i + 2]));
      i += 2;
    } else {
      out += target[i];
    }
  }
  return out;
}

Parse RequestParser::Feed(std::string& in, ParsedRequest& req, bool& send_continue) {
  send_continue = false;
  for (;;) {
    switch (state_) {
      case State::kHead: {
        Parse p = Head(in, req, send_continue);
        if (p != Parse::kComplete || state_ == State::kHead) return p;
        break;
      }
      case State::kBody:
      case State::kChunkData: {
        std::size_t n = remaining_ < in.size() ? static_cast<std::size_t>(remaining_) : in.size();
        in.erase(0, n);
        remaining_ -= n;
        if (remaining_ > 0) return Parse::kIncomplete;
        if (state_ == State::kBody) {
          state_ = State::kHead;
          return Parse::kComplete;
        }
        state_ = State::kChunkEnd;
        break;
      }
      case State::kChunkEnd: {
        if (in.empty()) return Parse::kIncomplete;
        if (in[0] == '\n') {
          in.erase(0, 1);
        } else if (in[0] == '\r') {
          if (in.size() < 2) return Parse::kIncomplete;
          if (in[1] != '\n') return Fail(400);
          in.erase(0, 2);
        } else {
          return Fail(400);
        }
        state_ = State::kChunkSize;
        break;
      }
      case State::kChunkSize: {
        std::size_t nl = in.find('\n');
        // The bounds are on the line, so that they hold however the bytes arrive.
        if (nl == std::string::npos) return in.size() > kMaxChunkLine ? Fail(400) : Parse::kIncomplete;
        if (nl > kMaxChunkLine) return Fail(400);
        std::string_view line(in.data(), nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = TrimBlanks(line.substr(0, line.find(';')));
        std::uint64_t size = 0;
        auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        if (line.empty() || ec != std::errc() || end != line.data() + line.size() || size > (1ull << 40)) {
          return Fail(400);
        }
        in.erase(0, nl + 1);
        if (size == 0) {
          state_ = State::kTrailer;
        } else {
          remaining_ = size;
          state_ = State::kChunkData;
        }
        break;
      }
      case State::kTrailer: {
        std::size_t nl = in.find('\n');
        if (nl == std::string::npos) return in.size() > kMaxHead ? Fail(431) : Parse::kIncomplete;
        if (nl > kMaxHead) return Fail(431);
        bool last = nl == 0 || (nl == 1 && in[0] == '\r');
        in.erase(0, nl + 1);
        if (last) {
          state_ = State::kHead;
          return Parse::kComplete;
        }
        break;
      }
    }
  }
}

Parse RequestParser::Head(std::string& in, ParsedRequest& req, bool& send_continue) {
  // Blank lines before a request line are tolerated, as the HTTP standard asks.
  std::size_t skip = 0;
  while (skip < in.size() && (in[skip] == '\r' || in[skip] == '\n')) ++skip;
  if (skip > 0) in.erase(0, skip);

  // The head ends at the first empty line.
  std::size_t end = std::string::npos, pos = 0;
  while ((pos = in.find('\n', pos)) != std::string::npos) {
    ++pos;
    if (pos < in.size() && in[pos] == '\n') {
      end = pos + 1;
      break;
    }
    if (pos + 1 < in.size() && in[pos] == '\r' && in[pos + 1] == '\n') {
      end = pos + 2;
      break;
    }
  }
  // The request line's bound first, the same whether the head is complete or not. A line that
  // is too long before its first blank has an over-long method, not an over-long target.
  const std::size_t first_nl = in.find('\n');
  if ((first_nl == std::string::npos ? in.size() : first_nl) > kMaxRequestLine) {
    return Fail(in.find(' ') < kMaxRequestLine ? 414 : 501);
  }
  if (end == std::string::npos) return in.size() > kMaxHead ? Fail(431) : Parse::kIncomplete;
  if (end > kMaxHead) return Fail(431);

  std::string_view head(in.data(), end);
  auto next_line = [&head]() {
    std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };

  std::string_view line = next_line();
  const std::size_t headers_at = end - head.size();  // where the header lines start in `in`
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Fail(400);
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty()) return Fail(400);
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return Fail(400);
  }
  bool http10;
  if (version == "HTTP/1.1") {
    http10 = false;
  } else if (version == "HTTP/1.0") {
    http10 = true;
  } else if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && IsDigit(version[5]) && version[6] == '.' &&
             IsDigit(version[7])) {
    return Fail(505);
  } else {
    return Fail(400);
  }

  std::string path;
  if (target.front() == '/') {
    path = DecodePath(target);
  } else if (target == "*") {
    path = "*";
  } else if (std::size_t scheme = target.find("://"); scheme != std::string_view::npos && scheme > 0) {
    // The absolute form a proxy would send: the path is what follows the authority.
    std::string_view rest = target.substr(scheme + 3);
    std::size_t slash = rest.find('/');
    path = slash == std::string_view::npos ? "/" : DecodePath(rest.substr(slash));
  } else {
    return Fail(400);
  }

  bool has_length = false, chunked = false, keep_alive = false, close = false, expect = false;
  bool has_encoding = false;
  int hosts = 0;
  std::uint64_t length = 0;
  std::string accept_encoding;
  for (;;) {
    line = next_line();
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return Fail(400);  // folded lines are obsolete
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return Fail(400);
    std::string_view name = line.substr(0, colon);
    std::string_view value = TrimBlanks(line.substr(colon + 1));
    // NUL, a bare CR and the other control characters are how responses get split; HTAB is
    // the one a value may hold.
    for (char c : value) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return Fail(400);
    }
    if (EqualsNoCase(name, "Host")) {
      if (++hosts > 1 || !ValidHost(value)) return Fail(400);
    } else if (EqualsNoCase(name, "Content-Length")) {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || ec != std::errc() || p != value.data() + value.size() || (has_length && n != length)) {
        return Fail(400);
      }
      has_length = true;
      length = n;
    } else if (EqualsNoCase(name, "Transfer-Encoding")) {
      std::size_t comma = value.rfind(',');
      std::string_view last = TrimBlanks(comma == std::string_view::npos ? value : value.substr(comma + 1));
      if (!EqualsNoCase(last, "chunked")) return Fail(501);
      chunked = true;
    } else if (EqualsNoCase(name, "Connection")) {
      close = close || ListHas(value, "close");
      keep_alive = keep_alive || ListHas(value, "keep-alive");
    } else if (EqualsNoCase(name, "Expect")) {
      expect = EqualsNoCase(value, "100-continue");
    } else if (EqualsNoCase(name, "Accept-Encoding") && !has_encoding) {
      has_encoding = true;
      accept_encoding = value;
    }
  }
  if (!http10 && hosts == 0) return Fail(400);
  // Both framings at once is how requests are smuggled past proxies: refused.
  if (chunked && has_length) return Fail(400);
  if (length > (1ull << 40)) return Fail(413);

  req.method = method;
  req.path = std::move(path);
  req.accept_encoding = std::move(accept_encoding);
  req.headers.assign(in, headers_at, end - headers_at);
  // An HTTP/1.0 message that names a transfer coding has faulty framing: it is answered, and
  // nothing after it on the connection can be trusted.
  req.close = close || (http10 && (!keep_alive || chunked));
  req.keep_alive10 = http10 && !req.close;
  in.erase(0, end);
  if (chunked) {
    state_ = State::kChunkSize;
  } else if (length > 0) {
    remaining_ = length;
    state_ = State::kBody;
  }
  // An HTTP/1.0 client knows no 100 Continue.
  send_continue = expect && !http10 && state_ != State::kHead;
  return Parse::kComplete;
}

}  // namespace inverter::http
