// The snapshot file format: exact bytes of documents and envelopes, and the inputs that
// readers must refuse or accept.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../proto/hex.hpp"
#include "proto/wire.hpp"
#include "snapshot_file/snapshot_codec.hpp"

namespace {

using namespace quennet::snapshot_file;
using quennet::corvel::EdgeSnapshot;
using quennet::corvel::SignedEdgeSnapshot;
using quennet::corvel::testing::hex;
using quennet::corvel::testing::to_hex;

// When decoding fails, this records a test failure showing the input bytes and the error text. It
// then returns an empty document, so later checks fail instead of touching a missing value.
EdgeSnapshot decoded_document(std::string_view bytes) {
  auto result = decode_edge_snapshot(bytes);
  EXPECT_TRUE(result.has_value()) << to_hex(bytes) << ": " << (result ? "" : result.error().text());
  return result ? std::move(result).value() : EdgeSnapshot{};
}

// A document with every field and nested message set, including bytes that are not UTF-8.
EdgeSnapshot full_document() {
  EdgeSnapshot document;
  document.team_id = "team-1";
  document.generated_at_unix_ms = 1'700'000'000'123;
  document.source = "edge";
  document.backend_version = "1.2.3";
  auto& feature = document.features.emplace_back();
  feature.id = "f1";
  feature.key = "checkout";
  feature.feature_type = "Simple";
  feature.team_id = "team-1";
  feature.active = true;
  auto& stage = feature.stages.emplace_back();
  stage.environment_id = "prod";
  stage.enabled = true;
  auto& criterion = stage.criterias.emplace_back();
  // A negative priority exercises the ten-byte encoding of negative varints on a full round trip.
  criterion.priority = -3;
  criterion.variant_allocations.push_back({"on", 100});
  criterion.rule_groups.emplace_back().conditions.push_back({"", "country", "eq", "\"NL\"", 0});
  feature.dependencies.push_back({"f1", "f0"});
  feature.variants.push_back({"on", "true"});
  // A second feature with only its key set checks that a mostly default nested message survives as
  // its own list element.
  document.features.emplace_back().key = "empty";
  document.relay_status = quennet::corvel::RelayStatus{true, "registered"};
  auto& credential = document.credentials.emplace_back();
  credential.client_id = "c1";
  // The explicit length keeps the leading NUL, and the other bytes are not valid UTF-8; bytes
  // fields must carry them unchanged.
  credential.secret_digest = std::string("\x00\xff\xfe\x80", 4);
  credential.client_info.emplace();
  credential.client_info->id = "c1";
  credential.client_info->team_id = "team-1";
  // The empty origin must survive as an element, so repeated strings are written even when empty.
  credential.client_info->web_origins = {"https://a.example", ""};
  credential.verified_at_unix_ms = 1'699'999'999'000;
  // A credential left entirely at defaults still counts as one list entry after the round trip.
  document.credentials.emplace_back();
  document.client_id = "c1";
  document.backend_synced_at_unix_ms = 1'700'000'000'000;
  auto& client = document.clients.emplace_back();
  client.client_info.emplace().id = "c2";
  client.api_key_hash = "ABCDEF";
  document.node_id = "node-7";
  return document;
}

TEST(SnapshotCodec, ErrorTextsAreFixedPerKind) {
  const std::pair<SnapshotFileError, std::string_view> cases[] = {
      {SnapshotFileError::NotASnapshot, "not a valid snapshot file"},
      {SnapshotFileError::SignatureMismatch, "signature does not match"},
      {SnapshotFileError::UnexpectedAlgorithm, "unexpected signature algorithm"},
      {SnapshotFileError::OtherClient, "written for another client"},
      {SnapshotFileError::OtherTeam, "belongs to another team"},
      {SnapshotFileError::ClientNotListed,
       "does not list this edge's client (another team, or a client created after the export)"},
      {SnapshotFileError::NotNewer, "older than the state already applied"},
      {SnapshotFileError::TooOld, "older than the allowed age"},
      {SnapshotFileError::UntrustedKey, "signed with an untrusted key"},
  };
  // The position in the table is also the enumerator's numeric value, so the check pins both the
  // order of the kinds and each text.
  for (std::size_t code = 0; code < std::size(cases); ++code) {
    EXPECT_EQ(static_cast<std::size_t>(cases[code].first), code);
    EXPECT_EQ(snapshot_file_error_fmt(cases[code].first), cases[code].second);
  }
}

TEST(SnapshotCodec, WritesFieldsInTagOrderAndLeavesDefaultsOut) {
  EdgeSnapshot document;
  document.node_id = "n";
  document.backend_synced_at_unix_ms = 2;
  document.client_id = "c";
  // relay_status is optional, so an empty but present value encodes as field 6 with length zero
  // ("32 00"). When it is reset, those two bytes disappear.
  document.relay_status.emplace();  // present though empty: still written
  document.source = "edge";
  document.generated_at_unix_ms = 1;
  document.team_id = "t";
  // The fields are assigned out of order but come out in tag order. backend_version is left at its
  // default, so no field 4 is written.
  EXPECT_EQ(to_hex(encode_edge_snapshot(document)), "0a 01 74 10 01 1a 04 65 64 67 65 32 00 42 01 63 48 02 5a 01 6e");

  document.relay_status.reset();
  EXPECT_EQ(to_hex(encode_edge_snapshot(document)), "0a 01 74 10 01 1a 04 65 64 67 65 42 01 63 48 02 5a 01 6e");
  // A document with every field at its default encodes to no bytes at all.
  EXPECT_EQ(encode_edge_snapshot(EdgeSnapshot{}), "");

  // Credentials and clients: nested keys in order, the optional client_info only when present.
  EdgeSnapshot lists;
  lists.credentials.push_back({"c", std::string("\x00", 1), std::nullopt, 5});
  lists.clients.push_back({quennet::corvel::GetClientInfoResponse{}, "h"});
  // The credential writes fields 1, 2 and 4, skipping absent client_info (field 3). The client
  // writes its present but empty client_info as "0a 00", followed by the hash.
  EXPECT_EQ(to_hex(encode_edge_snapshot(lists)), "3a 08 0a 01 63 12 01 00 20 05 52 05 0a 00 12 01 68");

  // A negative int32 inside a feature takes ten bytes.
  EdgeSnapshot negative;
  negative.features.emplace_back().stages.emplace_back().order_index = -1;
  // The feature (field 5) holds a stage (feature field 10) whose order_index (field 3) of -1 is
  // sign-extended to 64 bits, giving nine 0xff bytes and a final 01.
  EXPECT_EQ(to_hex(encode_edge_snapshot(negative)), "2a 0d 52 0b 18 ff ff ff ff ff ff ff ff ff 01");
}

TEST(SnapshotCodec, LocalEnvelopeHasPayloadAlgAndSignatureOnly) {
  SignedEdgeSnapshot envelope;
  envelope.payload = hex("0a 01 74");
  envelope.alg = "hmac-sha256";
  envelope.signature = std::string(32, '\xAB');
  const std::string bytes = encode_signed_edge_snapshot(envelope);
  // The payload is field 1 and alg is field 2. An empty key_id writes no field 3, so the signature
  // tag "22" with length 32 follows at offset 18. That gives 5 + 13 + 2 header bytes plus the 32
  // signature bytes.
  EXPECT_EQ(to_hex(bytes.substr(0, 18)), "0a 03 0a 01 74 12 0b 68 6d 61 63 2d 73 68 61 32 35 36");
  EXPECT_EQ(to_hex(bytes.substr(18, 2)), "22 20");
  EXPECT_EQ(bytes.size(), 20u + 32u);

  envelope.key_id = "k1";
  envelope.alg = "ed25519";
  // A non-empty key_id appears as field 3 ("1a 02 6b 31") between alg and the signature.
  EXPECT_EQ(to_hex(encode_signed_edge_snapshot(envelope).substr(0, 18)),
            "0a 03 0a 01 74 12 07 65 64 32 35 35 31 39 1a 02 6b 31");
}

TEST(SnapshotCodec, FullDocumentRoundTripsToTheSameBytes) {
  const EdgeSnapshot document = full_document();
  const std::string bytes = encode_edge_snapshot(document);
  const EdgeSnapshot back = decoded_document(bytes);
  EXPECT_TRUE(back == document);
  // Re-encoding the decoded document must reproduce the exact bytes, so the encoding is
  // deterministic and decoding loses nothing.
  EXPECT_EQ(encode_edge_snapshot(back), bytes);

  // The key_id is empty and the signature holds arbitrary non-UTF-8 bytes. The envelope must still
  // read back equal.
  SignedEdgeSnapshot envelope{bytes, "hmac-sha256", "", std::string("\xff\x00\x80", 3)};
  auto read = decode_signed_edge_snapshot(encode_signed_edge_snapshot(envelope));
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(*read == envelope);
}

// A document whose flags are held elsewhere gives the file of the document that holds them all, with
// the signature computed over exactly the payload bytes; an empty payload is left out as a default.
TEST(SnapshotCodec, DocumentInPartsGivesTheBytesOfTheWholeDocument) {
  // The fake signature records the payload's length, so a signer handed other bytes than the
  // encoded whole document would usually show a different value.
  const auto signer = [](std::string_view payload) { return "sig:" + std::to_string(payload.size()); };
  const auto whole_file = [&](const EdgeSnapshot& whole, std::string key_id) {
    const std::string payload = encode_edge_snapshot(whole);
    return encode_signed_edge_snapshot(SignedEdgeSnapshot{payload, "alg", std::move(key_id), signer(payload)});
  };

  const EdgeSnapshot whole = full_document();
  EdgeSnapshot rest = whole;
  rest.features.resize(1);
  std::vector<const quennet::corvel::FeatureFull*> held;
  // The held pointers refer to the features after the first. The parts encoder must emit the
  // rest's own features first and splice the held ones in at field 5's place, between the fields
  // before and after it.
  for (std::size_t index = 1; index < whole.features.size(); ++index) held.push_back(&whole.features[index]);
  EXPECT_EQ(to_hex(encode_signed_edge_snapshot(EdgeSnapshotParts{rest, held}, "alg", "k", signer)),
            to_hex(whole_file(whole, "k")));

  rest.features.clear();
  // With every feature held and none in the rest, the held list alone supplies the features, in
  // order.
  held.insert(held.begin(), &whole.features[0]);
  EXPECT_EQ(to_hex(encode_signed_edge_snapshot(EdgeSnapshotParts{rest, held}, "alg", "", signer)),
            to_hex(whole_file(whole, "")));

  // Flags only, a document with nothing after the flags, and nothing at all.
  EdgeSnapshot flags_only;
  flags_only.features = {whole.features[1]};
  const quennet::corvel::FeatureFull* second = &whole.features[1];
  // A span of one pointer with an empty rest gives the file of a document holding just that
  // feature.
  EXPECT_EQ(encode_signed_edge_snapshot(EdgeSnapshotParts{EdgeSnapshot{}, {&second, 1}}, "alg", "", signer),
            whole_file(flags_only, ""));
  EdgeSnapshot head_only;
  head_only.team_id = "t";
  EXPECT_EQ(encode_signed_edge_snapshot(EdgeSnapshotParts{head_only, {}}, "alg", "", signer),
            whole_file(head_only, ""));
  // With no payload bytes, field 1 is omitted entirely. Only alg and "sig:0", the signer's output
  // for a zero-length payload, remain.
  EXPECT_EQ(to_hex(encode_signed_edge_snapshot(EdgeSnapshotParts{EdgeSnapshot{}, {}}, "alg", "", signer)),
            "12 03 61 6c 67 22 05 73 69 67 3a 30");
}

TEST(SnapshotCodec, EmptyInputsDecodeToDefaults) {
  auto envelope = decode_signed_edge_snapshot("");
  ASSERT_TRUE(envelope.has_value());
  EXPECT_TRUE(*envelope == SignedEdgeSnapshot{});
  // An empty document decodes successfully to defaults rather than being refused.
  EXPECT_TRUE(decoded_document("") == EdgeSnapshot{});
}

TEST(SnapshotCodec, RelayStatusPresenceSurvivesARoundTrip) {
  EXPECT_TRUE(decoded_document(hex("32 00")).relay_status.has_value());
  EXPECT_FALSE(decoded_document(hex("0a 01 74")).relay_status.has_value());
  // A second occurrence merges into the first.
  const auto merged = decoded_document(hex("32 02 08 01 32 03 12 01 78"));
  ASSERT_TRUE(merged.relay_status.has_value());
  EXPECT_TRUE(merged.relay_status->registered);
  EXPECT_EQ(merged.relay_status->reason, "x");
}

TEST(SnapshotCodec, LastScalarWinsAndListsKeepInputOrder) {
  // team_id appears as "a" then "b" and generated_at as 5 then 7, with feature keys "x" and "y" in
  // between. The later scalar wins, while features append in input order.
  const auto document = decoded_document(hex("0a 01 61 2a 03 12 01 78 0a 01 62 2a 03 12 01 79 10 05 10 07"));
  EXPECT_EQ(document.team_id, "b");
  ASSERT_EQ(document.features.size(), 2u);
  EXPECT_EQ(document.features[0].key, "x");
  EXPECT_EQ(document.features[1].key, "y");
  EXPECT_EQ(document.generated_at_unix_ms, 7);
  // Any non-zero varint reads as true.
  EXPECT_TRUE(decoded_document(hex("32 02 08 07")).relay_status->registered);
}

TEST(SnapshotCodec, UnknownFieldsAnywhereAreSkipped) {
  // Field 15 of each wire type: varint, 64-bit, length-delimited, a group, 32-bit.
  const std::string unknown = hex("78 96 01 79 01 02 03 04 05 06 07 08 7a 02 ff fe 7b 78 01 7c 7d 01 02 03 04");
  const std::string plain = hex("0a 01 74") + hex("3a 04 0a 02 63 31");
  // The credential's length byte is increased by the unknown block's size so it can sit inside the
  // nested message. Unknown fields are then tested at the top level and within a submessage.
  const std::string with_unknown = unknown + hex("0a 01 74") + unknown + hex("3a") +
                                   std::string(1, char(4 + unknown.size())) + unknown + hex("0a 02 63 31");
  EXPECT_TRUE(decoded_document(with_unknown) == decoded_document(plain));

  const std::string envelope = unknown + hex("12 02 68 6d") + unknown;
  auto read = decode_signed_edge_snapshot(envelope);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->alg, "hm");
}

