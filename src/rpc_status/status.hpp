#pragma once

// The status a remote call of corvel.FeatureEvaluation ends with, on either side: a gRPC status
// code, its message and details, and the metadata that came with it. Plain values, apart from the
// gRPC layer, so that the shared state can keep a status without knowing how calls are made.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quennet::rpc {

// The gRPC status codes by their wire numbers.
enum class StatusCode : std::int32_t {
  ok = 0,
  cancelled = 1,
  unknown = 2,
  invalid_argument = 3,
  deadline_exceeded = 4,
  not_found = 5,
  already_exists = 6,
  permission_denied = 7,
  resource_exhausted = 8,
  failed_precondition = 9,
  aborted = 10,
  out_of_range = 11,
  unimplemented = 12,
  internal = 13,
  unavailable = 14,
  data_loss = 15,
  unauthenticated = 16,
};

// "Ok", "Cancelled", "Unknown", "InvalidArgument", ... "Unauthenticated": the names that log lines
// print. A number outside the table gives "Unknown".
std::string_view status_code_name(StatusCode code) noexcept;

struct MetadataEntry {
  std::string key;  // lower case; a key ending in "-bin" carries binary bytes
  std::string value;

  bool operator==(const MetadataEntry&) const = default;
};

// In the order received; a key may repeat.
using Metadata = std::vector<MetadataEntry>;

// The first value of `key`, or nullptr.
const std::string* find_metadata(const Metadata& metadata, std::string_view key) noexcept;

struct CallStatus {
  StatusCode code = StatusCode::unknown;
  std::string message;
  std::string details;  // binary status details ("grpc-status-details-bin"); empty when none
  Metadata metadata;    // response headers and trailers of the failed call

  bool operator==(const CallStatus&) const = default;
};

}  // namespace quennet::rpc
