#include "proto/codec.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

// One field table per message drives encoding, sizing, decoding and merging. Each entry
// carries the field number, the field name used in failure texts and three functions made
// for that member's type, so a message's operations are a loop over its table.

namespace quennet::corvel {
namespace {

using proto::make_key;
using proto::varint_len;
using proto::write_varint;

using detail::BodySizes;

struct FieldEntry {
    std::uint32_t number;
    std::string_view name;
    // Records the lengths of nested bodies in `sizes` when given.
    std::size_t (*encoded_len)(const void* message, BodySizes* sizes);
    // Takes the lengths of nested bodies from `sizes`, as the measuring pass recorded them.
    std::uint8_t* (*write)(const void* message, std::uint8_t* out, BodySizes& sizes);
    DecodeStatus (*merge)(void* message, WireType wire_type, Reader& reader, std::uint32_t depth_budget);
};

template <class M>
struct Table;

template <class M>
std::size_t body_len(const M& message, BodySizes* sizes = nullptr) {
    std::size_t length = 0;
    for (const FieldEntry& field : Table<M>::fields) length += field.encoded_len(&message, sizes);
    return length;
}

template <class M>
std::uint8_t* write_body(const M& message, std::uint8_t* out, BodySizes& sizes) {
    for (const FieldEntry& field : Table<M>::fields) out = field.write(&message, out, sizes);
    return out;
}

template <class M>
DecodeStatus merge_known_field(M& message, std::uint32_t field_number, WireType wire_type, Reader& reader,
                               std::uint32_t depth_budget) {
    for (const FieldEntry& field : Table<M>::fields) {
        if (field.number == field_number) {
            return field.merge(&message, wire_type, reader, depth_budget).within(Table<M>::name, field.name);
        }
    }
    return proto::skip_field(wire_type, field_number, reader, depth_budget);
}

template <class M>
DecodeStatus merge_nested(M& message, WireType wire_type, Reader& reader, std::uint32_t depth_budget) {
    return proto::merge_length_delimited(
        wire_type, reader, depth_budget,
        [&message](std::uint32_t field_number, WireType field_wire_type, Reader& inner, std::uint32_t inner_budget) {
            return merge_known_field(message, field_number, field_wire_type, inner, inner_budget);
        });
}

template <class M>
std::size_t nested_field_len(std::size_t key_length, const M& message, BodySizes* sizes) {
    std::size_t body = 0;
    if (sizes == nullptr) {
        body = body_len(message);
    } else {
        const std::size_t slot = sizes->open();
        body = body_len(message, sizes);
        sizes->close(slot, body);
    }
    return key_length + varint_len(body) + body;
}

template <class M>
std::uint8_t* write_nested_field(std::uint64_t key, const M& message, std::uint8_t* out, BodySizes& sizes) {
    out = write_varint(out, key);
    out = write_varint(out, sizes.next());
    return write_body(message, out, sizes);
}

inline std::uint8_t* write_text_field(std::uint64_t key, const std::string& text, std::uint8_t* out) {
    out = write_varint(out, key);
    out = write_varint(out, text.size());
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

template <auto Member>
struct MemberOf;
template <class C, class T, T C::*Pointer>
struct MemberOf<Pointer> {
    using Class = C;
    using Type = T;
};

template <class T>
struct OptionalOf {
    static constexpr bool value = false;
};
template <class T>
struct OptionalOf<std::optional<T>> {
    static constexpr bool value = true;
    using Type = T;
};

template <class T>
struct ListOf {
    static constexpr bool value = false;
};
template <class T>
struct ListOf<std::vector<T>> {
    static constexpr bool value = true;
    using Type = T;
};

template <class T>
constexpr WireType wire_type_of() {
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
        return WireType::Varint;
    } else if constexpr (std::is_same_v<T, double>) {
        return WireType::SixtyFourBit;
    } else {
        return WireType::LengthDelimited;
    }
}

template <class T>
inline constexpr bool always_false = false;

// The three functions of one field, chosen by the member's type.
template <std::uint32_t Number, auto Member>
struct FieldCodec {
    using Class = typename MemberOf<Member>::Class;
    using Type = typename MemberOf<Member>::Type;
    static constexpr std::uint64_t key = make_key(Number, wire_type_of<Type>());
    static constexpr std::size_t key_length = varint_len(key);

