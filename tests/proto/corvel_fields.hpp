/*
 * Lists every field of every corvel message as a tuple of FieldRef entries, one explicit
 * specialization of Fields per message, and builds random messages from those tuples. FieldRef
 * pairs a field number and name with a pointer to the member, so generic code can reach the member
 * on any message object. RandomMessages::make expands a message's tuple with std::apply and calls
 * fill_field once per entry, in listed order. fill_field picks a fill overload by the member's
 * type and calls make again, one level deeper, for nested messages. StreamRequest has no listed
 * fields and is filled by choosing one of its oneof arms instead. A single mt19937_64 is the only
 * state, and every draw advances it.
 */
#pragma once
// A second, independent listing of every corvel message's fields (number, name, member),
// used by the tests to build random messages and to copy them into the reference classes
// generated from corvel.proto. A mapping error in the codec's own tables shows up as a
// difference against this listing.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <optional>
#include <type_traits>
#include <vector>

#include "proto/messages.hpp"

namespace quennet::corvel::testing {

// A member pointer of type T M::* lets generic code read or assign this one field on any M.
template <class M, class T>
struct FieldRef {
    std::uint32_t number;
    std::string_view name;
    T M::*member;
    bool bytes = false;  // a bytes field: any byte values, not only UTF-8
};

template <class M, class T>
constexpr FieldRef<M, T> ref(std::uint32_t number, std::string_view name, T M::*member) {
    return {number, name, member};
}

template <class M>
constexpr FieldRef<M, std::string> bytes_ref(std::uint32_t number, std::string_view name, std::string M::*member) {
    return {number, name, member, true};
}

template <class M>
struct Fields;

// #M turns the type token into the name string. The tuple holds FieldRefs of different T, one per
// member.
#define QUENNET_FIELDS(M, ...)                                     \
    template <>                                                    \
    struct Fields<M> {                                             \
        static constexpr std::string_view name = #M;               \
        static constexpr auto list = std::make_tuple(__VA_ARGS__); \
    };

// Numbers are listed in ascending order. A number missing from a listing, such as 6 in
// FeatureStageFull, is never set by the generator. The member for "operator" is operator_.
QUENNET_FIELDS(RuleCondition, ref(1, "id", &RuleCondition::id), ref(2, "context_key", &RuleCondition::context_key),
               ref(3, "operator", &RuleCondition::operator_), ref(4, "value", &RuleCondition::value),
               ref(5, "order_index", &RuleCondition::order_index))
QUENNET_FIELDS(RuleGroup, ref(1, "id", &RuleGroup::id), ref(2, "logic_operator", &RuleGroup::logic_operator),
               ref(3, "conditions", &RuleGroup::conditions))
QUENNET_FIELDS(VariantAllocation, ref(1, "variant_control", &VariantAllocation::variant_control),
               ref(2, "weight", &VariantAllocation::weight))
QUENNET_FIELDS(StageCriterionFull, ref(1, "id", &StageCriterionFull::id),
               ref(2, "stage_id", &StageCriterionFull::stage_id), ref(3, "priority", &StageCriterionFull::priority),
               ref(4, "rule_groups", &StageCriterionFull::rule_groups),
               ref(5, "variant_allocations", &StageCriterionFull::variant_allocations),
               ref(6, "variant_selection_mode", &StageCriterionFull::variant_selection_mode),
               ref(7, "selected_variant_control", &StageCriterionFull::selected_variant_control))
QUENNET_FIELDS(FeatureStageFull, ref(1, "id", &FeatureStageFull::id),
               ref(2, "environment_id", &FeatureStageFull::environment_id),
               ref(3, "order_index", &FeatureStageFull::order_index), ref(4, "position", &FeatureStageFull::position),
               ref(5, "enabled", &FeatureStageFull::enabled), ref(7, "criterias", &FeatureStageFull::criterias))
QUENNET_FIELDS(FeatureDependencyFull, ref(1, "feature_id", &FeatureDependencyFull::feature_id),
               ref(2, "depends_on_id", &FeatureDependencyFull::depends_on_id))
QUENNET_FIELDS(FeatureVariant, ref(1, "control", &FeatureVariant::control), ref(2, "value", &FeatureVariant::value))
QUENNET_FIELDS(FeatureFull, ref(1, "id", &FeatureFull::id), ref(2, "key", &FeatureFull::key),
               ref(3, "description", &FeatureFull::description), ref(4, "feature_type", &FeatureFull::feature_type),
               ref(5, "team_id", &FeatureFull::team_id), ref(6, "created_at", &FeatureFull::created_at),
               ref(7, "kill_switch_enabled", &FeatureFull::kill_switch_enabled),
               ref(8, "kill_switch_activated_at", &FeatureFull::kill_switch_activated_at),
               ref(9, "rollback_scheduled_at", &FeatureFull::rollback_scheduled_at),
               ref(10, "stages", &FeatureFull::stages), ref(11, "dependencies", &FeatureFull::dependencies),
               ref(12, "active", &FeatureFull::active), ref(13, "variants", &FeatureFull::variants))
QUENNET_FIELDS(SubscribeRequest, ref(1, "client_id", &SubscribeRequest::client_id),
               ref(2, "client_secret", &SubscribeRequest::client_secret),
               ref(3, "feature_keys", &SubscribeRequest::feature_keys),
               ref(4, "environment_id", &SubscribeRequest::environment_id),
               ref(5, "node_id", &SubscribeRequest::node_id), ref(6, "role", &SubscribeRequest::role))
QUENNET_FIELDS(Ack, ref(1, "message_id", &Ack::message_id))
QUENNET_FIELDS(Heartbeat, ref(1, "ts_unix_ms", &Heartbeat::ts_unix_ms),
               ref(2, "config_age_ms", &Heartbeat::config_age_ms), ref(3, "config_source", &Heartbeat::config_source),
               ref(4, "edge_version", &Heartbeat::edge_version), ref(5, "pure_relay", &Heartbeat::pure_relay))
QUENNET_FIELDS(ChildNode, ref(1, "client_id", &ChildNode::client_id), ref(2, "node_id", &ChildNode::node_id),
               ref(3, "peer_addr", &ChildNode::peer_addr), ref(4, "last_seen_unix_ms", &ChildNode::last_seen_unix_ms),
               ref(5, "config_age_ms", &ChildNode::config_age_ms), ref(6, "pure_relay", &ChildNode::pure_relay),
               ref(7, "edge_version", &ChildNode::edge_version), ref(8, "config_source", &ChildNode::config_source))
QUENNET_FIELDS(NodeReport, ref(1, "children", &NodeReport::children))
QUENNET_FIELDS(RelayStatus, ref(1, "registered", &RelayStatus::registered), ref(2, "reason", &RelayStatus::reason))
QUENNET_FIELDS(FeatureUpdate, ref(1, "message_id", &FeatureUpdate::message_id),
               ref(2, "action", &FeatureUpdate::action), ref(3, "feature", &FeatureUpdate::feature),
               ref(4, "feature_key", &FeatureUpdate::feature_key), ref(5, "error", &FeatureUpdate::error),
               ref(6, "relay_status", &FeatureUpdate::relay_status),
               ref(7, "server_time_unix_ms", &FeatureUpdate::server_time_unix_ms),
               ref(8, "config_age_ms", &FeatureUpdate::config_age_ms),
               ref(9, "config_source", &FeatureUpdate::config_source))
QUENNET_FIELDS(GetClientInfoRequest, ref(1, "client_id", &GetClientInfoRequest::client_id),
               ref(2, "client_secret", &GetClientInfoRequest::client_secret))
QUENNET_FIELDS(GetClientInfoResponse, ref(1, "id", &GetClientInfoResponse::id),
               ref(2, "team_id", &GetClientInfoResponse::team_id), ref(3, "name", &GetClientInfoResponse::name),
               ref(4, "description", &GetClientInfoResponse::description),
               ref(5, "enabled", &GetClientInfoResponse::enabled),
               ref(6, "client_type", &GetClientInfoResponse::client_type),
               ref(7, "web_origins", &GetClientInfoResponse::web_origins),
               ref(8, "environment_id", &GetClientInfoResponse::environment_id),
               ref(9, "verified_age_ms", &GetClientInfoResponse::verified_age_ms),
               ref(10, "stale", &GetClientInfoResponse::stale))
QUENNET_FIELDS(GetFeatureByKeyRequest, ref(1, "feature_key", &GetFeatureByKeyRequest::feature_key),
               ref(2, "client_id", &GetFeatureByKeyRequest::client_id),
               ref(3, "client_secret", &GetFeatureByKeyRequest::client_secret))
QUENNET_FIELDS(GetFeatureByKeyResponse, ref(1, "feature", &GetFeatureByKeyResponse::feature))
QUENNET_FIELDS(Context, ref(1, "key", &Context::key), ref(2, "value", &Context::value))
QUENNET_FIELDS(EvaluateRequest, ref(1, "feature_key", &EvaluateRequest::feature_key),
               ref(2, "environment_id", &EvaluateRequest::environment_id), ref(3, "context", &EvaluateRequest::context),
               ref(4, "feature_id", &EvaluateRequest::feature_id), ref(5, "client_id", &EvaluateRequest::client_id),
               ref(6, "client_secret", &EvaluateRequest::client_secret))
QUENNET_FIELDS(EvaluateResponse, ref(1, "enabled", &EvaluateResponse::enabled))
QUENNET_FIELDS(UserFlagAssignment, ref(1, "user_id", &UserFlagAssignment::user_id),
               ref(2, "feature_id", &UserFlagAssignment::feature_id),
               ref(3, "environment_id", &UserFlagAssignment::environment_id),
               ref(4, "assigned", &UserFlagAssignment::assigned), ref(5, "client_id", &UserFlagAssignment::client_id),
               ref(6, "client_secret", &UserFlagAssignment::client_secret),
               ref(7, "variant", &UserFlagAssignment::variant))
QUENNET_FIELDS(ListUserFlagAssignmentsRequest, ref(1, "client_id", &ListUserFlagAssignmentsRequest::client_id),
               ref(2, "client_secret", &ListUserFlagAssignmentsRequest::client_secret),
               ref(3, "environment_id", &ListUserFlagAssignmentsRequest::environment_id),
               ref(4, "feature_id", &ListUserFlagAssignmentsRequest::feature_id))
QUENNET_FIELDS(ListUserFlagAssignmentsResponse, ref(1, "assignments", &ListUserFlagAssignmentsResponse::assignments))
QUENNET_FIELDS(FeatureEvaluationEvent, ref(1, "feature_key", &FeatureEvaluationEvent::feature_key),
               ref(2, "environment_id", &FeatureEvaluationEvent::environment_id),
               ref(3, "client_id", &FeatureEvaluationEvent::client_id),
               ref(4, "client_secret", &FeatureEvaluationEvent::client_secret),
               ref(5, "evaluation_result", &FeatureEvaluationEvent::evaluation_result),
               ref(6, "evaluation_context", &FeatureEvaluationEvent::evaluation_context),
               ref(7, "user_context", &FeatureEvaluationEvent::user_context),
               ref(8, "evaluated_at_unix_ms", &FeatureEvaluationEvent::evaluated_at_unix_ms),
               ref(9, "prior_assignment", &FeatureEvaluationEvent::prior_assignment),
               ref(10, "variant", &FeatureEvaluationEvent::variant),
               ref(11, "variant_value", &FeatureEvaluationEvent::variant_value),
               ref(12, "source", &FeatureEvaluationEvent::source))
QUENNET_FIELDS(PushEvaluationEventsRequest, ref(1, "events", &PushEvaluationEventsRequest::events))
QUENNET_FIELDS(PushEvaluationEventsResponse, ref(1, "message_id", &PushEvaluationEventsResponse::message_id),
               ref(2, "processed_count", &PushEvaluationEventsResponse::processed_count))
QUENNET_FIELDS(MetricEvent, ref(1, "metric_key", &MetricEvent::metric_key),
               ref(2, "feature_key", &MetricEvent::feature_key), ref(3, "environment_id", &MetricEvent::environment_id),
               ref(4, "user_context", &MetricEvent::user_context), ref(5, "variant", &MetricEvent::variant),
               ref(6, "value", &MetricEvent::value), ref(7, "metadata", &MetricEvent::metadata),
               ref(8, "timestamp_unix_ms", &MetricEvent::timestamp_unix_ms))
QUENNET_FIELDS(TrackMetricRequest, ref(1, "events", &TrackMetricRequest::events),
               ref(2, "client_id", &TrackMetricRequest::client_id),
               ref(3, "client_secret", &TrackMetricRequest::client_secret))
QUENNET_FIELDS(TrackMetricResponse, ref(1, "processed_count", &TrackMetricResponse::processed_count))

QUENNET_FIELDS(VerifiedCredential, ref(1, "client_id", &VerifiedCredential::client_id),
               bytes_ref(2, "secret_digest", &VerifiedCredential::secret_digest),
               ref(3, "client_info", &VerifiedCredential::client_info),
               ref(4, "verified_at_unix_ms", &VerifiedCredential::verified_at_unix_ms))
QUENNET_FIELDS(ExportedClient, ref(1, "client_info", &ExportedClient::client_info),
               ref(2, "api_key_hash", &ExportedClient::api_key_hash))
QUENNET_FIELDS(EdgeSnapshot, ref(1, "team_id", &EdgeSnapshot::team_id),
               ref(2, "generated_at_unix_ms", &EdgeSnapshot::generated_at_unix_ms),
               ref(3, "source", &EdgeSnapshot::source), ref(4, "backend_version", &EdgeSnapshot::backend_version),
               ref(5, "features", &EdgeSnapshot::features), ref(6, "relay_status", &EdgeSnapshot::relay_status),
               ref(7, "credentials", &EdgeSnapshot::credentials), ref(8, "client_id", &EdgeSnapshot::client_id),
               ref(9, "backend_synced_at_unix_ms", &EdgeSnapshot::backend_synced_at_unix_ms),
               ref(10, "clients", &EdgeSnapshot::clients), ref(11, "node_id", &EdgeSnapshot::node_id))
QUENNET_FIELDS(SignedEdgeSnapshot, bytes_ref(1, "payload", &SignedEdgeSnapshot::payload),
               ref(2, "alg", &SignedEdgeSnapshot::alg), ref(3, "key_id", &SignedEdgeSnapshot::key_id),
               bytes_ref(4, "signature", &SignedEdgeSnapshot::signature))

#undef QUENNET_FIELDS

// StreamRequest has no plain fields: its oneof arms are handled where it matters.
template <>
struct Fields<StreamRequest> {
    static constexpr std::string_view name = "StreamRequest";
    // The empty tuple makes any fold over the list a no-op. make gives StreamRequest its own
    // branch.
    static constexpr auto list = std::make_tuple();
};

// Random messages: valid UTF-8 texts with multi-byte characters, edge integers, doubles
// without -0.0 and NaN (whose handling is tested on its own), lists including empty
// elements. Nesting shrinks with depth to keep messages small.
class RandomMessages {
 public:
    // A given seed always reproduces the same sequence of messages.
    explicit RandomMessages(std::uint64_t seed) : engine_(seed) {}

