/*
 * Declares the corvel messages as aggregates whose initial member values match the encoding's
 * defaults: empty text, 0 and false. Singular nested messages are std::optional, so presence can
 * be told apart from an empty message, and repeated fields are std::vector in wire order. The one
 * oneof is a std::variant with std::monostate first. Fields with enum values are kept as
 * std::int32_t beside an enum class listing the known values, so numbers outside the list survive
 * decoding and re-encoding.
 */
#pragma once
// The messages of package corvel as plain records. Kept free of codec and transport
// includes: most of the program holds these, few encode them.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quennet::corvel {

// Flag definitions.

struct RuleCondition {
    std::string id;
    std::string context_key;
    std::string operator_;  // field "operator"; a C++ keyword
    std::string value;
    // Negative values are accepted but take ten bytes on the wire; 0 is not written at all.
    std::int32_t order_index = 0;

    // A decoded copy compares equal to what was encoded, since defaults omitted on the wire come
    // back as these initial values.
    bool operator==(const RuleCondition&) const = default;
};

struct RuleGroup {
    std::string id;
    std::string logic_operator;
    // Kept in arrival order; each decoded occurrence is appended.
    std::vector<RuleCondition> conditions;

    bool operator==(const RuleGroup&) const = default;
};

struct VariantAllocation {
    std::string variant_control;
    // 0 is the default and is not encoded.
    std::int32_t weight = 0;

    bool operator==(const VariantAllocation&) const = default;
};

struct StageCriterionFull {
    std::string id;
    std::string stage_id;
    std::int32_t priority = 0;
    std::vector<RuleGroup> rule_groups;
    std::vector<VariantAllocation> variant_allocations;
    // Text members left empty are omitted from the encoding.
    std::string variant_selection_mode;
    std::string selected_variant_control;

    bool operator==(const StageCriterionFull&) const = default;
};

struct FeatureStageFull {
    std::string id;
    std::string environment_id;
    std::int32_t order_index = 0;
    std::string position;
    // false is the default and is not encoded.
    bool enabled = false;
    // Field number 6 is retired.
    std::vector<StageCriterionFull> criterias;

    bool operator==(const FeatureStageFull&) const = default;
};

struct FeatureDependencyFull {
    std::string feature_id;
    std::string depends_on_id;

    bool operator==(const FeatureDependencyFull&) const = default;
};

struct FeatureVariant {
    std::string control;
    std::string value;

    bool operator==(const FeatureVariant&) const = default;
};

struct FeatureFull {
    std::string id;
    std::string key;
    std::string description;
    std::string feature_type;
    std::string team_id;
    std::string created_at;
    // Written only when true.
    bool kill_switch_enabled = false;
    std::string kill_switch_activated_at;
    std::string rollback_scheduled_at;
    std::vector<FeatureStageFull> stages;
    std::vector<FeatureDependencyFull> dependencies;
    bool active = false;
    std::vector<FeatureVariant> variants;

    bool operator==(const FeatureFull&) const = default;
};

// Update stream.

// Values of SubscribeRequest.role.
enum class SubscriberRole : std::int32_t {
    // As the default, EDGE never appears on the wire; a request without a role decodes as EDGE.
    EDGE = 0,   // runs no relay
    RELAY = 1,  // runs a relay for child edges
};

struct SubscribeRequest {
    std::string client_id;
    std::string client_secret;
    // Each key travels separately, empty keys included.
    std::vector<std::string> feature_keys;
    std::string environment_id;
    std::string node_id;
    std::int32_t role = 0;  // SubscriberRole; other values travel unchanged

    bool operator==(const SubscribeRequest&) const = default;
};

struct Ack {
    std::string message_id;

    bool operator==(const Ack&) const = default;
};

struct Heartbeat {
    std::int64_t ts_unix_ms = 0;
    // Being nonzero, the -1 marker is always written, as a ten-byte varint.
    std::int64_t config_age_ms = 0;  // -1 when unknown
    std::string config_source;
    std::string edge_version;
    bool pure_relay = false;

