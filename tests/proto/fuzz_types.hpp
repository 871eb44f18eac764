/*
 * Maps one selector byte to one of the fuzzed message types and runs a generic callable
 * instantiated with that type. The fuzz target and the seed writer both go through it, so they
 * agree on which byte means which type. The position of a type in the tuple is its selector, so
 * reordering or inserting entries changes which type every existing seed decodes as. Any byte
 * value is accepted, because the selector wraps around the list.
 */
#pragma once
// The message types that the fuzz target decodes, selected by one byte.

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "proto/messages.hpp"

namespace quennet::corvel::testing {

using FuzzedMessages =
    std::tuple<RuleCondition, RuleGroup, VariantAllocation, StageCriterionFull, FeatureStageFull, FeatureDependencyFull,
               FeatureVariant, FeatureFull, SubscribeRequest, Ack, Heartbeat, ChildNode, NodeReport, StreamRequest,
               RelayStatus, FeatureUpdate, GetClientInfoRequest, GetClientInfoResponse, GetFeatureByKeyRequest,
               GetFeatureByKeyResponse, Context, EvaluateRequest, EvaluateResponse, UserFlagAssignment,
               ListUserFlagAssignmentsRequest, ListUserFlagAssignmentsResponse, FeatureEvaluationEvent,
               PushEvaluationEventsRequest, PushEvaluationEventsResponse, MetricEvent, TrackMetricRequest,
               TrackMetricResponse, VerifiedCredential, ExportedClient, EdgeSnapshot, SignedEdgeSnapshot>;

// With the 36 types listed, valid selector indices are 0 to 35.
inline constexpr std::size_t fuzzed_message_count = std::tuple_size_v<FuzzedMessages>;

// Calls `visit.template operator()<M>()` for the type that `selector` picks.
template <class Visit>
void with_message_type(std::uint8_t selector, Visit&& visit) {
    // The modulo makes every byte pick some type: selector 40 gives index 4 (FeatureStageFull),
    // and 255 gives 255 - 7*36 = 3 (StageCriterionFull).
    const std::size_t index = selector % fuzzed_message_count;
    // The fold tests every index, and exactly one equals `index`, so `visit` runs exactly once.
    // The `, 0` gives both branches of the conditional type int, because `visit` may return void.
    [&]<std::size_t... Index>(std::index_sequence<Index...>) {
        ((Index == index ? (visit.template operator()<std::tuple_element_t<Index, FuzzedMessages>>(), 0) : 0), ...);
    }
    (std::make_index_sequence<fuzzed_message_count>());
}

}  // namespace quennet::corvel::testing
