#pragma once

// What a call of corvel.FeatureEvaluation ends with, on either side: a gRPC status with its metadata,
// or a response message with the metadata that came with it. Shared by the client calls and the
// server dispatch.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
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
  std::string key;    // lower case; a key ending in "-bin" carries binary bytes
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

template <class M>
struct Response {
  M message;
  Metadata metadata;
};

// A response or the status of a failed call.
template <class M>
class [[nodiscard]] CallResult {
 public:
  CallResult(Response<M> response) : value_(std::in_place_index<0>, std::move(response)) {}
  CallResult(CallStatus status) : value_(std::in_place_index<1>, std::move(status)) {}

  bool has_value() const noexcept { return value_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // Only when has_value().
  Response<M>& response() & noexcept { return *std::get_if<0>(&value_); }
  const Response<M>& response() const& noexcept { return *std::get_if<0>(&value_); }
  Response<M>&& response() && noexcept { return std::move(*std::get_if<0>(&value_)); }
  M& message() & noexcept { return response().message; }
  const M& message() const& noexcept { return response().message; }

  // Only when !has_value().
  CallStatus& status() & noexcept { return *std::get_if<1>(&value_); }
  const CallStatus& status() const& noexcept { return *std::get_if<1>(&value_); }
  CallStatus&& status() && noexcept { return std::move(*std::get_if<1>(&value_)); }

 private:
  std::variant<Response<M>, CallStatus> value_;
};

struct StreamEnd {
  bool operator==(const StreamEnd&) const = default;
};

// One pull from a message stream: the next message, the end of the stream, or the status that ended
// it (a decoding or transport failure, or the status the peer closed with).
template <class M>
class StreamItem {
 public:
  StreamItem(StreamEnd end = {}) : value_(std::in_place_index<0>, end) {}
  StreamItem(M message) : value_(std::in_place_index<1>, std::move(message)) {}
  StreamItem(CallStatus status) : value_(std::in_place_index<2>, std::move(status)) {}

  bool is_end() const noexcept { return value_.index() == 0; }
  bool is_message() const noexcept { return value_.index() == 1; }
  bool is_status() const noexcept { return value_.index() == 2; }

  M& message() & noexcept { return *std::get_if<1>(&value_); }
  const M& message() const& noexcept { return *std::get_if<1>(&value_); }
  CallStatus& status() & noexcept { return *std::get_if<2>(&value_); }
  const CallStatus& status() const& noexcept { return *std::get_if<2>(&value_); }

 private:
  std::variant<StreamEnd, M, CallStatus> value_;
};

// The largest message, request or answer, that this system accepts: 4 MiB.
inline constexpr std::size_t max_message_bytes = 4194304;

// "Error, decoded message length too large: found {} bytes, the limit is: {} bytes".
CallStatus message_too_large_status(std::size_t length, std::size_t limit);

}  // namespace quennet::rpc
