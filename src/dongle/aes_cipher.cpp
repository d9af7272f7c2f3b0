#include "dongle/aes_cipher.h"

// The block functions are deprecated in favour of EVP since OpenSSL 3.0 but remain part of its
// API; they are what this cipher is (see the header).
#define OPENSSL_API_COMPAT 10101
#include <openssl/aes.h>
#include <openssl/crypto.h>

namespace inverter::dongle {

struct AesCipher::Schedules {
  AES_KEY enc;
  AES_KEY dec;
  ~Schedules() { OPENSSL_cleanse(this, sizeof *this); }
};

AesKey::~AesKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

AesCipher::AesCipher(std::unique_ptr<Schedules> s) : keys_(std::move(s)) {}

AesCipher::~AesCipher() = default;

Result<std::unique_ptr<AesCipher>> AesCipher::New(std::span<const std::uint8_t> key) {
  if (key.size() != 16) {
    return Errorf("crypto/aes: invalid key size {}", key.size());
  }
  // Both schedules are computed here once; every later call reuses them.
  auto s = std::make_unique<Schedules>();
  if (AES_set_encrypt_key(key.data(), 128, &s->enc) != 0 || AES_set_decrypt_key(key.data(), 128, &s->dec) != 0) {
    return Errorf("crypto/aes: key schedule failed");
  }
  return std::unique_ptr<AesCipher>(new AesCipher(std::move(s)));
}

namespace {

Error Blocks(std::span<std::uint8_t> blocks, const AES_KEY& key, int direction) {
  if (blocks.size() % AesCipher::kBlockSize != 0) {
    return Errorf("crypto/aes: input of {} bytes is not a whole number of blocks", blocks.size());
  }
  for (std::size_t at = 0; at < blocks.size(); at += AesCipher::kBlockSize) {
    AES_ecb_encrypt(blocks.data() + at, blocks.data() + at, &key, direction);
  }
  return Error();
}

}  // namespace

Error AesCipher::Encrypt(std::span<std::uint8_t> blocks) const { return Blocks(blocks, keys_->enc, AES_ENCRYPT); }
Error AesCipher::Decrypt(std::span<std::uint8_t> blocks) const { return Blocks(blocks, keys_->dec, AES_DECRYPT); }

}  // namespace inverter::dongle
