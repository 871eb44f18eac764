#include "snapshot_file/snapshot_codec.hpp"

#include <array>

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

corvel::DecodeResult<corvel::SignedEdgeSnapshot> decode_signed_edge_snapshot(std::string_view file_bytes) {
    return corvel::decode<corvel::SignedEdgeSnapshot>(file_bytes);
}

corvel::DecodeResult<corvel::EdgeSnapshot> decode_edge_snapshot(std::string_view payload) {
    return corvel::decode<corvel::EdgeSnapshot>(payload);
}

}  // namespace quennet::snapshot_file
