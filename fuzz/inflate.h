// Gunzipping an exposition inside a fuzz target, checking as it goes.
#pragma once

#include <zlib.h>

#include <string>

#include "fuzz_conn.h"

namespace inverter::fuzz {

// The contents of the one gzip member `gz`; with `whole`, nothing may follow the member.
inline std::string Inflate(const std::string& gz, bool whole = true) {
  z_stream zs{};
  FUZZ_CHECK(inflateInit2(&zs, 15 + 16) == Z_OK);
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    FUZZ_CHECK(rc == Z_OK || rc == Z_STREAM_END);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  if (whole) FUZZ_CHECK(zs.avail_in == 0);
  inflateEnd(&zs);
  return out;
}

}  // namespace inverter::fuzz