    static const Type& get(const void* message) { return static_cast<const Class*>(message)->*Member; }
    static Type& get(void* message) { return static_cast<Class*>(message)->*Member; }

    static std::size_t encoded_len(const void* message, BodySizes* sizes) {
        const Type& value = get(message);
        if constexpr (std::is_same_v<Type, std::string>) {
            return value.empty() ? 0 : key_length + varint_len(value.size()) + value.size();
        } else if constexpr (std::is_same_v<Type, bool>) {
            return value ? key_length + 1 : 0;
        } else if constexpr (std::is_same_v<Type, std::int32_t> || std::is_same_v<Type, std::int64_t>) {
            // int32 is sign-extended to 64 bits: a negative value takes ten bytes.
            return value == 0 ? 0
                              : key_length + varint_len(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
        } else if constexpr (std::is_same_v<Type, double>) {
            // -0.0 compares equal to 0.0 and counts as the default; NaN does not.
            return value != 0.0 ? key_length + 8 : 0;
        } else if constexpr (std::is_same_v<Type, std::vector<std::string>>) {
            std::size_t length = 0;
            for (const std::string& text : value) length += key_length + varint_len(text.size()) + text.size();
            return length;
        } else if constexpr (OptionalOf<Type>::value) {
            return value ? nested_field_len(key_length, *value, sizes) : 0;
        } else if constexpr (ListOf<Type>::value) {
            std::size_t length = 0;
            for (const auto& element : value) length += nested_field_len(key_length, element, sizes);
            return length;
        } else {
            static_assert(always_false<Type>, "no codec for this member type");
        }
    }

    static std::uint8_t* write(const void* message, std::uint8_t* out, BodySizes& sizes) {
        const Type& value = get(message);
        if constexpr (std::is_same_v<Type, std::string>) {
            return value.empty() ? out : write_text_field(key, value, out);
        } else if constexpr (std::is_same_v<Type, bool>) {
            if (!value) return out;
            out = write_varint(out, key);
            *out++ = 1;
            return out;
        } else if constexpr (std::is_same_v<Type, std::int32_t> || std::is_same_v<Type, std::int64_t>) {
            if (value == 0) return out;
            out = write_varint(out, key);
            return write_varint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
        } else if constexpr (std::is_same_v<Type, double>) {
            if (!(value != 0.0)) return out;
            out = write_varint(out, key);
            const auto bits = std::bit_cast<std::uint64_t>(value);
            for (unsigned index = 0; index < 8; ++index) *out++ = static_cast<std::uint8_t>(bits >> (8 * index));
            return out;
        } else if constexpr (std::is_same_v<Type, std::vector<std::string>>) {
            for (const std::string& text : value) out = write_text_field(key, text, out);
            return out;
        } else if constexpr (OptionalOf<Type>::value) {
            return value ? write_nested_field(key, *value, out, sizes) : out;
        } else if constexpr (ListOf<Type>::value) {
            for (const auto& element : value) out = write_nested_field(key, element, out, sizes);
            return out;
        } else {
            static_assert(always_false<Type>, "no codec for this member type");
        }
    }

    static DecodeStatus merge(void* message, WireType wire_type, Reader& reader, std::uint32_t depth_budget) {
        Type& value = get(message);
        if constexpr (std::is_same_v<Type, std::string>) {
            return proto::read_string(wire_type, reader, value);
        } else if constexpr (std::is_same_v<Type, bool>) {
            return proto::read_bool(wire_type, reader, value);
        } else if constexpr (std::is_same_v<Type, std::int32_t>) {
            return proto::read_int32(wire_type, reader, value);
        } else if constexpr (std::is_same_v<Type, std::int64_t>) {
            return proto::read_int64(wire_type, reader, value);
        } else if constexpr (std::is_same_v<Type, double>) {
            return proto::read_double(wire_type, reader, value);
        } else if constexpr (std::is_same_v<Type, std::vector<std::string>>) {
            if (wire_type != WireType::LengthDelimited) {
                return proto::check_wire_type(WireType::LengthDelimited, wire_type);
            }
            return proto::read_string(wire_type, reader, value.emplace_back());
        } else if constexpr (OptionalOf<Type>::value) {
            // A later occurrence merges into the message already read.
            if (!value) value.emplace();
            return merge_nested(*value, wire_type, reader, depth_budget);
        } else if constexpr (ListOf<Type>::value) {
            if (wire_type != WireType::LengthDelimited) {
                return proto::check_wire_type(WireType::LengthDelimited, wire_type);
            }
            return merge_nested(value.emplace_back(), wire_type, reader, depth_budget);
        } else {
            static_assert(always_false<Type>, "no codec for this member type");
        }
    }
};

// One arm of a oneof held as a std::variant: the arm at `Index` travels as field `Number`.
template <std::uint32_t Number, auto Member, std::size_t Index>
struct OneofArmCodec {
    using Class = typename MemberOf<Member>::Class;
    using Variant = typename MemberOf<Member>::Type;
    using Arm = std::variant_alternative_t<Index, Variant>;
    static constexpr std::uint64_t key = make_key(Number, WireType::LengthDelimited);
    static constexpr std::size_t key_length = varint_len(key);

