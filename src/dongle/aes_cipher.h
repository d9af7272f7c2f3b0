// AES-128 (FIPS-197) in electronic codebook mode: every 16-byte block is enciphered on its own,
// with no chaining and no initialisation vector, which is what the dongle's framing uses.
//
// The block function is OpenSSL's own AES, without the EVP layer: the dongle needs nothing but
// the raw block cipher, and EVP's provider machinery would take megabytes of resident memory
// for it (the AES part of libcrypto is linked in statically, about 16 KB).
//
// The key lives only inside the cipher's two key schedules: the constructor takes it by span
// and keeps no copy of its own, the schedules are wiped when the cipher goes away, and AesKey
// wipes its bytes when it goes away. None of them is ever printed or logged.
//
// Thread-safety: an AesCipher only reads its schedules after construction, so any number of
// threads may use one at once on distinct blocks.
// Errors: construction fails only for a key that is not 16 bytes long; Encrypt and Decrypt
// fail only for a length that is not a whole number of blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/result.h"

namespace inverter::dongle {

// 16 bytes of key that are wiped (OPENSSL_cleanse) whenever a copy is destroyed, so that no
// stray copy of a connection key stays behind in freed memory.
struct AesKey {
  std::array<std::uint8_t, 16> bytes{};

  AesKey() = default;
  AesKey(const AesKey&) = default;
  AesKey& operator=(const AesKey&) = default;
  ~AesKey();
};

class AesCipher {
 public:
  static constexpr std::size_t kBlockSize = 16;

  // A cipher keyed with `key`, which must be 16 bytes.
  static Result<std::unique_ptr<AesCipher>> New(std::span<const std::uint8_t> key);

  ~AesCipher();
  AesCipher(const AesCipher&) = delete;
  AesCipher& operator=(const AesCipher&) = delete;

  std::size_t BlockSize() const { return kBlockSize; }

  // Enciphers or deciphers `blocks` in place, block by block; its size must be a multiple of
  // BlockSize() (zero is allowed).
  Error Encrypt(std::span<std::uint8_t> blocks) const;
  Error Decrypt(std::span<std::uint8_t> blocks) const;

 private:
  struct Schedules;  // OpenSSL's AES_KEY pair, kept out of this header
  explicit AesCipher(std::unique_ptr<Schedules> s);

  std::unique_ptr<Schedules> keys_;
};

}  // namespace inverter::dongle
