/*
 * Implements the crypto functions on OpenSSL's fetched-algorithm interfaces and on libsodium.
 * SHA-256 and HMAC share one SHA-256 algorithm object fetched on first use, and sha256 keeps one
 * digest context per thread. HKDF fetches its KDF on each call and frees it before returning.
 * Library failures are thrown as std::runtime_error, while comparisons, Base64 and key checks
 * answer through their return values.
 */
#include "crypto/crypto.hpp"

#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include "text/text.hpp"

namespace quennet::crypto {

namespace {

// Fetching the algorithm once avoids OpenSSL's implicit fetch on every one-shot call.
const EVP_MD* sha256_md() {
  // A function-local static is initialised once, even with several threads, and is never freed.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  // One digest context per thread, reused: a one-shot digest would create and free a context on
  // every call, and request paths hash on every request.
  struct Context {
    // Created the first time each thread hashes and freed when that thread ends.
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(context); }
  };
  thread_local Context reused;
  Sha256Digest digest{};
  unsigned int length = 0;
  // Init_ex2 resets the reused context on every call, dropping state from the previous hash; a
  // context that could not be allocated also ends in the throw.
  if (reused.context == nullptr || EVP_DigestInit_ex2(reused.context, sha256_md(), nullptr) != 1 ||
      EVP_DigestUpdate(reused.context, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(reused.context, digest.data(), &length) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

Sha256Digest sha256(std::string_view text) { return sha256(as_bytes(text)); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
  // Two characters per byte, high half first: 0xa5 gives "a5".
  std::string text(bytes.size() * 2, '\0');
  for (std::size_t index = 0; index < bytes.size(); ++index) {
    text[2 * index] = text::lower_hex_digits[bytes[index] >> 4];
    text[2 * index + 1] = text::lower_hex_digits[bytes[index] & 0x0f];
  }
  return text;
}

std::string sha256_hex(std::string_view text) { return to_hex(sha256(text)); }

bool sha256_hex_matches(std::string_view text, std::string_view stored_digest) {
  // The length test comes first, so both buffers hold 64 characters when CRYPTO_memcmp compares
  // them.
  if (stored_digest.size() != 64) return false;
  auto computed = sha256_hex(text);
  return CRYPTO_memcmp(computed.data(), stored_digest.data(), 64) == 0;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Sha256Digest mac{};
  unsigned int length = 0;
  if (HMAC(sha256_md(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(), &length) ==
      nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return mac;
}

std::array<std::uint8_t, 32> hkdf_sha256(std::span<const std::uint8_t> input_key_material,
                                         std::span<const std::uint8_t> salt, std::span<const std::uint8_t> info) {
  std::array<std::uint8_t, 32> out{};
  // The context keeps what it needs, so the fetched KDF is released straight after the context is
  // made.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* context = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  if (context == nullptr) throw std::runtime_error("HKDF unavailable");
  char digest_name[] = "SHA256";
  // OpenSSL takes non-const pointers in its parameter array but does not write through them.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(input_key_material.data()),
                                        input_key_material.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  // The 32-byte buffer sets the HKDF output length.
  int result = EVP_KDF_derive(context, out.data(), out.size(), params);
  EVP_KDF_CTX_free(context);
  if (result != 1) throw std::runtime_error("HKDF-SHA256 failed");
  return out;
}

bool constant_time_equals(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right) {
  // Lengths are compared first, so spans of different sizes are unequal without reading their
  // bytes; two empty spans are equal.
  return left.size() == right.size() && CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

void random_bytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw std::runtime_error("the operating system's random source failed");
  }
}

std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
  // Room for 3 bytes per 4 characters plus 3 spare: "TWE=" gets a 6-byte buffer, decodes to 2
  // bytes, and the resize trims it to those.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // libsodium refuses wrong padding and non-zero bits after the last byte; it stops at the first
  // character outside the alphabet, so the end check refuses anything left behind.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

bool is_valid_ed25519_public_key(std::span<const std::uint8_t, 32> key) {
  // libsodium is initialised once on first use; if that fails, every key is refused.
  static const bool initialised = sodium_init() >= 0;
  return initialised && crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

}  // namespace quennet::crypto
