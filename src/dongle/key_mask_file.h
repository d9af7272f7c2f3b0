// The dongle's key mask in force, and reading it from a file at start-up.
//
// The mask is XORed with the key material the dongle hands out to give a connection's AES-128
// key. By default it is the build's mask (kKeyMask, from -DDONGLE_KEY_MASK); a program given a
// mask file replaces it once, at start-up, for every connection it makes or serves.
//
// Thread-safety: setKeyMask must run before any thread dials or serves a dongle connection;
// keyMask may then be read from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace inverter::dongle {

using KeyMask = std::array<std::uint8_t, 16>;

// The mask in force: the build's until setKeyMask replaces it.
const KeyMask& keyMask();
void setKeyMask(const KeyMask& mask);

// Reads a mask file: the 32 hexadecimal digits of the mask, any case, white space around them
// ignored. Group and others must have neither read nor write permission on it, unless it sits
// directly in $CREDENTIALS_DIRECTORY, whose access systemd itself keeps to the service (and may
// grant by an ACL that shows as group bits). Errors name the file and the reason, as
// "key mask file PATH: ...": it cannot be read,
// its mode lets group or others in (with the fix), or it does not hold exactly 32 hexadecimal
// digits. No error text holds any of the file's content.
Result<KeyMask> readKeyMaskFile(const std::string& path);

// For a program's start-up: with an empty path, leaves the build's mask in force; otherwise
// reads the file and puts its mask in force, or writes the error as a fatal log line (status 1).
void loadKeyMaskFileOrExit(const std::string& path);

}  // namespace inverter::dongle