    bool operator==(const Heartbeat&) const = default;
};

struct ChildNode {
    std::string client_id;
    std::string node_id;
    std::string peer_addr;
    std::int64_t last_seen_unix_ms = 0;
    std::int64_t config_age_ms = 0;
    bool pure_relay = false;
    std::string edge_version;
    std::string config_source;

    bool operator==(const ChildNode&) const = default;
};

struct NodeReport {
    std::vector<ChildNode> children;

    bool operator==(const NodeReport&) const = default;
};

// The oneof `payload` of StreamRequest: field numbers 1 to 4 in the order of the arms;
// std::monostate when no arm is set.
using StreamRequestPayload = std::variant<std::monostate, SubscribeRequest, Ack, Heartbeat, NodeReport>;

// payload default-constructs to std::monostate, so a new StreamRequest encodes to nothing.
struct StreamRequest {
    StreamRequestPayload payload;

    bool operator==(const StreamRequest&) const = default;
};

struct RelayStatus {
    bool registered = false;
    std::string reason;

    bool operator==(const RelayStatus&) const = default;
};

// Values of FeatureUpdate.action.
enum class FeatureUpdateAction : std::int32_t {
    // Being 0, UPSERT is what an update without an action field decodes to.
    UPSERT = 0,
    DELETE = 1,
    SNAPSHOT_ITEM = 2,
    SYNC_MARKER = 3,
    ERROR_MARKER = 4,
    SNAPSHOT_COMPLETE = 5,
    RELAY_STATUS = 6,
};

struct FeatureUpdate {
    std::string message_id;
    std::int32_t action = 0;  // FeatureUpdateAction; unknown values are kept as they came
    // std::nullopt when no field 3 arrived; a present but empty FeatureFull is still written as
    // key and zero length.
    std::optional<FeatureFull> feature;
    std::string feature_key;
    std::string error;
    std::optional<RelayStatus> relay_status;
    std::int64_t server_time_unix_ms = 0;
    std::int64_t config_age_ms = 0;  // -1 when unknown
    std::string config_source;

    bool operator==(const FeatureUpdate&) const = default;
};

// Clients, evaluations, assignments and metrics.

struct GetClientInfoRequest {
    std::string client_id;
    std::string client_secret;

    bool operator==(const GetClientInfoRequest&) const = default;
};

struct GetClientInfoResponse {
    std::string id;
    std::string team_id;
    std::string name;
    std::string description;
    bool enabled = false;
    std::string client_type;
    // Order and empty entries are kept through a round trip.
    std::vector<std::string> web_origins;
    std::string environment_id;
    std::int64_t verified_age_ms = 0;
    bool stale = false;

    bool operator==(const GetClientInfoResponse&) const = default;
};

struct GetFeatureByKeyRequest {
    std::string feature_key;
    std::string client_id;
    std::string client_secret;

    bool operator==(const GetFeatureByKeyRequest&) const = default;
};

struct GetFeatureByKeyResponse {
    // std::nullopt when the reply carried no field 1.
    std::optional<FeatureFull> feature;

    bool operator==(const GetFeatureByKeyResponse&) const = default;
};

struct Context {
    std::string key;
    std::string value;

    bool operator==(const Context&) const = default;
};

struct EvaluateRequest {
    std::string feature_key;
    std::string environment_id;
    // Entries keep the order in which they were decoded.
    std::vector<Context> context;
    std::string feature_id;
    std::string client_id;
    std::string client_secret;

    bool operator==(const EvaluateRequest&) const = default;
};

struct EvaluateResponse {
    bool enabled = false;

    bool operator==(const EvaluateResponse&) const = default;
};

struct UserFlagAssignment {
    std::string user_id;
    std::string feature_id;
    std::string environment_id;
    bool assigned = false;
    std::string client_id;
    std::string client_secret;
    std::string variant;

    bool operator==(const UserFlagAssignment&) const = default;
};

