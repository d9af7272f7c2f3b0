/*
 * Supplies the fallback for non-waiting reads and the loop that builds an exact-size read from
 * partial ones.
 */
#include "net/conn.h"

namespace inverter::net {

IoResult Conn::ReadNoWait(std::span<std::uint8_t>) { return {}; }

IoResult ReadFull(Conn& conn, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    IoResult r = conn.Read(out.subspan(got));
    got += r.n;
    if (r.err) {
      if (r.err.IsEndOfStream()) {
        if (got == out.size()) break;  // the last bytes came together with the end
        return {got, got == 0 ? ErrEndOfStream() : ErrUnexpectedEnd()};
      }
      // An error that comes with the final bytes is dropped, since the request is already
      // satisfied.
      if (got == out.size()) break;
      return {got, r.err};
    }
  }
  return {got, Error()};
}

}  // namespace inverter::net
