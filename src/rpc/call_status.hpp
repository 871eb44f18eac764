#pragma once

// What a call of corvel.FeatureEvaluation ends with, on either side: a gRPC status with its metadata
// (rpc_status/status.hpp), or a response message with the metadata that came with it. Shared by the
// client calls and the server dispatch.

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include "rpc_status/status.hpp"

namespace quennet::rpc {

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
// For a compressed message whose inflating was stopped once it passed the limit, so that its whole
// length is not known: "Error, decoded message length too large: found more than {limit} bytes,
// the limit is: {limit} bytes".
CallStatus inflated_message_too_large_status(std::size_t limit);

}  // namespace quennet::rpc