struct ListUserFlagAssignmentsRequest {
    std::string client_id;
    std::string client_secret;
    std::string environment_id;
    std::string feature_id;

    bool operator==(const ListUserFlagAssignmentsRequest&) const = default;
};

struct ListUserFlagAssignmentsResponse {
    std::vector<UserFlagAssignment> assignments;

    bool operator==(const ListUserFlagAssignmentsResponse&) const = default;
};

// Values of FeatureEvaluationEvent.source.
enum class EvaluationEventSource : std::int32_t {
    // No enumerator is 0, so a default-constructed event's source matches no listed value.
    SINGLE = 1,
    BULK = 2,
};

struct FeatureEvaluationEvent {
    std::string feature_key;
    std::string environment_id;
    std::string client_id;
    std::string client_secret;
    bool evaluation_result = false;
    std::vector<Context> evaluation_context;
    std::string user_context;
    std::int64_t evaluated_at_unix_ms = 0;
    bool prior_assignment = false;
    std::string variant;
    std::string variant_value;
    std::int32_t source = 0;  // EvaluationEventSource

    bool operator==(const FeatureEvaluationEvent&) const = default;
};

struct PushEvaluationEventsRequest {
    std::vector<FeatureEvaluationEvent> events;

    bool operator==(const PushEvaluationEventsRequest&) const = default;
};

struct PushEvaluationEventsResponse {
    std::string message_id;
    std::int32_t processed_count = 0;

    bool operator==(const PushEvaluationEventsResponse&) const = default;
};

struct MetricEvent {
    std::string metric_key;
    std::string feature_key;
    std::string environment_id;
    std::string user_context;
    std::string variant;
    // Both 0.0 and -0.0 are omitted on encoding, so -0.0 decodes back as 0.0; the two still
    // compare equal.
    double value = 0.0;
    std::string metadata;
    std::int64_t timestamp_unix_ms = 0;

    // Compares like the other messages do; NaN values are never equal, as for doubles.
    bool operator==(const MetricEvent&) const = default;
};

struct TrackMetricRequest {
    std::vector<MetricEvent> events;
    std::string client_id;
    std::string client_secret;

    bool operator==(const TrackMetricRequest&) const = default;
};

struct TrackMetricResponse {
    std::int32_t processed_count = 0;

    bool operator==(const TrackMetricResponse&) const = default;
};

// Snapshot files: one SignedEdgeSnapshot per file, its payload an encoded EdgeSnapshot.
// Members marked "bytes" take any byte values; every other text must be UTF-8.

struct VerifiedCredential {
    std::string client_id;
    std::string secret_digest;  // bytes
    // std::nullopt when no field 3 arrived.
    std::optional<GetClientInfoResponse> client_info;
    std::int64_t verified_at_unix_ms = 0;

    bool operator==(const VerifiedCredential&) const = default;
};

struct ExportedClient {
    std::optional<GetClientInfoResponse> client_info;
    std::string api_key_hash;

    bool operator==(const ExportedClient&) const = default;
};

struct EdgeSnapshot {
    std::string team_id;
    std::int64_t generated_at_unix_ms = 0;
    std::string source;
    std::string backend_version;
    std::vector<FeatureFull> features;
    std::optional<RelayStatus> relay_status;  // written whenever present, even when empty
    std::vector<VerifiedCredential> credentials;
    std::string client_id;
    std::int64_t backend_synced_at_unix_ms = 0;
    std::vector<ExportedClient> clients;
    std::string node_id;

    // Compares the nested features, credentials and clients element by element, in order.
    bool operator==(const EdgeSnapshot&) const = default;
};

struct SignedEdgeSnapshot {
    std::string payload;  // bytes: the encoded EdgeSnapshot that the signature covers
    std::string alg;
    std::string key_id;
    std::string signature;  // bytes

    bool operator==(const SignedEdgeSnapshot&) const = default;
};

}  // namespace quennet::corvel
