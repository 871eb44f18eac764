#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quennet::http_server {

// Decoding of request bodies by their `Content-Encoding`: gzip, deflate (zlib-wrapped), br and zstd,
// case-insensitive, in reverse order when several are listed. "identity" and unknown codings leave
// the bytes as they are.

enum class DecodeStatus { decoded, too_large, failed };

struct DecodeResult {
  DecodeStatus status = DecodeStatus::decoded;
  std::string error;  // why the body could not be decoded
};

// Whether `content_encoding` names a coding that changes the bytes.
bool needs_decoding(std::string_view content_encoding);

// Decodes `raw` into `out`. Decoding stops as soon as the output passes `limit` bytes (too_large), so
// a small body that expands enormously costs no more than the limit.
DecodeResult decode_body(std::string_view content_encoding, std::string_view raw, std::size_t limit,
                         std::string& out);

}  // namespace quennet::http_server
