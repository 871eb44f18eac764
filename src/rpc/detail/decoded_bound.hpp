#pragma once

// Internal to the gRPC layer: included by its .cpp files only.
//
// What decoding a request may hold beyond its own bytes, so that the request byte budget is
// charged before the decode, not after.

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "proto/messages.hpp"

namespace quennet::rpc::detail {

// What a decoded request may cost beyond its own size, told by the sizes of the elements of its
// repeated fields: `field` for each length-delimited field of the message (the elements of its
// repeated message fields), `nested_field` for each one inside those (the elements of theirs). An
// element takes a whole object however few bytes it came in: two bytes on the wire make an event
// of some 280 bytes, so a 4 MiB message of empty events would decode to 600 MB.
template <class M>
struct DecodedShape {
  static constexpr std::size_t field = 0;
  static constexpr std::size_t nested_field = 0;
};
template <>
struct DecodedShape<corvel::PushEvaluationEventsRequest> {
  static constexpr std::size_t field = sizeof(corvel::FeatureEvaluationEvent);
  static constexpr std::size_t nested_field = sizeof(corvel::Context);
};
template <>
struct DecodedShape<corvel::TrackMetricRequest> {
  static constexpr std::size_t field = sizeof(corvel::MetricEvent);
  static constexpr std::size_t nested_field = 0;
};
template <>
struct DecodedShape<corvel::EvaluateRequest> {
  static constexpr std::size_t field = sizeof(corvel::Context);
  static constexpr std::size_t nested_field = 0;
};
template <>
struct DecodedShape<corvel::StreamRequest> {
  static constexpr std::size_t field = 0;
  static constexpr std::size_t nested_field = std::max(sizeof(corvel::ChildNode), sizeof(std::string));
};

struct FieldCounts {
  std::size_t fields = 0;
  std::size_t nested_fields = 0;
};

// Counts the length-delimited fields of `bytes` read as a message and, with `nested`, those inside
// each of them; stops where the bytes stop reading as fields (a decode stops there too, after
// what was counted).
FieldCounts count_length_delimited(std::string_view bytes, bool nested);

// A bound on what decoding `bytes` as M holds at its peak: the elements of its repeated fields
// (three times over: a vector's capacity runs up to twice its size, and while it grows the old
// array is still held) and the heap copies of its texts (at most three times their bytes).
template <class M>
std::size_t decoded_bound(std::string_view bytes) {
  std::size_t bound = 3 * bytes.size();
  if constexpr (DecodedShape<M>::field != 0 || DecodedShape<M>::nested_field != 0) {
    const auto counts = count_length_delimited(bytes, DecodedShape<M>::nested_field != 0);
    bound += 3 * (counts.fields * DecodedShape<M>::field + counts.nested_fields * DecodedShape<M>::nested_field);
  }
  return bound;
}

}  // namespace quennet::rpc::detail
