#include "snapshot_file/snapshot_codec.hpp"

#include <array>
#include <limits>

#include "proto/wire.hpp"

namespace quennet::snapshot_file {

std::string_view snapshot_file_error_fmt(SnapshotFileError error) noexcept {
  static constexpr std::array<std::string_view, 9> texts{
      "not a valid snapshot file",
      "signature does not match",
      "unexpected signature algorithm",
      "written for another client",
      "belongs to another team",
      "does not list this edge's client (another team, or a client created after the export)",
      "older than the state already applied",
      "older than the allowed age",
      "signed with an untrusted key",
  };
  const auto index = static_cast<std::size_t>(error);
  return index < texts.size() ? texts[index] : texts[0];
}

std::string encode_edge_snapshot(const corvel::EdgeSnapshot& document) {
  std::string bytes;
  corvel::encode(document, bytes);
  return bytes;
}

std::string encode_signed_edge_snapshot(const corvel::SignedEdgeSnapshot& envelope) {
  std::string bytes;
  corvel::encode(envelope, bytes);
  return bytes;
}

std::string encode_signed_edge_snapshot(const EdgeSnapshotParts& parts, std::string_view alg, std::string_view key_id,
                                        const PayloadSigner& sign) {
  // The document's fields up to its features, the flags held elsewhere, then the rest: a body
  // written in parts is the concatenation of its fields.
  constexpr std::uint32_t features_field = 5;
  const corvel::EdgeSnapshot& document = parts.document;
  corvel::RepeatedFieldEncoding<corvel::FeatureFull> features(features_field, parts.features);
  const std::size_t payload_size =
      corvel::encoded_fields_len(document, 1, features_field) + features.size() +
      corvel::encoded_fields_len(document, features_field + 1, std::numeric_limits<std::uint32_t>::max());

  corvel::SignedEdgeSnapshot rest;  // every field but the payload
  rest.alg = alg;
  rest.key_id = key_id;
  std::string bytes;
  bytes.reserve(payload_size + corvel::encoded_len(rest) + 128);
  // An empty payload is the field's default and is left out, like any other.
  if (payload_size > 0) {
    proto::append_key(bytes, 1, proto::WireType::LengthDelimited);
    proto::append_varint(bytes, payload_size);
  }
  const std::size_t payload_start = bytes.size();
  corvel::encode_fields(document, 1, features_field, bytes);
  features.append(bytes);
  corvel::encode_fields(document, features_field + 1, std::numeric_limits<std::uint32_t>::max(), bytes);

  rest.signature = sign(std::string_view(bytes).substr(payload_start));
  corvel::encode(rest, bytes);
  return bytes;
}

corvel::DecodeResult<corvel::SignedEdgeSnapshot> decode_signed_edge_snapshot(std::string_view file_bytes) {
  return corvel::decode<corvel::SignedEdgeSnapshot>(file_bytes);
}

corvel::DecodeResult<corvel::EdgeSnapshot> decode_edge_snapshot(std::string_view payload) {
  return corvel::decode<corvel::EdgeSnapshot>(payload);
}

}  // namespace quennet::snapshot_file

namespace quennet::snapshot_file {

namespace {
constexpr std::uint32_t features_field = 5;
}  // namespace

std::optional<EdgeSnapshotOutline> outline_edge_snapshot(std::string_view payload) {
  // The loop of the whole document's decode, with each feature stepped over instead of read.
  EdgeSnapshotOutline outline;
  proto::Reader reader(payload);
  while (!reader.empty()) {
    std::uint32_t field_number = 0;
    proto::WireType wire_type = proto::WireType::Varint;
    if (!reader.read_key(field_number, wire_type).ok()) return std::nullopt;
    if (field_number == features_field && wire_type == proto::WireType::LengthDelimited) {
      outline.feature_offsets.push_back(payload.size() - reader.remaining());
      std::size_t length = 0;
      if (!reader.read_length(length).ok()) return std::nullopt;
      reader.advance(length);
      continue;
    }
    if (!corvel::merge_field(outline.document, field_number, wire_type, reader, proto::recursion_limit).ok()) {
      return std::nullopt;
    }
  }
  return outline;
}

bool decode_outlined_feature(std::string_view payload, std::size_t offset, corvel::FeatureFull& feature) {
  if (offset > payload.size()) return false;
  // Read as the whole document's decode reads it: up to the end of the payload, at the same depth.
  proto::Reader reader(payload.substr(offset));
  return corvel::merge(feature, proto::WireType::LengthDelimited, reader, proto::recursion_limit).ok();
}

}  // namespace quennet::snapshot_file
