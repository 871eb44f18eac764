/*
 * Pairs each corvel message type with a Table specialization that gives its name for failure texts
 * and a constexpr array of FieldEntry built by field, bytes_field or oneof_arm. The member's C++
 * type picks the codec, so an entry states only the field number, the member and the wire name. An
 * array's order is the order in which body_len measures and write_body writes, while
 * merge_known_field searches it by number. A member added to a message struct without an entry
 * here is neither written nor read.
 */
#pragma once
// The field table of every corvel message (proto/corvel.proto). Private to the codec's sources.

#include <array>
#include <string_view>

#include "proto/detail/field_codecs.hpp"
#include "proto/messages.hpp"

namespace quennet::corvel::detail {

// Tables, in ascending field number; nested messages before the messages that hold them.

template <>
struct Table<RuleCondition> {
    // Passed with each entry's name to DecodeStatus::within, so a failure inside this message is
    // reported under this spelling.
    static constexpr std::string_view name = "RuleCondition";
    // The member operator_ travels under the wire name "operator"; order_index is an int32, so 0
    // is omitted and a negative index costs ten bytes.
    static constexpr std::array fields{
        field<1, &RuleCondition::id>("id"),
        field<2, &RuleCondition::context_key>("context_key"),
        field<3, &RuleCondition::operator_>("operator"),
        field<4, &RuleCondition::value>("value"),
        field<5, &RuleCondition::order_index>("order_index"),
    };
};

// Each RuleCondition in conditions becomes its own occurrence of field 3, with its own length
// prefix taken from BodySizes.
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
    // A weight of 0 is not written; decoding then keeps the member at 0, so the struct compares
    // equal after a round trip.
    static constexpr std::array fields{
        field<1, &VariantAllocation::variant_control>("variant_control"),
        field<2, &VariantAllocation::weight>("weight"),
    };
};

template <>
struct Table<StageCriterionFull> {
    static constexpr std::string_view name = "StageCriterionFull";
    // Each element of rule_groups carries its own list of conditions, giving two message levels
    // below this one; the two selection strings are omitted when empty.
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
    // No entry uses number 6, so an incoming field 6 reaches proto::skip_field and is dropped
    // without failing the decode.
    static constexpr std::array fields{
        field<1, &FeatureStageFull::id>("id"),
        field<2, &FeatureStageFull::environment_id>("environment_id"),
        field<3, &FeatureStageFull::order_index>("order_index"),
        field<4, &FeatureStageFull::position>("position"),
        field<5, &FeatureStageFull::enabled>("enabled"),
        field<7, &FeatureStageFull::criterias>("criterias"),
    };
};

// With both ids empty the body is zero bytes long, yet as an element of FeatureFull::dependencies
// it is still written as key plus a zero length.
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
    // Both members are ordinary fields, decoded through proto::read_string, unlike the bytes
    // fields of the snapshot tables.
    static constexpr std::array fields{
        field<1, &FeatureVariant::control>("control"),
        field<2, &FeatureVariant::value>("value"),
    };
};

template <>
struct Table<FeatureFull> {
    static constexpr std::string_view name = "FeatureFull";
    // Field numbers stop at 13, so every key here takes one byte; kill_switch_enabled and active
    // cost two bytes when true and nothing when false.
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
    // Each entry of feature_keys is its own occurrence of field 3 and decoding appends them in
    // arrival order; a role of 0 (EDGE) is never written.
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
    // An Ack with an empty message_id encodes to an empty body.
    static constexpr std::array fields{
        field<1, &Ack::message_id>("message_id"),
    };
};

template <>
struct Table<Heartbeat> {
    static constexpr std::string_view name = "Heartbeat";
    // A config_age_ms of -1 is sign-extended and written as a ten-byte varint after its one-byte
    // key, eleven bytes in all, whereas 0 writes nothing.
    static constexpr std::array fields{
        field<1, &Heartbeat::ts_unix_ms>("ts_unix_ms"),       field<2, &Heartbeat::config_age_ms>("config_age_ms"),
        field<3, &Heartbeat::config_source>("config_source"), field<4, &Heartbeat::edge_version>("edge_version"),
        field<5, &Heartbeat::pure_relay>("pure_relay"),
    };
};

template <>
struct Table<ChildNode> {
    static constexpr std::string_view name = "ChildNode";
    // No nesting here; the int64 timestamps and ages are varints, so values below 128 take one
    // byte after the key.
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
    // Each child is a separate occurrence of field 1; an empty children list encodes to zero
    // bytes.
    static constexpr std::array fields{
        field<1, &NodeReport::children>("children"),
    };
};

template <>
struct Table<StreamRequest> {
    static constexpr std::string_view name = "StreamRequest";
    // Arm indices start at 1 because alternative 0 of StreamRequestPayload is std::monostate,
    // which no entry writes; field n carries alternative n, and a request holding monostate
    // encodes to an empty body.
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
    // registered false with an empty reason gives a zero-length body, which still appears whenever
    // the holder's optional is present.
    static constexpr std::array fields{
        field<1, &RelayStatus::registered>("registered"),
        field<2, &RelayStatus::reason>("reason"),
    };
};

