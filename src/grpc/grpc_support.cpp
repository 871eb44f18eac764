/*
 * Bridges the layer's own types and grpc++: strings to and from ByteBuffers, header multimaps into
 * Metadata, a filter for metadata grpc++ can carry, and status conversion both ways.
 */
#include "grpc/grpc_support.hpp"

#include <utility>

#include <grpcpp/support/slice.h>

namespace quennet::rpc::detail {

grpc::ByteBuffer to_byte_buffer(std::string bytes) {
  if (bytes.empty()) {
    grpc::Slice empty;
    return grpc::ByteBuffer(&empty, 1);
  }
  // The string moves to the heap and the slice borrows its bytes, so nothing is copied; the
  // deleter frees it once grpc releases the slice.
  auto* owned = new std::string(std::move(bytes));
  grpc::Slice slice(
      owned->data(), owned->size(), [](void* text) { delete static_cast<std::string*>(text); }, owned);
  return grpc::ByteBuffer(&slice, 1);
}

std::string to_bytes(const grpc::ByteBuffer& buffer) {
  grpc::Slice single;
  // One slice is copied directly; otherwise the slices are dumped and joined, and a failed Dump
  // gives an empty string.
  if (buffer.TrySingleSlice(&single).ok()) {
    return std::string(reinterpret_cast<const char*>(single.begin()), single.size());
  }
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!buffer.Dump(&slices).ok()) return bytes;
  bytes.reserve(buffer.Length());
  for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return bytes;
}

void append_metadata(Metadata& target, const std::multimap<grpc::string_ref, grpc::string_ref>& source) {
  for (const auto& [key, value] : source) {
    target.push_back({std::string(key.data(), key.size()), std::string(value.data(), value.size())});
  }
}

bool is_valid_metadata_key(std::string_view key) noexcept {
  if (key.empty()) return false;
  for (char c : key) {
    // Only lowercase letters, digits, '-', '_' and '.' pass, so "X-Id" is refused for its
    // capitals.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool is_valid_metadata_value(std::string_view key, std::string_view value) noexcept {
  // Keys ending in "-bin" take any bytes; others only printable ASCII, and bytes of 0x80 and above
  // fail too when char is signed.
  if (key.size() >= 4 && key.substr(key.size() - 4) == "-bin") return true;
  for (char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool is_sendable_metadata(const MetadataEntry& entry) noexcept {
  const std::string_view key = entry.key;
  if (!is_valid_metadata_key(key) || !is_valid_metadata_value(key, entry.value)) return false;
  if (key == "te" || key == "user-agent" || key == "content-type") return false;
  // grpc-core owns every "grpc-" header (status, message, encodings, timeout).
  return key.substr(0, 5) != "grpc-";
}

grpc::Status to_grpc_status(const CallStatus& status) {
  // Codes are cast as numbers, so StatusCode must share grpc's numbering.
  return grpc::Status(static_cast<grpc::StatusCode>(status.code), status.message, status.details);
}

CallStatus from_grpc_status(const grpc::Status& status) {
  CallStatus result;
  result.code = static_cast<StatusCode>(status.error_code());
  result.message = status.error_message();
  result.details = status.error_details();
  return result;
}

}  // namespace quennet::rpc::detail
