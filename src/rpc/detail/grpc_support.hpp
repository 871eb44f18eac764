#pragma once

// Internal to the gRPC layer: included by its .cpp files only. Conversions between grpc++ types and
// the layer's own, and the checks that keep grpc++ from aborting the process on bad metadata.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/impl/call_op_set.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/string_ref.h>

#include "rpc/call_status.hpp"

namespace quennet::rpc::detail {

// Takes the bytes without copying them.
grpc::ByteBuffer to_byte_buffer(std::string bytes);
// Shares the bytes without copying them: they stay alive until grpc++ lets go of the buffer.
grpc::ByteBuffer to_byte_buffer(std::shared_ptr<const std::string> bytes);
// The buffer's bytes as one contiguous text (a copy only when grpc++ holds them in several slices).
std::string to_bytes(const grpc::ByteBuffer& buffer);

// The bytes as one gzip member (RFC 1952).
std::string gzip_compress(std::string_view bytes);

// What inflating a gzip request message gave: the bytes, a result longer than the limit (inflating
// stopped as soon as it passed it), or zlib's account of bad input.
struct Inflated {
  enum class Outcome { ok, too_large, malformed };
  Outcome outcome = Outcome::ok;
  std::string bytes;       // ok: the whole message
  std::size_t length = 0;  // too_large: how many bytes had come out when the limit was passed
  std::string error;       // malformed
};

// Inflates the gzip member(s) held in `compressed`, holding at most `limit` + 1 bytes of output at
// any time whatever the input claims: a small message that inflates to gigabytes costs no more than
// the limit.
Inflated gunzip_limited(const grpc::ByteBuffer& compressed, std::size_t limit);

// The size that gzip data says it inflates to (the last member's ISIZE, modulo 2^32), or nullopt
// when it is too short to say. The sender may lie: a hint for what to reserve, never a bound.
std::optional<std::uint32_t> gzip_declared_size(const grpc::ByteBuffer& compressed);

// Write options for a message the layer has gzip-compressed itself: grpc-core leaves it as it is
// and marks its frame as compressed.
grpc::WriteOptions precompressed_write();

void append_metadata(Metadata& target, const std::multimap<grpc::string_ref, grpc::string_ref>& source);

// A key grpc++ accepts: non-empty, [0-9a-z_.-] only.
bool is_valid_metadata_key(std::string_view key) noexcept;
// Values of "-bin" keys may hold any byte; others only printable ASCII (space to tilde).
bool is_valid_metadata_value(std::string_view key, std::string_view value) noexcept;
// Entries that may be put on an answer: valid for grpc++, not one of the names that gRPC itself
// writes ("te", "user-agent", "content-type" and the reserved "grpc-" names).
bool is_sendable_metadata(const MetadataEntry& entry) noexcept;

// grpc++ 1.51 runs callback calls on a process-wide completion queue that it tears down, joining
// its threads, when the last channel or server using it goes away. If that last release happens on
// one of those threads (a reactor dropping the final reference to its channel), the thread joins
// itself and the queue is freed twice. One channel that is never released keeps the queue for the
// life of the process. Call before any channel or server is made. The first call also turns off
// abseil's lock-order tracking, which grpc-core's locks would otherwise all pass through, and routes
// grpc-core's own lines through the edge's logging (route_core_logs).
void hold_callback_queue();

grpc::Status to_grpc_status(const CallStatus& status);
CallStatus from_grpc_status(const grpc::Status& status);

}  // namespace quennet::rpc::detail