    template <class M>
    M make(int depth = 0) {
        M message;
        if constexpr (std::is_same_v<M, StreamRequest>) {
            // Values 1 to 4 choose an arm. 0 leaves the payload monostate, one time in five.
            switch (below(5)) {
            case 1: message.payload = make<SubscribeRequest>(depth + 1); break;
            case 2: message.payload = make<Ack>(depth + 1); break;
            case 3: message.payload = make<Heartbeat>(depth + 1); break;
            case 4: message.payload = make<NodeReport>(depth + 1); break;
            default: break;
            }
        } else {
            std::apply([&](const auto&... field) { (fill_field(field, message, depth), ...); }, Fields<M>::list);
        }
        return message;
    }

    std::uint64_t below(std::uint64_t bound) {
        // Returns a value from 0 to bound - 1. bound must be at least 1 for that to hold.
        return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(engine_);
    }

    std::string text() {
        // Empty one time in three. Otherwise 1 to 8 code points, so 1 to 32 bytes.
        if (below(3) == 0) return {};
        std::string result;
        const auto length = below(8) + 1;
        for (std::uint64_t index = 0; index < length; ++index) append_code_point(result, code_point());
        return result;
    }

 private:
    std::uint32_t code_point() {
        // Half the draws (cases 3 to 5) give ASCII. The rest split evenly between the two-, three-
        // and four-byte UTF-8 ranges.
        switch (below(6)) {
        case 0: return static_cast<std::uint32_t>(0x80 + below(0x800 - 0x80));
        case 1: {
            auto value = static_cast<std::uint32_t>(0x800 + below(0x10000 - 0x800));
            // Surrogates cannot appear in UTF-8 text, so they are replaced with U+FFFD.
            return (value >= 0xD800 && value <= 0xDFFF) ? 0xFFFD : value;
        }
        // Covers 0x10000 up to 0x10FFFF, the highest code point.
        case 2: return static_cast<std::uint32_t>(0x10000 + below(0x110000 - 0x10000));
        default: return static_cast<std::uint32_t>(below(0x80));
        }
    }

