// AES-128 (FIPS-197) in electronic codebook mode: every 16-byte block is enciphered on its own,
// with no chaining and no initialisation vector, which is what the dongle's framing uses.
//
// The key lives only inside the cipher's OpenSSL contexts: the constructor takes it by span and
// keeps no copy of its own, and AesKey wipes its bytes when it goes away. Neither is ever
// printed or logged.
//
// Thread-safety: an AesCipher is not safe for concurrent use of one direction, but encrypting
// on one thread while decrypting on another is fine (each direction has its own context).
// Errors: construction fails only for a key that is not 16 bytes long or when OpenSSL cannot
// set up a context; Encrypt and Decrypt fail only for a length that is not a whole number of
// blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/result.h"

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX, kept out of this header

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
  Error Encrypt(std::span<std::uint8_t> blocks);
  Error Decrypt(std::span<std::uint8_t> blocks);

 private:
  AesCipher(evp_cipher_ctx_st* enc, evp_cipher_ctx_st* dec) : enc_(enc), dec_(dec) {}
  Error Run(evp_cipher_ctx_st* ctx, std::span<std::uint8_t> blocks);

  evp_cipher_ctx_st* enc_;
  evp_cipher_ctx_st* dec_;
};

}  // namespace inverter::dongle
