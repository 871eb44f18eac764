/*
 * Defines the corvel encode and decode operations once as templates over a message type and
 * instantiates them for each listed type. Encoding runs in two passes: a measuring pass fills a
 * BodySizes with nested body lengths, then the buffer grows once and the writing pass reads those
 * lengths back in the same order. Decoding reads keys with a Reader and hands each field to
 * merge_known_field, stopping at the first failure.
 */
#include "proto/codec.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "proto/detail/field_codecs.hpp"
#include "proto/detail/message_tables.hpp"

namespace quennet::corvel {
namespace {

using proto::make_key;
using proto::varint_len;
using proto::write_varint;

using detail::body_len;
using detail::BodySizes;
using detail::FieldEntry;
using detail::merge_known_field;
using detail::merge_nested;
using detail::nested_field_len;
using detail::Table;
using detail::write_body;
using detail::write_nested_field;

// The loop of merge_length_delimited without its end check. Written out here: one template shared
// by both loops made a decode cost 3 % more instructions, GCC inlining less in this unit.
template <class M>
DecodeResult<M> decode_bytes(Reader reader) {
    M message;
    // Runs until the reader is empty, so every byte up to the end is read as fields; the first bad
    // key or field returns only the failure, and the partly filled message is dropped.
    while (!reader.empty()) {
        std::uint32_t field_number = 0;
        WireType wire_type = WireType::Varint;
        if (auto status = reader.read_key(field_number, wire_type); !status.ok()) {
            return std::move(status).take_failure();
        }
        if (auto status = merge_known_field(message, field_number, wire_type, reader, proto::recursion_limit);
            !status.ok()) {
            return std::move(status).take_failure();
        }
    }
    return message;
}

// Grows the buffer by `length` bytes and returns where they start.
std::uint8_t* extend(std::string& buffer, std::size_t length) {
    // resize fills the new bytes with zeros that the writer then overwrites; the pointer is taken
    // after resize because growing may move the data.
    const std::size_t start = buffer.size();
    buffer.resize(start + length);
    return reinterpret_cast<std::uint8_t*>(buffer.data() + start);
}

bool in_range(const FieldEntry& field, std::uint32_t first, std::uint32_t last) {
    return field.number >= first && field.number <= last;
}

// Sums only the table entries whose numbers lie in [first, last], inclusive at both ends, handing
// sizes on for the lengths the write needs; encoded_fields_len passes null because it only wants
// the total.
template <class M>
std::size_t fields_len(const M& message, std::uint32_t first, std::uint32_t last, BodySizes* sizes) {
    std::size_t length = 0;
    for (const FieldEntry& field : Table<M>::fields) {
        if (in_range(field, first, last)) length += field.encoded_len(&message, sizes);
    }
    return length;
}

}  // namespace

template <Message M>
std::size_t encoded_len(const M& message) {
    return body_len(message);
}

template <Message M>
void encode(const M& message, std::string& buffer) {
    BodySizes sizes;
    const std::size_t length = body_len(message, &sizes);
    // An empty body appends nothing; otherwise write_body reads the lengths from the same sizes
    // object in the order body_len recorded them.
    if (length == 0) return;
    write_body(message, extend(buffer, length), sizes);
}

template <Message M>
void encode_fields(const M& message, std::uint32_t first, std::uint32_t last, std::string& buffer) {
    BodySizes sizes;
    const std::size_t length = fields_len(message, first, last, &sizes);
    if (length == 0) return;
    std::uint8_t* out = extend(buffer, length);
    // Same table, same order and same range test as fields_len, so the writes consume the recorded
    // lengths in order and fill exactly the bytes just added.
    for (const FieldEntry& field : Table<M>::fields) {
        if (in_range(field, first, last)) out = field.write(&message, out, sizes);
    }
}

template <Message M>
std::size_t encoded_fields_len(const M& message, std::uint32_t first, std::uint32_t last) {
    return fields_len(message, first, last, nullptr);
}

template <Message M>
RepeatedFieldEncoding<M>::RepeatedFieldEncoding(std::uint32_t field_number, std::span<const M* const> messages)
    : field_number_(field_number), messages_(messages) {
    // Every occurrence shares one key, so its length is computed once; each message adds its key,
    // length prefix and body to size_ while its body lengths go into sizes_.
    const std::size_t key_length = varint_len(make_key(field_number, WireType::LengthDelimited));
    for (const M* message : messages_) size_ += nested_field_len(key_length, *message, &sizes_);
}

template <Message M>
void RepeatedFieldEncoding<M>::append(std::string& buffer) {
    if (size_ == 0) return;
    const std::uint64_t key = make_key(field_number_, WireType::LengthDelimited);
    std::uint8_t* out = extend(buffer, size_);
    // Lets append run again on the same encoding: each call reads the recorded lengths from the
    // first.
    sizes_.rewind();
    for (const M* message : messages_) out = write_nested_field(key, *message, out, sizes_);
}

template <Message M>
void encode_as_field(std::uint32_t field_number, const M& message, std::string& buffer) {
    const std::uint64_t key = make_key(field_number, WireType::LengthDelimited);
    BodySizes sizes;
    const std::size_t body = body_len(message, &sizes);
    // Unlike encode, writes the key and length even for an empty body, so the field is present
    // with length zero; the buffer grows once for key, length prefix and body.
    std::uint8_t* out = extend(buffer, varint_len(key) + varint_len(body) + body);
    out = write_varint(out, key);
    out = write_varint(out, body);
    write_body(message, out, sizes);
}

template <Message M>
DecodeResult<M> decode(std::string_view bytes) {
    // Both overloads wrap the bytes in a Reader and share decode_bytes.
    return decode_bytes<M>(Reader(bytes));
}

template <Message M>
DecodeResult<M> decode(std::span<const std::uint8_t> bytes) {
    return decode_bytes<M>(Reader(bytes));
}

template <Message M>
DecodeStatus merge(M& message, WireType wire_type, Reader& reader, std::uint32_t depth_budget) {
    // Passes the caller's depth budget on unchanged, as merge_field does.
    return merge_nested(message, wire_type, reader, depth_budget);
}

template <Message M>
DecodeStatus merge_field(M& message, std::uint32_t field_number, WireType wire_type, Reader& reader,
                         std::uint32_t depth_budget) {
    return merge_known_field(message, field_number, wire_type, reader, depth_budget);
}

// The templates are defined only in this file, so each message type usable through codec.hpp needs
// a line below; the list holds the same types as is_message_v.
#define QUENNET_CORVEL_INSTANTIATE(M)                                                     \
    template std::size_t encoded_len<M>(const M&);                                        \
    template void encode<M>(const M&, std::string&);                                      \
    template void encode_as_field<M>(std::uint32_t, const M&, std::string&);              \
    template void encode_fields<M>(const M&, std::uint32_t, std::uint32_t, std::string&); \
    template std::size_t encoded_fields_len<M>(const M&, std::uint32_t, std::uint32_t);   \
    template class RepeatedFieldEncoding<M>;                                              \
    template DecodeResult<M> decode<M>(std::string_view);                                 \
    template DecodeResult<M> decode<M>(std::span<const std::uint8_t>);                    \
    template DecodeStatus merge<M>(M&, WireType, Reader&, std::uint32_t);                 \
    template DecodeStatus merge_field<M>(M&, std::uint32_t, WireType, Reader&, std::uint32_t);

QUENNET_CORVEL_INSTANTIATE(RuleCondition)
QUENNET_CORVEL_INSTANTIATE(RuleGroup)
QUENNET_CORVEL_INSTANTIATE(VariantAllocation)
QUENNET_CORVEL_INSTANTIATE(StageCriterionFull)
QUENNET_CORVEL_INSTANTIATE(FeatureStageFull)
QUENNET_CORVEL_INSTANTIATE(FeatureDependencyFull)
QUENNET_CORVEL_INSTANTIATE(FeatureVariant)
QUENNET_CORVEL_INSTANTIATE(FeatureFull)
QUENNET_CORVEL_INSTANTIATE(SubscribeRequest)
QUENNET_CORVEL_INSTANTIATE(Ack)
QUENNET_CORVEL_INSTANTIATE(Heartbeat)
QUENNET_CORVEL_INSTANTIATE(ChildNode)
QUENNET_CORVEL_INSTANTIATE(NodeReport)
QUENNET_CORVEL_INSTANTIATE(StreamRequest)
QUENNET_CORVEL_INSTANTIATE(RelayStatus)
QUENNET_CORVEL_INSTANTIATE(FeatureUpdate)
QUENNET_CORVEL_INSTANTIATE(GetClientInfoRequest)
QUENNET_CORVEL_INSTANTIATE(GetClientInfoResponse)
QUENNET_CORVEL_INSTANTIATE(GetFeatureByKeyRequest)
QUENNET_CORVEL_INSTANTIATE(GetFeatureByKeyResponse)
QUENNET_CORVEL_INSTANTIATE(Context)
QUENNET_CORVEL_INSTANTIATE(EvaluateRequest)
QUENNET_CORVEL_INSTANTIATE(EvaluateResponse)
QUENNET_CORVEL_INSTANTIATE(UserFlagAssignment)
QUENNET_CORVEL_INSTANTIATE(ListUserFlagAssignmentsRequest)
QUENNET_CORVEL_INSTANTIATE(ListUserFlagAssignmentsResponse)
QUENNET_CORVEL_INSTANTIATE(FeatureEvaluationEvent)
QUENNET_CORVEL_INSTANTIATE(PushEvaluationEventsRequest)
QUENNET_CORVEL_INSTANTIATE(PushEvaluationEventsResponse)
QUENNET_CORVEL_INSTANTIATE(MetricEvent)
QUENNET_CORVEL_INSTANTIATE(TrackMetricRequest)
QUENNET_CORVEL_INSTANTIATE(TrackMetricResponse)
QUENNET_CORVEL_INSTANTIATE(VerifiedCredential)
QUENNET_CORVEL_INSTANTIATE(ExportedClient)
QUENNET_CORVEL_INSTANTIATE(EdgeSnapshot)
QUENNET_CORVEL_INSTANTIATE(SignedEdgeSnapshot)

#undef QUENNET_CORVEL_INSTANTIATE

}  // namespace quennet::corvel
