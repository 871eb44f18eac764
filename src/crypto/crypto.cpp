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

namespace quennet::crypto {

namespace {

// Fetching the algorithm once avoids OpenSSL's implicit fetch on every one-shot call.
const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  // One digest context per thread, reused: a one-shot digest would create and free a context on
  // every call, and request paths hash on every request.
  struct Context {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(context); }
  };
  thread_local Context reused;
  Sha256Digest digest{};
  unsigned int length = 0;
  if (reused.context == nullptr || EVP_DigestInit_ex2(reused.context, sha256_md(), nullptr) != 1 ||
      EVP_DigestUpdate(reused.context, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(reused.context, digest.data(), &length) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

Sha256Digest sha256(std::string_view text) { return sha256(as_bytes(text)); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(bytes.size() * 2, '\0');
  for (std::size_t index = 0; index < bytes.size(); ++index) {
    text[2 * index] = digits[bytes[index] >> 4];
    text[2 * index + 1] = digits[bytes[index] & 0x0f];
  }
  return text;
}

std::string sha256_hex(std::string_view text) { return to_hex(sha256(text)); }

bool sha256_hex_matches(std::string_view text, std::string_view stored_digest) {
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
  int result = EVP_KDF_derive(context, out.data(), out.size(), params);
  EVP_KDF_CTX_free(context);
  if (result != 1) throw std::runtime_error("HKDF-SHA256 failed");
  return out;
}

bool constant_time_equals(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right) {
  return left.size() == right.size() && CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

void random_bytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw std::runtime_error("the operating system's random source failed");
  }
}

std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    bool last = group + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int index = 0; index < 4; ++index) {
      char c = text[group + index];
      if (c == '=') {
        // Padding only at the end of the last group, and at most two.
        if (!last || index < 2) return std::nullopt;
        ++padding;
        values[index] = 0;
        continue;
      }
      if (padding > 0) return std::nullopt;
      values[index] = value_of(c);
      if (values[index] < 0) return std::nullopt;
    }
    std::uint32_t bits = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    if (padding == 2 && (bits & 0xffff) != 0) return std::nullopt;
    if (padding == 1 && (bits & 0xff) != 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(bits));
  }
  return out;
}

bool is_valid_ed25519_public_key(std::span<const std::uint8_t, 32> key) {
  static const bool initialised = sodium_init() >= 0;
  return initialised && crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

}  // namespace quennet::crypto
