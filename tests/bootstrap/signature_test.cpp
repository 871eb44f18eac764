// The signature of bootstrap snapshot files: key ids, the signed message and strict verification.

#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "bootstrap/signature.hpp"
#include "crypto/crypto.hpp"
#include "startup/startup_checks.hpp"

namespace quennet::bootstrap {
namespace {

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::string as_text(const Signature& signature) { return std::string(signature.begin(), signature.end()); }

TEST(SnapshotSignature, KeyIdIsTheOneStartUpAccepts) {
  const KeyPair pair = generate_key_pair();
  const std::string id = trusted_key_id(pair.public_key);
  ASSERT_EQ(id.size(), 20u);
  EXPECT_TRUE(id.starts_with("esk_"));
  auto parsed = startup::parse_trusted_keys({id + ":" + base64(pair.public_key)});
  ASSERT_FALSE(parsed.error) << *parsed.error;
  ASSERT_TRUE(parsed.keys->contains(id));
  EXPECT_EQ(parsed.keys->at(id), pair.public_key);
}

TEST(SnapshotSignature, SignedMessageIsTheLabelAndThePayloadDigest) {
  const SignedMessage message = signed_message("payload bytes");
  ASSERT_EQ(message.size(), 57u);
  EXPECT_EQ(std::string(message.begin(), message.begin() + 25), std::string(signature_label));
  const auto digest = crypto::sha256(std::string_view("payload bytes"));
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), message.begin() + 25));
}

TEST(SnapshotSignature, VerifiesOnlyTheSignedPayloadUnderTheSigningKey) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  const KeyPair pair = key_pair_from_seed(seed);
  const KeyPair other = generate_key_pair();
  const std::string payload = "\x0a\x04team\x10\x01";
  const std::string signature = as_text(sign_snapshot_payload(pair.secret_key, payload));

  EXPECT_TRUE(verify_snapshot_signature(pair.public_key, signature, payload));
  EXPECT_FALSE(verify_snapshot_signature(pair.public_key, signature, payload + "x"));
  EXPECT_FALSE(verify_snapshot_signature(other.public_key, signature, payload));
  EXPECT_FALSE(verify_snapshot_signature(pair.public_key, signature.substr(0, 63), payload));
  EXPECT_FALSE(verify_snapshot_signature(pair.public_key, signature + std::string(1, '\0'), payload));
  std::string flipped = signature;
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  EXPECT_FALSE(verify_snapshot_signature(pair.public_key, flipped, payload));
  // The signature covers the label and digest, never the payload itself.
  const SignedMessage message = signed_message(payload);
  Signature raw{};
  crypto_sign_detached(raw.data(), nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                       pair.secret_key.data());
  EXPECT_FALSE(verify_snapshot_signature(pair.public_key, as_text(raw), payload));
  crypto_sign_detached(raw.data(), nullptr, message.data(), message.size(), pair.secret_key.data());
  EXPECT_TRUE(verify_snapshot_signature(pair.public_key, as_text(raw), payload));
}

TEST(SnapshotSignature, RefusesForgeriesThatLenientVerifiersAccept) {
  // The identity point as public key and as R with s = 0 satisfies the verification equation for
  // every message; a strict verifier refuses the small-order key and R.
  PublicKey identity{};
  identity[0] = 1;
  std::string forged(64, '\0');
  forged[0] = 1;
  EXPECT_FALSE(verify_snapshot_signature(identity, forged, "any payload"));

  // s + L (the group order) is the same scalar, not reduced: refused.
  const KeyPair pair = generate_key_pair();
  Signature signature = sign_snapshot_payload(pair.secret_key, "payload");
  static constexpr std::array<std::uint8_t, 32> order = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum & 0xff);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(verify_snapshot_signature(pair.public_key, as_text(signature), "payload"));
}

}  // namespace
}  // namespace quennet::bootstrap
