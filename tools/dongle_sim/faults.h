// The stand-in dongle's fault switches: which misbehaviour applies to which connection.
//
// A list is written as comma-separated items NAME[=ARG][:CONNS]. CONNS is "all" (the default
// when it is left out), a connection number N or a range N-M, counting accepted connections
// from 1. Only delay takes an argument, the pause in milliseconds before each reply.
#pragma once

#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace inverter::dongle_sim {

// What one connection does wrong; all false and no delay for a well-behaved one.
struct ConnFaults {
  bool stall_key = false;       // never send the key reply
  bool short_key = false;       // send 20 of the 25 key reply bytes, then close
  bool close = false;           // close at once after accept
  bool exception = false;       // answer every Modbus request with exception 4
  bool misread_5001 = false;    // register 5001 reads 0xFFFF
  bool skippable_5148 = false;  // register 5148 reads 50 (a skippable frequency)
  bool short_read = false;      // 46 data bytes for the 24-register read at address 5000
  bool silent = false;          // never answer a read
  bool bad_frame = false;       // reply header lengths that are not whole blocks (framed only)
  bool half_frame = false;      // half of the reply, then close
  int delay_ms = 0;             // pause before each reply
};

class Faults {
 public:
  // Parses a list as described above; the empty text is no faults.
  static Result<Faults> Parse(std::string_view list);
  // The faults for connection `n` (from 1).
  ConnFaults For(int n) const;

  // The text for the usage message.
  static std::string Help();

 private:
  struct Item {
    std::string name;
    int arg = 0;
    int first = 1;
    int last = INT_MAX;
  };
  std::vector<Item> items_;
};

}  // namespace inverter::dongle_sim