template <>
struct Table<FeatureUpdate> {
    static constexpr std::string_view name = "FeatureUpdate";
    // feature and relay_status are optional nested messages, so a second occurrence of either
    // merges into the first instead of replacing it; an action of 0 (UPSERT) is left off.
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
    // client_secret is an ordinary text field, decoded through proto::read_string rather than as
    // bytes.
    static constexpr std::array fields{
        field<1, &GetClientInfoRequest::client_id>("client_id"),
        field<2, &GetClientInfoRequest::client_secret>("client_secret"),
    };
};

template <>
struct Table<GetClientInfoResponse> {
    static constexpr std::string_view name = "GetClientInfoResponse";
    // Empty entries of web_origins still travel as zero-length occurrences; enabled and stale are
    // written only when true.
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
    // Three text fields; a request with all of them empty encodes to zero bytes.
    static constexpr std::array fields{
        field<1, &GetFeatureByKeyRequest::feature_key>("feature_key"),
        field<2, &GetFeatureByKeyRequest::client_id>("client_id"),
        field<3, &GetFeatureByKeyRequest::client_secret>("client_secret"),
    };
};

template <>
struct Table<GetFeatureByKeyResponse> {
    static constexpr std::string_view name = "GetFeatureByKeyResponse";
    // An absent feature gives an empty body; a present but empty one gives two bytes, the key and
    // a zero length.
    static constexpr std::array fields{
        field<1, &GetFeatureByKeyResponse::feature>("feature"),
    };
};

template <>
struct Table<Context> {
    static constexpr std::string_view name = "Context";
    // Serves as the repeated element of EvaluateRequest::context and
    // FeatureEvaluationEvent::evaluation_context.
    static constexpr std::array fields{
        field<1, &Context::key>("key"),
        field<2, &Context::value>("value"),
    };
};

template <>
struct Table<EvaluateRequest> {
    static constexpr std::string_view name = "EvaluateRequest";
    // Entries of context keep their order on decode because each occurrence of field 3 appends.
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
    // enabled false encodes to an empty body, so an empty reply decodes as false.
    static constexpr std::array fields{
        field<1, &EvaluateResponse::enabled>("enabled"),
    };
};

template <>
struct Table<UserFlagAssignment> {
    static constexpr std::string_view name = "UserFlagAssignment";
    // assigned is written only when true; variant, like the other text members, only when
    // non-empty.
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
    // Each assignment is its own occurrence of field 1, decoded into an appended element.
    static constexpr std::array fields{
        field<1, &ListUserFlagAssignmentsResponse::assignments>("assignments"),
    };
};

template <>
struct Table<FeatureEvaluationEvent> {
    static constexpr std::string_view name = "FeatureEvaluationEvent";
    // source holds EvaluationEventSource values, which start at 1, so both listed values are
    // written and only an unset 0 is omitted; evaluation_context repeats Context.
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
    // Every event is written as its own length-delimited occurrence of field 1.
    static constexpr std::array fields{
        field<1, &PushEvaluationEventsRequest::events>("events"),
    };
};

template <>
struct Table<PushEvaluationEventsResponse> {
    static constexpr std::string_view name = "PushEvaluationEventsResponse";
    // processed_count is an int32 varint, omitted when 0.
    static constexpr std::array fields{
        field<1, &PushEvaluationEventsResponse::message_id>("message_id"),
        field<2, &PushEvaluationEventsResponse::processed_count>("processed_count"),
    };
};

template <>
struct Table<MetricEvent> {
    static constexpr std::string_view name = "MetricEvent";
    // value is the only double in these tables: it is written as key plus eight little-endian
    // bytes unless it is 0.0 or -0.0.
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
    // events sits first in the table, so every event is written before the credentials; on decode
    // the arrival order does not matter since each occurrence is matched by number.
    static constexpr std::array fields{
        field<1, &TrackMetricRequest::events>("events"),
        field<2, &TrackMetricRequest::client_id>("client_id"),
        field<3, &TrackMetricRequest::client_secret>("client_secret"),
    };
};

template <>
struct Table<TrackMetricResponse> {
    static constexpr std::string_view name = "TrackMetricResponse";
    // A count of 0 encodes to an empty body.
    static constexpr std::array fields{
        field<1, &TrackMetricResponse::processed_count>("processed_count"),
    };
};

template <>
struct Table<VerifiedCredential> {
    static constexpr std::string_view name = "VerifiedCredential";
    // secret_digest uses bytes_field: encoded like text but decoded with proto::read_bytes, so
    // byte values that are not UTF-8 are accepted.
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
    // api_key_hash is an ordinary field, so it is decoded through proto::read_string and its text
    // must be UTF-8.
    static constexpr std::array fields{
        field<1, &ExportedClient::client_info>("client_info"),
        field<2, &ExportedClient::api_key_hash>("api_key_hash"),
    };
};

template <>
struct Table<EdgeSnapshot> {
    static constexpr std::string_view name = "EdgeSnapshot";
    // The deepest nesting starts here: features hold stages, which hold criteria, which hold rule
    // groups, which hold conditions, five message levels below the snapshot.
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
    // payload and signature are bytes fields while alg and key_id are checked text; the payload is
    // kept as raw bytes and not parsed by this table.
    static constexpr std::array fields{
        bytes_field<1, &SignedEdgeSnapshot::payload>("payload"),
        field<2, &SignedEdgeSnapshot::alg>("alg"),
        field<3, &SignedEdgeSnapshot::key_id>("key_id"),
        bytes_field<4, &SignedEdgeSnapshot::signature>("signature"),
    };
};

}  // namespace quennet::corvel::detail