TEST(SnapshotCodec, MalformedInputsAreRefused) {
  std::string deep;
  // Each 7b opens a group that a matching 7c closes. 101 levels is one past the limit of one
  // hundred that the case name states.
  for (int level = 0; level < 101; ++level) deep += hex("7b");  // groups of field 15
  for (int level = 0; level < 101; ++level) deep += hex("7c");
  // Field 2 (generated_at) is a varint, so a length-delimited value is refused. "2a 02" bounds a
  // feature to two bytes, yet its string claims five; the limit is the feature's end even though
  // more input follows.
  const std::pair<std::string_view, std::string> documents[] = {
      {"field 2 with wire type 2", hex("12 01 00")},
      {"truncated string", hex("0a 05 74")},
      {"team_id not UTF-8", hex("0a 01 ff")},
      {"key for field 0", hex("00 01")},
      {"wire type 7", hex("0f")},
      {"varint of eleven bytes", hex("10 ff ff ff ff ff ff ff ff ff ff 01")},
      {"feature running past its length", hex("2a 05 0a 01 61")},
      {"nested field past the message end", hex("2a 02 0a 05 61 62 63 64 65")},
      {"client info name not UTF-8", hex("3a 05 1a 03 1a 01 c0")},
      {"nesting deeper than one hundred", deep},
  };
  for (const auto& [name, bytes] : documents) {
    EXPECT_FALSE(decode_edge_snapshot(bytes).has_value()) << name;
  }
  const std::pair<std::string_view, std::string> envelopes[] = {
      {"alg not UTF-8", hex("12 01 ff")},
      {"key_id not UTF-8", hex("1a 01 c3")},
      {"payload cut short", hex("0a 20 00")},
      {"signature with wire type 0", hex("20 01")},
  };
  for (const auto& [name, bytes] : envelopes) {
    EXPECT_FALSE(decode_signed_edge_snapshot(bytes).has_value()) << name;
  }
  // Payload and signature are bytes and take any values.
  auto any_bytes = decode_signed_edge_snapshot(hex("0a 02 ff c0 22 01 80"));
  ASSERT_TRUE(any_bytes.has_value());
  EXPECT_EQ(any_bytes->payload, hex("ff c0"));
}

