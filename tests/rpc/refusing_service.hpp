/*
 * The six unary overrides are stamped out by a local macro, and the two streaming ones are written
 * by hand. All eight return a CallStatus directly as their CallResult, without looking at the
 * request or the inbound stream.
 */
#pragma once

// A service whose every method answers UNIMPLEMENTED "not here": the base of test services that
// implement only the methods a test calls.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "rpc/feature_evaluation_service.hpp"

namespace quennet::testing {

struct RefusingService : rpc::FeatureEvaluationService {
// Each expansion defines one unary override whose coroutine returns at once. The macro is
// undefined right after use, so the name does not leak into files that include this header.
#define QUENNET_REFUSE(name, Req, Resp)                                            \
  boost::asio::awaitable<rpc::CallResult<Resp>> name(rpc::Request<Req>) override { \
    co_return rpc::CallStatus{rpc::StatusCode::unimplemented, "not here", {}, {}}; \
  }
  QUENNET_REFUSE(evaluate, corvel::EvaluateRequest, corvel::EvaluateResponse)
  QUENNET_REFUSE(get_feature_by_key, corvel::GetFeatureByKeyRequest, corvel::GetFeatureByKeyResponse)
  QUENNET_REFUSE(get_client_info, corvel::GetClientInfoRequest, corvel::GetClientInfoResponse)
  QUENNET_REFUSE(list_user_assignments, corvel::ListUserFlagAssignmentsRequest, corvel::ListUserFlagAssignmentsResponse)
  QUENNET_REFUSE(push_evaluation_events, corvel::PushEvaluationEventsRequest, corvel::PushEvaluationEventsResponse)
  QUENNET_REFUSE(track_metrics, corvel::TrackMetricRequest, corvel::TrackMetricResponse)
#undef QUENNET_REFUSE
  boost::asio::awaitable<rpc::CallResult<std::shared_ptr<rpc::FeatureUpdateStream>>> stream_updates(
      rpc::RequestHead, std::shared_ptr<rpc::InboundStream<corvel::StreamRequest>>) override {
    // The inbound stream is never read; the call ends with this status alone.
    co_return rpc::CallStatus{rpc::StatusCode::unimplemented, "not here", {}, {}};
  }
  // The client-streaming method is refused the same way, with no Ack.
  boost::asio::awaitable<rpc::CallResult<corvel::Ack>> push_user_assignments(
      rpc::RequestHead, std::shared_ptr<rpc::InboundStream<corvel::UserFlagAssignment>>) override {
    co_return rpc::CallStatus{rpc::StatusCode::unimplemented, "not here", {}, {}};
  }
};

}  // namespace quennet::testing
