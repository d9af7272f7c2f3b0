#include "dongle/aes_cipher.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <string>

namespace inverter::dongle {
namespace {

std::string OpensslReason() {
  unsigned long code = ERR_get_error();  // NOLINT(google-runtime-int): OpenSSL's type
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Makes a context for one direction; the key schedule is computed here once, and every later
// call reuses it.
EVP_CIPHER_CTX* NewContext(std::span<const std::uint8_t> key, bool encrypt, std::string& why) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) {
    why = OpensslReason();
    return nullptr;
  }
  if (EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    why = OpensslReason();
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

AesKey::~AesKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

Result<std::unique_ptr<AesCipher>> AesCipher::New(std::span<const std::uint8_t> key) {
  if (key.size() != 16) {
    return Errorf("crypto/aes: invalid key size {}", key.size());
  }
  std::string why;
  EVP_CIPHER_CTX* enc = NewContext(key, true, why);
  if (enc == nullptr) return Errorf("crypto/aes: {}", why);
  EVP_CIPHER_CTX* dec = NewContext(key, false, why);
  if (dec == nullptr) {
    EVP_CIPHER_CTX_free(enc);
    return Errorf("crypto/aes: {}", why);
  }
  return std::unique_ptr<AesCipher>(new AesCipher(enc, dec));
}

AesCipher::~AesCipher() {
  // EVP_CIPHER_CTX_free wipes the key schedule before releasing it.
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

Error AesCipher::Encrypt(std::span<std::uint8_t> blocks) { return Run(enc_, blocks); }
Error AesCipher::Decrypt(std::span<std::uint8_t> blocks) { return Run(dec_, blocks); }

Error AesCipher::Run(EVP_CIPHER_CTX* ctx, std::span<std::uint8_t> blocks) {
  if (blocks.size() % kBlockSize != 0 || blocks.size() > static_cast<std::size_t>(INT_MAX)) {
    return Errorf("crypto/aes: input of {} bytes is not a whole number of blocks", blocks.size());
  }
  if (blocks.empty()) return Error();
  // With padding off and whole blocks, the update consumes and produces every byte at once and
  // keeps nothing back, so the context is ready for the next call without a final step.
  int out_len = 0;
  if (EVP_CipherUpdate(ctx, blocks.data(), &out_len, blocks.data(), static_cast<int>(blocks.size())) != 1 ||
      static_cast<std::size_t>(out_len) != blocks.size()) {
    return Errorf("crypto/aes: {}", OpensslReason());
  }
  return Error();
}

}  // namespace inverter::dongle