// The document read as an outline with its features decoded one by one (on any thread): it
// decodes exactly when the whole document decodes, into the same document.
TEST(SnapshotCodec, OutlineAndItsFeaturesReadAsTheWholeDocument) {
  // The outline returns the document without its features plus one offset per feature. Each offset
  // is decoded into a freshly appended element, and any failure makes the whole two-step read
  // fail.
  const auto in_two_steps = [](std::string_view bytes) -> std::optional<EdgeSnapshot> {
    auto outline = outline_edge_snapshot(bytes);
    if (!outline) return std::nullopt;
    EdgeSnapshot document = std::move(outline->document);
    EXPECT_TRUE(document.features.empty());
    for (const std::size_t offset : outline->feature_offsets) {
      if (!decode_outlined_feature(bytes, offset, document.features.emplace_back())) return std::nullopt;
    }
    return document;
  };
  // Groups of field 15 nested `levels` deep inside the first feature, around the depth limit.
  const auto deep_feature = [](int levels) {
    std::string groups;
    for (int level = 0; level < levels; ++level) groups += hex("7b");
    for (int level = 0; level < levels; ++level) groups += hex("7c");
    std::string feature;
    quennet::proto::append_length_delimited(feature, 5, groups);
    return feature + hex("2a 03 12 01 79");
  };
  const std::pair<std::string_view, std::string> inputs[] = {
      {"full document", encode_edge_snapshot(full_document())},
      {"empty", ""},
      {"features between other fields, repeated scalars",
       hex("0a 01 61 2a 03 12 01 78 0a 01 62 2a 03 12 01 79 10 05 10 07")},
      {"unknown fields", hex("78 96 01 2a 05 7a 02 ff fe 38 7b 78 01 7c 2a 00")},
      {"feature with wire type 0", hex("28 01")},
      {"feature length past the end", hex("2a 05 0a 01 61")},
      {"feature length not a varint", hex("2a ff ff ff ff ff ff ff ff ff ff 01")},
      {"nested field past the feature end", hex("2a 02 0a 05 61 62 63 64 65")},
      {"feature key not UTF-8", hex("2a 03 12 01 c0")},
      {"team_id not UTF-8 after a feature", hex("2a 03 12 01 78 0a 01 ff")},
      {"field 2 with wire type 2", hex("12 01 00 2a 00")},
      {"groups 63 deep in a feature", deep_feature(63)},
      {"groups 98 deep in a feature", deep_feature(98)},
      {"groups 99 deep in a feature", deep_feature(99)},
      {"groups 100 deep in a feature", deep_feature(100)},
  };
  for (const auto& [name, bytes] : inputs) {
    auto whole = decode_edge_snapshot(bytes);
    auto stepped = in_two_steps(bytes);
    // Both paths must agree on success or refusal for every input. Only when the whole decode
    // succeeds are the two documents compared.
    ASSERT_EQ(stepped.has_value(), whole.has_value()) << name;
    if (whole) {
      EXPECT_TRUE(*stepped == *whole) << name;
    }
  }
  // Offset 3 lies past the end of the two-byte input, so decoding a feature from it must fail.
  EXPECT_FALSE(decode_outlined_feature(hex("2a 00"), 3, *std::make_unique<quennet::corvel::FeatureFull>()));
}

}  // namespace