    static std::size_t encoded_len(const void* message, BodySizes* sizes) {
        const Arm* arm = std::get_if<Index>(&(static_cast<const Class*>(message)->*Member));
        return arm ? nested_field_len(key_length, *arm, sizes) : 0;
    }

    static std::uint8_t* write(const void* message, std::uint8_t* out, BodySizes& sizes) {
        const Arm* arm = std::get_if<Index>(&(static_cast<const Class*>(message)->*Member));
        return arm ? write_nested_field(key, *arm, out, sizes) : out;
    }

    static DecodeStatus merge(void* message, WireType wire_type, Reader& reader, std::uint32_t depth_budget) {
        Variant& payload = static_cast<Class*>(message)->*Member;
        // The arm already set takes the occurrence in; another arm replaces it with a new message.
        Arm* arm = std::get_if<Index>(&payload);
        if (arm == nullptr) {
            if (wire_type != WireType::LengthDelimited) {
                return proto::check_wire_type(WireType::LengthDelimited, wire_type);
            }
            Arm fresh;
            if (auto status = merge_nested(fresh, wire_type, reader, depth_budget); !status.ok()) return status;
            payload.template emplace<Index>(std::move(fresh));
            return {};
        }
        return merge_nested(*arm, wire_type, reader, depth_budget);
    }
};

template <std::uint32_t Number, auto Member>
constexpr FieldEntry field(std::string_view name) {
    using Codec = FieldCodec<Number, Member>;
    return FieldEntry{Number, name, &Codec::encoded_len, &Codec::write, &Codec::merge};
}

// A bytes field: written like a string, read without the UTF-8 check.
template <std::uint32_t Number, auto Member>
constexpr FieldEntry bytes_field(std::string_view name) {
    using Codec = FieldCodec<Number, Member>;
    static_assert(std::is_same_v<typename Codec::Type, std::string>);
    constexpr auto merge = [](void* message, WireType wire_type, Reader& reader, std::uint32_t) {
        return proto::read_bytes(wire_type, reader, Codec::get(message));
    };
    return FieldEntry{Number, name, &Codec::encoded_len, &Codec::write, +merge};
}

template <std::uint32_t Number, auto Member, std::size_t Index>
constexpr FieldEntry oneof_arm(std::string_view oneof_name) {
    using Codec = OneofArmCodec<Number, Member, Index>;
    return FieldEntry{Number, oneof_name, &Codec::encoded_len, &Codec::write, &Codec::merge};
}

// Tables, in ascending field number; nested messages before the messages that hold them.

template <>
struct Table<RuleCondition> {
    static constexpr std::string_view name = "RuleCondition";
    static constexpr std::array fields{
        field<1, &RuleCondition::id>("id"),
        field<2, &RuleCondition::context_key>("context_key"),
        field<3, &RuleCondition::operator_>("operator"),
        field<4, &RuleCondition::value>("value"),
        field<5, &RuleCondition::order_index>("order_index"),
    };
};

template <>
struct Table<RuleGroup> {
    static constexpr std::string_view name = "RuleGroup";
    static constexpr std::array fields{
        field<1, &RuleGroup::id>("id"),
        field<2, &RuleGroup::logic_operator>("logic_operator"),
        field<3, &RuleGroup::conditions>("conditions"),
    };
};

template <>
struct Table<VariantAllocation> {
    static constexpr std::string_view name = "VariantAllocation";
    static constexpr std::array fields{
        field<1, &VariantAllocation::variant_control>("variant_control"),
        field<2, &VariantAllocation::weight>("weight"),
    };
};

template <>
struct Table<StageCriterionFull> {
    static constexpr std::string_view name = "StageCriterionFull";
    static constexpr std::array fields{
        field<1, &StageCriterionFull::id>("id"),
        field<2, &StageCriterionFull::stage_id>("stage_id"),
        field<3, &StageCriterionFull::priority>("priority"),
        field<4, &StageCriterionFull::rule_groups>("rule_groups"),
        field<5, &StageCriterionFull::variant_allocations>("variant_allocations"),
        field<6, &StageCriterionFull::variant_selection_mode>("variant_selection_mode"),
        field<7, &StageCriterionFull::selected_variant_control>("selected_variant_control"),
    };
};

template <>
struct Table<FeatureStageFull> {
    static constexpr std::string_view name = "FeatureStageFull";
    static constexpr std::array fields{
        field<1, &FeatureStageFull::id>("id"),
        field<2, &FeatureStageFull::environment_id>("environment_id"),
        field<3, &FeatureStageFull::order_index>("order_index"),
        field<4, &FeatureStageFull::position>("position"),
        field<5, &FeatureStageFull::enabled>("enabled"),
        field<7, &FeatureStageFull::criterias>("criterias"),
    };
};

template <>
struct Table<FeatureDependencyFull> {
    static constexpr std::string_view name = "FeatureDependencyFull";
    static constexpr std::array fields{
        field<1, &FeatureDependencyFull::feature_id>("feature_id"),
        field<2, &FeatureDependencyFull::depends_on_id>("depends_on_id"),
    };
};

template <>
struct Table<FeatureVariant> {
    static constexpr std::string_view name = "FeatureVariant";
    static constexpr std::array fields{
        field<1, &FeatureVariant::control>("control"),
        field<2, &FeatureVariant::value>("value"),
    };
};

template <>
struct Table<FeatureFull> {
    static constexpr std::string_view name = "FeatureFull";
    static constexpr std::array fields{
        field<1, &FeatureFull::id>("id"),
        field<2, &FeatureFull::key>("key"),
        field<3, &FeatureFull::description>("description"),
        field<4, &FeatureFull::feature_type>("feature_type"),
        field<5, &FeatureFull::team_id>("team_id"),
        field<6, &FeatureFull::created_at>("created_at"),
        field<7, &FeatureFull::kill_switch_enabled>("kill_switch_enabled"),
        field<8, &FeatureFull::kill_switch_activated_at>("kill_switch_activated_at"),
        field<9, &FeatureFull::rollback_scheduled_at>("rollback_scheduled_at"),
        field<10, &FeatureFull::stages>("stages"),
        field<11, &FeatureFull::dependencies>("dependencies"),
        field<12, &FeatureFull::active>("active"),
        field<13, &FeatureFull::variants>("variants"),
    };
};

template <>
struct Table<SubscribeRequest> {
    static constexpr std::string_view name = "SubscribeRequest";
    static constexpr std::array fields{
        field<1, &SubscribeRequest::client_id>("client_id"),
        field<2, &SubscribeRequest::client_secret>("client_secret"),
        field<3, &SubscribeRequest::feature_keys>("feature_keys"),
        field<4, &SubscribeRequest::environment_id>("environment_id"),
        field<5, &SubscribeRequest::node_id>("node_id"),
        field<6, &SubscribeRequest::role>("role"),
    };
};

template <>
struct Table<Ack> {
    static constexpr std::string_view name = "Ack";
    static constexpr std::array fields{
        field<1, &Ack::message_id>("message_id"),
    };
};

template <>
struct Table<Heartbeat> {
    static constexpr std::string_view name = "Heartbeat";
    static constexpr std::array fields{
        field<1, &Heartbeat::ts_unix_ms>("ts_unix_ms"),       field<2, &Heartbeat::config_age_ms>("config_age_ms"),
        field<3, &Heartbeat::config_source>("config_source"), field<4, &Heartbeat::edge_version>("edge_version"),
        field<5, &Heartbeat::pure_relay>("pure_relay"),
    };
};

template <>
struct Table<ChildNode> {
    static constexpr std::string_view name = "ChildNode";
    static constexpr std::array fields{
        field<1, &ChildNode::client_id>("client_id"),
        field<2, &ChildNode::node_id>("node_id"),
        field<3, &ChildNode::peer_addr>("peer_addr"),
        field<4, &ChildNode::last_seen_unix_ms>("last_seen_unix_ms"),
        field<5, &ChildNode::config_age_ms>("config_age_ms"),
        field<6, &ChildNode::pure_relay>("pure_relay"),
        field<7, &ChildNode::edge_version>("edge_version"),
        field<8, &ChildNode::config_source>("config_source"),
    };
};

template <>
struct Table<NodeReport> {
    static constexpr std::string_view name = "NodeReport";
    static constexpr std::array fields{
        field<1, &NodeReport::children>("children"),
    };
};

template <>
struct Table<StreamRequest> {
    static constexpr std::string_view name = "StreamRequest";
    static constexpr std::array fields{
        oneof_arm<1, &StreamRequest::payload, 1>("payload"),
        oneof_arm<2, &StreamRequest::payload, 2>("payload"),
        oneof_arm<3, &StreamRequest::payload, 3>("payload"),
        oneof_arm<4, &StreamRequest::payload, 4>("payload"),
    };
};

template <>
struct Table<RelayStatus> {
    static constexpr std::string_view name = "RelayStatus";
    static constexpr std::array fields{
        field<1, &RelayStatus::registered>("registered"),
        field<2, &RelayStatus::reason>("reason"),
    };
};

template <>
struct Table<FeatureUpdate> {
    static constexpr std::string_view name = "FeatureUpdate";
    static constexpr std::array fields{
        field<1, &FeatureUpdate::message_id>("message_id"),
        field<2, &FeatureUpdate::action>("action"),
        field<3, &FeatureUpdate::feature>("feature"),
        field<4, &FeatureUpdate::feature_key>("feature_key"),
        field<5, &FeatureUpdate::error>("error"),
        field<6, &FeatureUpdate::relay_status>("relay_status"),
        field<7, &FeatureUpdate::server_time_unix_ms>("server_time_unix_ms"),
        field<8, &FeatureUpdate::config_age_ms>("config_age_ms"),
        field<9, &FeatureUpdate::config_source>("config_source"),
    };
};

template <>
struct Table<GetClientInfoRequest> {
    static constexpr std::string_view name = "GetClientInfoRequest";
    static constexpr std::array fields{
        field<1, &GetClientInfoRequest::client_id>("client_id"),
        field<2, &GetClientInfoRequest::client_secret>("client_secret"),
    };
};

template <>
struct Table<GetClientInfoResponse> {
    static constexpr std::string_view name = "GetClientInfoResponse";
    static constexpr std::array fields{
        field<1, &GetClientInfoResponse::id>("id"),
        field<2, &GetClientInfoResponse::team_id>("team_id"),
        field<3, &GetClientInfoResponse::name>("name"),
        field<4, &GetClientInfoResponse::description>("description"),
        field<5, &GetClientInfoResponse::enabled>("enabled"),
        field<6, &GetClientInfoResponse::client_type>("client_type"),
        field<7, &GetClientInfoResponse::web_origins>("web_origins"),
        field<8, &GetClientInfoResponse::environment_id>("environment_id"),
        field<9, &GetClientInfoResponse::verified_age_ms>("verified_age_ms"),
        field<10, &GetClientInfoResponse::stale>("stale"),
    };
};

template <>
struct Table<GetFeatureByKeyRequest> {
    static constexpr std::string_view name = "GetFeatureByKeyRequest";
    static constexpr std::array fields{
        field<1, &GetFeatureByKeyRequest::feature_key>("feature_key"),
        field<2, &GetFeatureByKeyRequest::client_id>("client_id"),
        field<3, &GetFeatureByKeyRequest::client_secret>("client_secret"),
    };
};

template <>
struct Table<GetFeatureByKeyResponse> {
    static constexpr std::string_view name = "GetFeatureByKeyResponse";
    static constexpr std::array fields{
        field<1, &GetFeatureByKeyResponse::feature>("feature"),
    };
};

template <>
struct Table<Context> {
    static constexpr std::string_view name = "Context";
    static constexpr std::array fields{
        field<1, &Context::key>("key"),
        field<2, &Context::value>("value"),
    };
};

template <>
struct Table<EvaluateRequest> {
    static constexpr std::string_view name = "EvaluateRequest";
    static constexpr std::array fields{
        field<1, &EvaluateRequest::feature_key>("feature_key"),
        field<2, &EvaluateRequest::environment_id>("environment_id"),
        field<3, &EvaluateRequest::context>("context"),
        field<4, &EvaluateRequest::feature_id>("feature_id"),
        field<5, &EvaluateRequest::client_id>("client_id"),
        field<6, &EvaluateRequest::client_secret>("client_secret"),
    };
};

template <>
struct Table<EvaluateResponse> {
    static constexpr std::string_view name = "EvaluateResponse";
    static constexpr std::array fields{
        field<1, &EvaluateResponse::enabled>("enabled"),
    };
};

template <>
struct Table<UserFlagAssignment> {
    static constexpr std::string_view name = "UserFlagAssignment";
    static constexpr std::array fields{
        field<1, &UserFlagAssignment::user_id>("user_id"),
        field<2, &UserFlagAssignment::feature_id>("feature_id"),
        field<3, &UserFlagAssignment::environment_id>("environment_id"),
        field<4, &UserFlagAssignment::assigned>("assigned"),
        field<5, &UserFlagAssignment::client_id>("client_id"),
        field<6, &UserFlagAssignment::client_secret>("client_secret"),
        field<7, &UserFlagAssignment::variant>("variant"),
    };
};

template <>
struct Table<ListUserFlagAssignmentsRequest> {
    static constexpr std::string_view name = "ListUserFlagAssignmentsRequest";
    static constexpr std::array fields{
        field<1, &ListUserFlagAssignmentsRequest::client_id>("client_id"),
        field<2, &ListUserFlagAssignmentsRequest::client_secret>("client_secret"),
        field<3, &ListUserFlagAssignmentsRequest::environment_id>("environment_id"),
        field<4, &ListUserFlagAssignmentsRequest::feature_id>("feature_id"),
    };
};

template <>
struct Table<ListUserFlagAssignmentsResponse> {
    static constexpr std::string_view name = "ListUserFlagAssignmentsResponse";
    static constexpr std::array fields{
        field<1, &ListUserFlagAssignmentsResponse::assignments>("assignments"),
    };
};

template <>
struct Table<FeatureEvaluationEvent> {
    static constexpr std::string_view name = "FeatureEvaluationEvent";
    static constexpr std::array fields{
        field<1, &FeatureEvaluationEvent::feature_key>("feature_key"),
        field<2, &FeatureEvaluationEvent::environment_id>("environment_id"),
        field<3, &FeatureEvaluationEvent::client_id>("client_id"),
        field<4, &FeatureEvaluationEvent::client_secret>("client_secret"),
        field<5, &FeatureEvaluationEvent::evaluation_result>("evaluation_result"),
        field<6, &FeatureEvaluationEvent::evaluation_context>("evaluation_context"),
        field<7, &FeatureEvaluationEvent::user_context>("user_context"),
        field<8, &FeatureEvaluationEvent::evaluated_at_unix_ms>("evaluated_at_unix_ms"),
        field<9, &FeatureEvaluationEvent::prior_assignment>("prior_assignment"),
        field<10, &FeatureEvaluationEvent::variant>("variant"),
        field<11, &FeatureEvaluationEvent::variant_value>("variant_value"),
        field<12, &FeatureEvaluationEvent::source>("source"),
    };
};

template <>
struct Table<PushEvaluationEventsRequest> {
    static constexpr std::string_view name = "PushEvaluationEventsRequest";
    static constexpr std::array fields{
        field<1, &PushEvaluationEventsRequest::events>("events"),
    };
};

template <>
struct Table<PushEvaluationEventsResponse> {
    static constexpr std::string_view name = "PushEvaluationEventsResponse";
    static constexpr std::array fields{
        field<1, &PushEvaluationEventsResponse::message_id>("message_id"),
        field<2, &PushEvaluationEventsResponse::processed_count>("processed_count"),
    };
};

template <>
struct Table<MetricEvent> {
    static constexpr std::string_view name = "MetricEvent";
    static constexpr std::array fields{
        field<1, &MetricEvent::metric_key>("metric_key"),
        field<2, &MetricEvent::feature_key>("feature_key"),
        field<3, &MetricEvent::environment_id>("environment_id"),
        field<4, &MetricEvent::user_context>("user_context"),
        field<5, &MetricEvent::variant>("variant"),
        field<6, &MetricEvent::value>("value"),
        field<7, &MetricEvent::metadata>("metadata"),
        field<8, &MetricEvent::timestamp_unix_ms>("timestamp_unix_ms"),
    };
};

template <>
struct Table<TrackMetricRequest> {
    static constexpr std::string_view name = "TrackMetricRequest";
    static constexpr std::array fields{
        field<1, &TrackMetricRequest::events>("events"),
        field<2, &TrackMetricRequest::client_id>("client_id"),
        field<3, &TrackMetricRequest::client_secret>("client_secret"),
    };
};

template <>
struct Table<TrackMetricResponse> {
    static constexpr std::string_view name = "TrackMetricResponse";
    static constexpr std::array fields{
        field<1, &TrackMetricResponse::processed_count>("processed_count"),
    };
};

template <>
struct Table<VerifiedCredential> {
    static constexpr std::string_view name = "VerifiedCredential";
    static constexpr std::array fields{
        field<1, &VerifiedCredential::client_id>("client_id"),
        bytes_field<2, &VerifiedCredential::secret_digest>("secret_digest"),
        field<3, &VerifiedCredential::client_info>("client_info"),
        field<4, &VerifiedCredential::verified_at_unix_ms>("verified_at_unix_ms"),
    };
};

template <>
struct Table<ExportedClient> {
    static constexpr std::string_view name = "ExportedClient";
    static constexpr std::array fields{
        field<1, &ExportedClient::client_info>("client_info"),
        field<2, &ExportedClient::api_key_hash>("api_key_hash"),
    };
};

template <>
struct Table<EdgeSnapshot> {
    static constexpr std::string_view name = "EdgeSnapshot";
    static constexpr std::array fields{
        field<1, &EdgeSnapshot::team_id>("team_id"),
        field<2, &EdgeSnapshot::generated_at_unix_ms>("generated_at_unix_ms"),
        field<3, &EdgeSnapshot::source>("source"),
        field<4, &EdgeSnapshot::backend_version>("backend_version"),
        field<5, &EdgeSnapshot::features>("features"),
        field<6, &EdgeSnapshot::relay_status>("relay_status"),
        field<7, &EdgeSnapshot::credentials>("credentials"),
        field<8, &EdgeSnapshot::client_id>("client_id"),
        field<9, &EdgeSnapshot::backend_synced_at_unix_ms>("backend_synced_at_unix_ms"),
        field<10, &EdgeSnapshot::clients>("clients"),
        field<11, &EdgeSnapshot::node_id>("node_id"),
    };
};

template <>
struct Table<SignedEdgeSnapshot> {
    static constexpr std::string_view name = "SignedEdgeSnapshot";
    static constexpr std::array fields{
        bytes_field<1, &SignedEdgeSnapshot::payload>("payload"),
        field<2, &SignedEdgeSnapshot::alg>("alg"),
        field<3, &SignedEdgeSnapshot::key_id>("key_id"),
        bytes_field<4, &SignedEdgeSnapshot::signature>("signature"),
    };
};

template <class M>
DecodeResult<M> decode_bytes(Reader reader) {
    M message;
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

}  // namespace

template <Message M>
std::size_t encoded_len(const M& message) {
    return body_len(message);
}

template <Message M>
void encode(const M& message, std::string& buffer) {
    BodySizes sizes;
    const std::size_t length = body_len(message, &sizes);
    if (length == 0) return;
    const std::size_t start = buffer.size();
    buffer.resize(start + length);
    write_body(message, reinterpret_cast<std::uint8_t*>(buffer.data() + start), sizes);
}

template <Message M>
void encode_fields(const M& message, std::uint32_t first, std::uint32_t last, std::string& buffer) {
    BodySizes sizes;
    std::size_t length = 0;
    for (const FieldEntry& field : Table<M>::fields) {
        if (field.number >= first && field.number <= last) length += field.encoded_len(&message, &sizes);
    }
    if (length == 0) return;
    const std::size_t start = buffer.size();
    buffer.resize(start + length);
    auto* out = reinterpret_cast<std::uint8_t*>(buffer.data() + start);
    for (const FieldEntry& field : Table<M>::fields) {
        if (field.number >= first && field.number <= last) out = field.write(&message, out, sizes);
    }
}

template <Message M>
std::size_t encoded_fields_len(const M& message, std::uint32_t first, std::uint32_t last) {
    std::size_t length = 0;
    for (const FieldEntry& field : Table<M>::fields) {
        if (field.number >= first && field.number <= last) length += field.encoded_len(&message, nullptr);
    }
    return length;
}

template <Message M>
RepeatedFieldEncoding<M>::RepeatedFieldEncoding(std::uint32_t field_number, std::span<const M* const> messages)
    : field_number_(field_number), messages_(messages) {
    const std::size_t key_length = varint_len(make_key(field_number, WireType::LengthDelimited));
    for (const M* message : messages_) size_ += nested_field_len(key_length, *message, &sizes_);
}

template <Message M>
void RepeatedFieldEncoding<M>::append(std::string& buffer) {
    if (size_ == 0) return;
    const std::uint64_t key = make_key(field_number_, WireType::LengthDelimited);
    const std::size_t start = buffer.size();
    buffer.resize(start + size_);
    auto* out = reinterpret_cast<std::uint8_t*>(buffer.data() + start);
    sizes_.rewind();
    for (const M* message : messages_) out = write_nested_field(key, *message, out, sizes_);
}

template <Message M>
void encode_as_field(std::uint32_t field_number, const M& message, std::string& buffer) {
    const std::uint64_t key = make_key(field_number, WireType::LengthDelimited);
    BodySizes sizes;
    const std::size_t body = body_len(message, &sizes);
    const std::size_t start = buffer.size();
    buffer.resize(start + varint_len(key) + varint_len(body) + body);
    std::uint8_t* out = reinterpret_cast<std::uint8_t*>(buffer.data() + start);
    out = write_varint(out, key);
    out = write_varint(out, body);
    write_body(message, out, sizes);
}

template <Message M>
DecodeResult<M> decode(std::string_view bytes) {
    return decode_bytes<M>(Reader(bytes));
}

template <Message M>
DecodeResult<M> decode(std::span<const std::uint8_t> bytes) {
    return decode_bytes<M>(Reader(bytes));
}

template <Message M>
DecodeStatus merge(M& message, WireType wire_type, Reader& reader, std::uint32_t depth_budget) {
    return merge_nested(message, wire_type, reader, depth_budget);
}

template <Message M>
DecodeStatus merge_field(M& message, std::uint32_t field_number, WireType wire_type, Reader& reader,
                         std::uint32_t depth_budget) {
    return merge_known_field(message, field_number, wire_type, reader, depth_budget);
}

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

DecodeStatus decode_feature_full_slice(FeatureFull& message, std::uint32_t field_number, WireType wire_type,
                                       Reader& reader, std::uint32_t depth_budget) {
    return merge_known_field(message, field_number, wire_type, reader, depth_budget);
}

DecodeStatus merge_get_client_info_response(WireType wire_type, GetClientInfoResponse& message, Reader& reader,
                                            std::uint32_t depth_budget) {
    return merge_nested(message, wire_type, reader, depth_budget);
}

void encode_client_info(std::uint32_t field_number, const GetClientInfoResponse& message, std::string& buffer) {
    encode_as_field(field_number, message, buffer);
}

std::size_t get_client_info_response_encoded_len(const GetClientInfoResponse& message) { return body_len(message); }
std::size_t feature_full_encoded_len(const FeatureFull& message) { return body_len(message); }
std::size_t feature_stage_full_encoded_len(const FeatureStageFull& message) { return body_len(message); }
std::size_t stage_criterion_full_encoded_len(const StageCriterionFull& message) { return body_len(message); }
std::size_t child_node_encoded_len(const ChildNode& message) { return body_len(message); }

}  // namespace quennet::corvel