    static void append_code_point(std::string& out, std::uint32_t value) {
        // Standard UTF-8 encoding. For U+00E9 (233): 0xC0 | (233 >> 6) = 0xC3 and 0x80 | (233 &
        // 0x3F) = 0xA9.
        if (value < 0x80) {
            out.push_back(static_cast<char>(value));
        } else if (value < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (value >> 6)));
            out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
        } else if (value < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (value >> 12)));
            out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (value >> 18)));
            out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
        }
    }

    template <class T>
    T integer() {
        // Edge values come up often: zero, -1, and both extremes of T.
        switch (below(6)) {
        case 0: return 0;
        case 1: return -1;
        case 2: return std::numeric_limits<T>::min();
        case 3: return std::numeric_limits<T>::max();
        // Values up to 299 cross the 128 boundary between one- and two-byte varints.
        case 4: return static_cast<T>(below(300));
        // The 64-bit draw is converted to T, keeping only its low bits for int32_t.
        default: return static_cast<T>(engine_());
        }
    }

    double real() {
        // Zero, infinity and the smallest subnormal are edge cases. The rest are random bit
        // patterns.
        switch (below(5)) {
        case 0: return 0.0;
        case 1: return std::numeric_limits<double>::infinity();
        case 2: return std::numeric_limits<double>::denorm_min();
        default: {
            double value = 0.0;
            do {
                value = std::bit_cast<double>(static_cast<std::uint64_t>(engine_()));
            } while (value != value || (value == 0.0 && std::signbit(value)));
            return value;
        }
        }
    }

    template <class Field, class M>
    void fill_field(const Field& field, M& message, int depth) {
        // if constexpr keeps the bytes check out of non-string members, where assigning raw_bytes
        // would not compile.
        if constexpr (std::is_same_v<std::decay_t<decltype(message.*(field.member))>, std::string>) {
            if (field.bytes) {
                message.*(field.member) = raw_bytes();
                return;
            }
        }
        // Overload resolution on the member's type chooses how to fill it.
        fill(message.*(field.member), depth);
    }

    // Any byte values, invalid UTF-8 included.
    std::string raw_bytes() {
        // Empty one time in three. Otherwise 1 to 40 bytes, each from 0 to 255.
        std::string result(static_cast<std::size_t>(below(3) == 0 ? 0 : below(40) + 1), '\0');
        for (char& byte : result) byte = static_cast<char>(below(256));
        return result;
    }

    // Up to 3 elements at depths 0 and 1, up to 2 deeper down.
    std::size_t count(int depth) { return static_cast<std::size_t>(below(depth < 2 ? 4 : 3)); }

    void fill(std::string& value, int) { value = text(); }
    void fill(bool& value, int) { value = below(2) == 1; }
    void fill(std::int32_t& value, int) { value = integer<std::int32_t>(); }
    void fill(std::int64_t& value, int) { value = integer<std::int64_t>(); }
    void fill(double& value, int) { value = real(); }
    // This non-template overload is preferred for string lists. The vector<N> template would
    // otherwise call make<std::string>, for which Fields has no listing.
    void fill(std::vector<std::string>& value, int depth) {
        value.resize(count(depth));
        for (auto& element : value) element = text();
    }
    template <class N>
    void fill(std::optional<N>& value, int depth) {
        // Present two times in three, built one level deeper.
        if (below(3) != 0) value = make<N>(depth + 1);
    }
    template <class N>
    void fill(std::vector<N>& value, int depth) {
        const auto size = count(depth);
        // Appends to the vector, which is empty on a freshly constructed message.
        for (std::size_t index = 0; index < size; ++index) value.push_back(make<N>(depth + 1));
    }

    std::mt19937_64 engine_;
};

}  // namespace quennet::corvel::testing
