// The key exchange that opens every connection to the inverter's network dongle, run in clear
// on the fresh connection before any Modbus traffic.
//
// The dongle is asked for 16 bytes of key material with a fixed Modbus TCP Read Input Registers
// request (unit 247, registers 2792 to 2799). Material of all 00 or all FF means "no key": the
// dongle speaks plain Modbus TCP. Any other material, XORed with the key mask in force
// (keyMask(): the build's, or a mask file's), is the AES-128 key of that connection alone.
//
// Thread-safety: getKey shares no state; it uses only the connection it is given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/result.h"
#include "dongle/aes_cipher.h"
#include "net/conn.h"

namespace inverter::dongle {

// The key request, written as the first bytes on a new connection.
inline constexpr std::array<std::uint8_t, 12> kKeyRequest = {0x68, 0x68, 0x00, 0x00, 0x00, 0x06,
                                                             0xF7, 0x04, 0x0A, 0xE7, 0x00, 0x08};
// The key reply is read as exactly this many bytes; the material is its last 16.
inline constexpr std::size_t kKeyReplySize = 25;

// Runs the key exchange on `conn`: writes kKeyRequest, reads the 25-byte reply. Returns the key,
// or no key (and no error) for material of all 00 or all FF. A failed write or read comes back
// unwrapped: end of stream, "unexpected EOF" after a partial reply, a time-out, a reset. The
// reply's first 9 bytes are not examined, and bytes after the 25th stay in the stream.
Result<std::optional<AesKey>> getKey(net::Conn& conn);

}  // namespace inverter::dongle
