#pragma once

// The signature of a bootstrap snapshot file, shared by the edge that verifies it and by the tool
// that signs it: Ed25519 over a fixed 25-byte label followed by the SHA-256 of the payload, under a
// key whose id is derived from the public key. Verification is strict (libsodium): small-order keys
// and R values and non-reduced scalars are refused, which OpenSSL's Ed25519 does not guarantee.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quennet::bootstrap {

inline constexpr std::string_view signature_algorithm = "ed25519";
// Names the signed format; a producer signs exactly these bytes before the payload digest.
inline constexpr std::string_view signature_label = "quennet bootstrap snap v1";
static_assert(signature_label.size() == 25);

using PublicKey = std::array<std::uint8_t, 32>;
// libsodium's secret key form: the 32-byte seed followed by the public key.
using SecretKey = std::array<std::uint8_t, 64>;
using Signature = std::array<std::uint8_t, 64>;
using SignedMessage = std::array<std::uint8_t, signature_label.size() + 32>;

// "esk_" followed by the first 16 lower-case hexadecimal digits of SHA-256 of the public key.
std::string trusted_key_id(const PublicKey& public_key);

// The label followed by SHA-256 of the payload: what the signature covers.
SignedMessage signed_message(std::string_view payload);

// True when `signature` is 64 bytes and a valid strict Ed25519 signature of signed_message(payload).
bool verify_snapshot_signature(const PublicKey& public_key, std::string_view signature, std::string_view payload);

struct KeyPair {
  PublicKey public_key{};
  SecretKey secret_key{};
};
// A fresh key pair from the operating system's random source; throws std::runtime_error when
// libsodium cannot start.
KeyPair generate_key_pair();
// The key pair of a 32-byte seed.
KeyPair key_pair_from_seed(std::span<const std::uint8_t, 32> seed);

Signature sign_snapshot_payload(const SecretKey& secret_key, std::string_view payload);

}  // namespace quennet::bootstrap
