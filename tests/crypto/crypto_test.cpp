/*
 * Checks the crypto helpers against fixed expected outputs and fixes which inputs the digest
 * comparison, strict base64 decoder and Ed25519 key check accept or refuse. `from_hex` turns hex
 * literals into byte vectors for the inputs. Each test stands alone and shares no state.
 */
#include "crypto/crypto.hpp"

#include <gtest/gtest.h>

namespace quennet::crypto {
namespace {

// Reads two characters at a time as one base-16 byte. The loop needs a full pair, so an odd
// trailing character is dropped: "abc" gives the single byte 0xab.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t index = 0; index + 1 < hex.size(); index += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(index, 2)), nullptr, 16)));
  }
  return bytes;
}

TEST(Crypto, KnownAnswers) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The HMAC key is 20 bytes, each 0x0b. The result is compared through `to_hex`, so the hex text
  // must be lowercase.
  std::vector<std::uint8_t> key(20, 0x0b);
  EXPECT_EQ(to_hex(hmac_sha256(key, as_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  // RFC 5869, test case 1 (first 32 bytes of the 42-byte output).
  auto okm = hkdf_sha256(from_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                         from_hex("000102030405060708090a0b0c"), from_hex("f0f1f2f3f4f5f6f7f8f9"));
  // The expected text is 64 hex characters, so `hkdf_sha256` must return exactly 32 bytes here,
  // not the full 42.
  EXPECT_EQ(to_hex(okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
}

TEST(Crypto, Sha256HexMatchesIsExactAndCaseSensitive) {
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = digest;
  // An uppercase copy of the correct digest must still be refused, so the hex comparison is case
  // sensitive.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(sha256_hex_matches("abc", digest));
  EXPECT_FALSE(sha256_hex_matches("abd", digest));
  EXPECT_FALSE(sha256_hex_matches("abc", upper));
  // A 63-character prefix of the right digest is refused, so a partial match never passes.
  EXPECT_FALSE(sha256_hex_matches("abc", digest.substr(0, 63)));
  EXPECT_FALSE(sha256_hex_matches("abc", ""));
}

TEST(Crypto, Base64DecodingIsStrict) {
  struct Case {
    std::string_view text;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"", std::string()},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg", std::nullopt},        // padding missing
      {"Zh==", std::nullopt},      // unused bits set
      {"Zm9=", std::nullopt},      // unused bits set
      {"Zg==Zg==", std::nullopt},  // padding inside
      {"Z===", std::nullopt},      // three padding characters
      {"Zm9v ", std::nullopt},     // blank
      {"Zm-_", std::nullopt},      // URL alphabet
      {"Z=g=", std::nullopt},
      {"Zg==\n", std::nullopt},  // anything after the end
      {"Zm9v\n", std::nullopt},
      {std::string_view("Zm9v\0", 5), std::nullopt},
  };
  // Rows whose `decoded` is empty must fail to decode. Every other row must decode to exactly
  // those bytes.
  for (const auto& c : cases) {
    auto decoded = base64_decode_strict(c.text);
    if (!c.decoded) {
      EXPECT_FALSE(decoded) << c.text;
      continue;
    }
    // ASSERT stops this test before a failed decode would be dereferenced.
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.decoded) << c.text;
  }
}

TEST(Crypto, Ed25519PointValidation) {
  // The base point is valid; the identity (small order) and a non-canonical encoding are not.
  auto base_point = from_hex("5866666666666666666666666666666666666666666666666666666666666666");
  auto identity = from_hex("0100000000000000000000000000000000000000000000000000000000000000");
  auto not_on_curve = from_hex("0200000000000000000000000000000000000000000000000000000000000000");
  // The fixed-extent span reads 32 bytes from each vector, and each 64-character hex literal
  // yields exactly 32.
  EXPECT_TRUE(is_valid_ed25519_public_key(std::span<const std::uint8_t, 32>(base_point.data(), 32)));
  EXPECT_FALSE(is_valid_ed25519_public_key(std::span<const std::uint8_t, 32>(identity.data(), 32)));
  EXPECT_FALSE(is_valid_ed25519_public_key(std::span<const std::uint8_t, 32>(not_on_curve.data(), 32)));
}

}  // namespace
}  // namespace quennet::crypto
