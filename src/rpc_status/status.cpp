/*
 * Gives the names that log lines print for status codes, and looks up metadata by key.
 */
#include "rpc_status/status.hpp"

#include <array>

namespace quennet::rpc {

std::string_view status_code_name(StatusCode code) noexcept {
  static constexpr std::array<std::string_view, 17> names = {
      "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const auto index = static_cast<std::int32_t>(code);
  // The code is taken as its wire number and bounds-checked, so a value outside 0 to 16, such as
  // 20 cast from the wire, gives "Unknown" rather than reading past the table.
  if (index < 0 || index >= static_cast<std::int32_t>(names.size())) return "Unknown";
  return names[static_cast<std::size_t>(index)];
}

const std::string* find_metadata(const Metadata& metadata, std::string_view key) noexcept {
  for (const auto& entry : metadata) {
    // The comparison is exact. When a key repeats, the first entry wins.
    if (entry.key == key) return &entry.value;
  }
  return nullptr;
}

}  // namespace quennet::rpc
