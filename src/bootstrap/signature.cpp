/*
 * Signs and verifies bootstrap snapshots with libsodium Ed25519. Signing and verifying both build
 * their input through signed_message, so the two sides always cover the same 57 bytes: the 25-byte
 * label, then the 32-byte SHA-256 of the payload. Each function that calls a libsodium primitive
 * runs ensure_sodium first; key ids and the signed message use only the project's SHA-256.
 */
#include "bootstrap/signature.hpp"

#include <algorithm>
#include <stdexcept>

#include <sodium.h>

#include "crypto/crypto.hpp"

namespace quennet::bootstrap {

namespace {

void ensure_sodium() {
  // A function-local static runs sodium_init once, even across threads; if that one attempt fails,
  // every later call throws.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

}  // namespace

std::string trusted_key_id(const PublicKey& public_key) {
  // The digest is 32 bytes, or 64 hex digits; keeping 16 digits keeps its first 8 bytes.
  return "esk_" + crypto::to_hex(crypto::sha256(std::span<const std::uint8_t>(public_key))).substr(0, 16);
}

SignedMessage signed_message(std::string_view payload) {
  SignedMessage message{};
  std::copy(signature_label.begin(), signature_label.end(), message.begin());
  const crypto::Sha256Digest digest = crypto::sha256(crypto::as_bytes(payload));
  // The digest goes straight after the label, at offset 25, filling the array exactly.
  std::copy(digest.begin(), digest.end(), message.begin() + signature_label.size());
  return message;
}

bool verify_snapshot_signature(const PublicKey& public_key, std::string_view signature, std::string_view payload) {
  // A wrong-length signature is refused before libsodium is initialised or any signature byte is
  // read.
  if (signature.size() != crypto_sign_BYTES) return false;
  ensure_sodium();
  const SignedMessage message = signed_message(payload);
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()), message.data(),
                                     message.size(), public_key.data()) == 0;
}

KeyPair generate_key_pair() {
  ensure_sodium();
  KeyPair pair;
  crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data());
  return pair;
}

KeyPair key_pair_from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  KeyPair pair;
  crypto_sign_seed_keypair(pair.public_key.data(), pair.secret_key.data(), seed.data());
  return pair;
}

Signature sign_snapshot_payload(const SecretKey& secret_key, std::string_view payload) {
  ensure_sodium();
  const SignedMessage message = signed_message(payload);
  Signature signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_key.data());
  return signature;
}

}  // namespace quennet::bootstrap
