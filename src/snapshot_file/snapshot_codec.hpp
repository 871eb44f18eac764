#pragma once
// The snapshot file format shared by the local snapshot and the signed bootstrap snapshot:
// the document and envelope codecs and the error kinds that readers of either file report.
// A file is exactly one encoded SignedEdgeSnapshot whose payload is an encoded EdgeSnapshot.
// Readers verify the signature over the payload bytes as they stand before decoding them.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/codec.hpp"
#include "proto/messages.hpp"

namespace quennet::snapshot_file {

// Why a snapshot file is refused. Codes are fixed; the text form carries no detail, so a
// reader that logs one logs only its text.
enum class SnapshotFileError : std::uint8_t {
  NotASnapshot = 0,         // undecodable, or lacks the data it must hold
  SignatureMismatch = 1,    // signature of the wrong length, or a check that fails
  UnexpectedAlgorithm = 2,  // alg is not the one this kind of snapshot requires
  OtherClient = 3,          // a local snapshot written for another client
  OtherTeam = 4,            // the flags of another team than the one served
  ClientNotListed = 5,      // a bootstrap snapshot that does not list this edge's client
  NotNewer = 6,             // a bootstrap snapshot older than the state already applied
  TooOld = 7,               // a bootstrap snapshot older than the allowed age
  UntrustedKey = 8,         // a bootstrap snapshot signed with a key not trusted here
};

// The fixed text of the kind, e.g. "not a valid snapshot file".
std::string_view snapshot_file_error_fmt(SnapshotFileError error) noexcept;

// The document's bytes: fields in tag order, defaults left out, except that a present
// relay_status is always written. The same document always gives the same bytes.
std::string encode_edge_snapshot(const corvel::EdgeSnapshot& document);

// The envelope's bytes: payload, alg, key_id (only when not empty), signature.
std::string encode_signed_edge_snapshot(const corvel::SignedEdgeSnapshot& envelope);

// A document whose flags stay where they are held: `features` follow the document's own features,
// and the whole encodes to the bytes of the one document that holds them all in that order.
struct EdgeSnapshotParts {
  const corvel::EdgeSnapshot& document;
  std::span<const corvel::FeatureFull* const> features;
};

// Computes the signature of the payload bytes.
using PayloadSigner = std::function<std::string(std::string_view payload)>;

// The envelope's bytes, as encode_signed_edge_snapshot writes them, for the payload encoded from
// `parts` and signed with `sign`. The payload is encoded in place in the file's bytes, never copied.
std::string encode_signed_edge_snapshot(const EdgeSnapshotParts& parts, std::string_view alg, std::string_view key_id,
                                        const PayloadSigner& sign);

// Reads the whole contents of a snapshot file. An empty input is an envelope with every
// field empty; what that means is the reader's affair.
corvel::DecodeResult<corvel::SignedEdgeSnapshot> decode_signed_edge_snapshot(std::string_view file_bytes);

// Reads an envelope's payload. Call only after the signature over `payload` was verified.
corvel::DecodeResult<corvel::EdgeSnapshot> decode_edge_snapshot(std::string_view payload);

// A payload read in two steps, so that its features can be decoded on several threads: every
// field but the features decoded, and where each feature occurrence starts (at its length), in
// order. The outline and all of its features decode exactly when decode_edge_snapshot succeeds,
// and then give its document.
struct EdgeSnapshotOutline {
  corvel::EdgeSnapshot document;  // without features
  std::vector<std::size_t> feature_offsets;
};
// None when the payload does not decode. Call only after the signature was verified.
std::optional<EdgeSnapshotOutline> outline_edge_snapshot(std::string_view payload);
// Decodes the feature occurrence of `payload` that starts at `offset`; false when it does not decode.
bool decode_outlined_feature(std::string_view payload, std::size_t offset, corvel::FeatureFull& feature);

}  // namespace quennet::snapshot_file
