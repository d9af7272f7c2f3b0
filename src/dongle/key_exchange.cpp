/*
 * Sends the fixed request, reads the full reply and turns its tail into a key, or into no key.
 */
#include "dongle/key_exchange.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "dongle/key_mask_file.h"

namespace inverter::dongle {

Result<std::optional<AesKey>> getKey(net::Conn& conn) {
  if (net::IoResult w = conn.Write(kKeyRequest); w.err) return w.err;

  std::array<std::uint8_t, kKeyReplySize> reply{};
  net::IoResult r = net::ReadFull(conn, reply);
  if (r.err) {
    OPENSSL_cleanse(reply.data(), reply.size());
    return r.err;
  }

  AesKey key;
  // The 25 bytes less the 9 skipped leave the 16 that fill the key.
  std::copy(reply.begin() + 9, reply.end(), key.bytes.begin());
  OPENSSL_cleanse(reply.data(), reply.size());
  auto all = [&](std::uint8_t v) {
    return std::all_of(key.bytes.begin(), key.bytes.end(), [v](std::uint8_t b) { return b == v; });
  };
  // Tested before the mask goes on: afterwards, material of all 00 would equal the mask and pass
  // for a key.
  if (all(0x00) || all(0xFF)) return std::optional<AesKey>();
  const KeyMask& mask = keyMask();
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] ^= mask[i];
  return std::optional<AesKey>(key);
}

}  // namespace inverter::dongle
