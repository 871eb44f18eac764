#pragma once
// Encoding, encoded sizes and decoding of the corvel messages. Every message type offers
// the same operations; they are defined for the message types of messages.hpp only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "proto/messages.hpp"
#include "proto/wire.hpp"

namespace quennet::corvel {

using proto::DecodeFailure;
using proto::DecodeStatus;
using proto::Reader;
using proto::WireType;

template <class T>
inline constexpr bool is_message_v =
    std::is_same_v<T, RuleCondition> || std::is_same_v<T, RuleGroup> || std::is_same_v<T, VariantAllocation> ||
    std::is_same_v<T, StageCriterionFull> || std::is_same_v<T, FeatureStageFull> ||
    std::is_same_v<T, FeatureDependencyFull> || std::is_same_v<T, FeatureVariant> || std::is_same_v<T, FeatureFull> ||
    std::is_same_v<T, SubscribeRequest> || std::is_same_v<T, Ack> || std::is_same_v<T, Heartbeat> ||
    std::is_same_v<T, ChildNode> || std::is_same_v<T, NodeReport> || std::is_same_v<T, StreamRequest> ||
    std::is_same_v<T, RelayStatus> || std::is_same_v<T, FeatureUpdate> || std::is_same_v<T, GetClientInfoRequest> ||
    std::is_same_v<T, GetClientInfoResponse> || std::is_same_v<T, GetFeatureByKeyRequest> ||
    std::is_same_v<T, GetFeatureByKeyResponse> || std::is_same_v<T, Context> || std::is_same_v<T, EvaluateRequest> ||
    std::is_same_v<T, EvaluateResponse> || std::is_same_v<T, UserFlagAssignment> ||
    std::is_same_v<T, ListUserFlagAssignmentsRequest> || std::is_same_v<T, ListUserFlagAssignmentsResponse> ||
    std::is_same_v<T, FeatureEvaluationEvent> || std::is_same_v<T, PushEvaluationEventsRequest> ||
    std::is_same_v<T, PushEvaluationEventsResponse> || std::is_same_v<T, MetricEvent> ||
    std::is_same_v<T, TrackMetricRequest> || std::is_same_v<T, TrackMetricResponse> ||
    std::is_same_v<T, VerifiedCredential> || std::is_same_v<T, ExportedClient> || std::is_same_v<T, EdgeSnapshot> ||
    std::is_same_v<T, SignedEdgeSnapshot>;

template <class T>
concept Message = is_message_v<T>;

// A decoded message, or the failure alone: a failed decode leaves no partial message.
template <class M>
class [[nodiscard]] DecodeResult {
 public:
    DecodeResult(M message) : value_(std::in_place_index<0>, std::move(message)) {}
    DecodeResult(DecodeFailure failure) : value_(std::in_place_index<1>, std::move(failure)) {}

    bool has_value() const noexcept { return value_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // Only when has_value().
    M& value() & noexcept { return *std::get_if<0>(&value_); }
    const M& value() const& noexcept { return *std::get_if<0>(&value_); }
    M&& value() && noexcept { return std::move(*std::get_if<0>(&value_)); }
    M& operator*() & noexcept { return value(); }
    const M& operator*() const& noexcept { return value(); }
    M* operator->() noexcept { return std::get_if<0>(&value_); }
    const M* operator->() const noexcept { return std::get_if<0>(&value_); }

    // Only when !has_value().
    const DecodeFailure& error() const noexcept { return *std::get_if<1>(&value_); }

 private:
    std::variant<M, DecodeFailure> value_;
};

// Exactly the number of bytes that `encode` appends: the body, without an outer key or length.
template <Message M>
std::size_t encoded_len(const M& message);

// Appends the body of the message (fields in ascending number, defaults left out).
// Sizes the buffer once; never fails.
template <Message M>
void encode(const M& message, std::string& buffer);

// Appends the key (field number, length-delimited), the body length and the body.
template <Message M>
void encode_as_field(std::uint32_t field_number, const M& message, std::string& buffer);

// Appends the fields of the message numbered `first` to `last`, in ascending number, defaults left
// out. A body written in such parts, with more occurrences of a repeated field between them, reads
// as the one message that holds them all.
template <Message M>
void encode_fields(const M& message, std::uint32_t first, std::uint32_t last, std::string& buffer);
// Exactly the number of bytes that `encode_fields` appends.
template <Message M>
std::size_t encoded_fields_len(const M& message, std::uint32_t first, std::uint32_t last);

namespace detail {
// The body lengths of the nested messages of one encode. The measuring pass records them in the
// order the writing pass meets them (each message before the messages it holds), so that every
// body is measured once however deep it sits. The first lengths live inline, so that small
// messages encode without an allocation.
class BodySizes {
 public:
    // A place for the length of a body about to be measured.
    std::size_t open() {
        if (count_ >= inline_count) spilled_.push_back(0);
        return count_++;
    }
    void close(std::size_t slot, std::size_t length) noexcept { at(slot) = length; }
    // The recorded lengths, in the order they were opened, from the first again after rewind().
    std::size_t next() noexcept { return at(read_++); }
    void rewind() noexcept { read_ = 0; }

 private:
    static constexpr std::size_t inline_count = 32;
    std::size_t& at(std::size_t slot) noexcept {
        return slot < inline_count ? inline_[slot] : spilled_[slot - inline_count];
    }

    std::array<std::size_t, inline_count> inline_{};
    std::vector<std::size_t> spilled_;
    std::size_t count_ = 0;
    std::size_t read_ = 0;
};
}  // namespace detail

// Messages held elsewhere (not in a message of their own), measured once as occurrences of one
// repeated field, and written after the caller has used their size: to size a buffer or to write
// the length of the message that encloses them. The messages must outlive it unchanged.
template <Message M>
class RepeatedFieldEncoding {
 public:
    RepeatedFieldEncoding(std::uint32_t field_number, std::span<const M* const> messages);

    // The bytes that append() adds: key, length and body of each message.
    std::size_t size() const noexcept { return size_; }
    void append(std::string& buffer);

 private:
    std::uint32_t field_number_;
    std::span<const M* const> messages_;
    detail::BodySizes sizes_;
    std::size_t size_ = 0;
};

// Reads one whole message; the bytes end where the message ends.
template <Message M>
DecodeResult<M> decode(std::string_view bytes);
template <Message M>
DecodeResult<M> decode(std::span<const std::uint8_t> bytes);

// Reads one length-delimited occurrence of the message as a field of an enclosing message,
// whose key (with `wire_type`) has just been read, and merges it into `message`.
// `depth_budget` is the budget of the enclosing message.
template <Message M>
DecodeStatus merge(M& message, WireType wire_type, Reader& reader, std::uint32_t depth_budget);

// Reads the value of one field whose key has just been read into `message`: a known field
// number must come with its own wire type; an unknown one is skipped. A failure names
// this message and the field.
template <Message M>
DecodeStatus merge_field(M& message, std::uint32_t field_number, WireType wire_type, Reader& reader,
                         std::uint32_t depth_budget);

}  // namespace quennet::corvel
