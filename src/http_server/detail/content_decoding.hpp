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

// The most codings a body may be wrapped in. Each layer costs a full decode, so a long list is
// refused before any of it is undone.
inline constexpr std::size_t max_content_codings = 4;

// Whether `content_encoding` lists more codings than a body may have (identity and unknown ones
// count too); the error text for the answer when it does.
bool has_too_many_codings(std::string_view content_encoding);
std::string too_many_codings_error();

// Whether `content_encoding` names a coding that changes the bytes.
bool needs_decoding(std::string_view content_encoding);

// Decodes `raw` into `out`. Decoding stops as soon as the output of any layer passes `limit` bytes
// (too_large), so a small body that expands enormously costs no more than the limit per layer.
DecodeResult decode_body(std::string_view content_encoding, std::string_view raw, std::size_t limit, std::string& out);

}  // namespace quennet::http_server
