#pragma once

// The edge's cryptography on OpenSSL and libsodium: SHA-256 and its hex text, constant-time digest
// comparison, HMAC and HKDF, random bytes and strict Base64.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quennet::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view text);

// Lower-case hexadecimal text of any bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);

// SHA-256 of the text as 64 lower-case hex digits, compared with the stored digest in constant time
// (false at once when the lengths differ). Case-sensitive: a stored digest must be lower-case.
bool sha256_hex_matches(std::string_view text, std::string_view stored_digest);

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
std::array<std::uint8_t, 32> hkdf_sha256(std::span<const std::uint8_t> input_key_material,
                                         std::span<const std::uint8_t> salt, std::span<const std::uint8_t> info);

bool constant_time_equals(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right);

// Bytes from the operating system's random source; throws std::runtime_error when it fails.
void random_bytes(std::span<std::uint8_t> out);

// Strict Base64 with the standard alphabet: padding required, unused trailing bits zero, no blanks.
std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

// True when the 32 bytes are a valid Ed25519 public key (a canonical point of the main subgroup).
bool is_valid_ed25519_public_key(std::span<const std::uint8_t, 32> key);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace quennet::crypto
