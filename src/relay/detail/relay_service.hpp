#pragma once

// The relay's answers to child edges: corvel.FeatureEvaluation served in place of the backend.
// GetClientInfo comes from the relay's own credential check, GetFeatureByKey from its store for the
// child's team (else forwarded once), the three pushes are forwarded once without the child's
// metadata, Evaluate and ListUserAssignments are refused, and StreamUpdates admits the child and
// serves it the team's flags and every update the edge applies.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "rpc/feature_evaluation_service.hpp"
#include "runtime/time_source.hpp"
#include "state/app_state.hpp"

namespace quennet::relay {

// The peer of a gRPC call as a socket address: "127.0.0.1:51934", "[::1]:48352". grpc++'s
// "ipv4:" and "ipv6:" forms are unwrapped; any other text is kept as it is.
std::string render_peer_address(std::string_view peer);

// SipHash-1-3 with both keys zero over `key` followed by the byte 0xFF: the phase of a child's
// credential re-checks within the re-check interval.
std::uint64_t recheck_phase_hash(std::string_view key);

class TeamViews;
class UpdateEncodings;

class RelayService final : public rpc::FeatureEvaluationService {
 public:
  // Child tasks run on `executor`; re-checks keep time on `time`.
  RelayService(std::shared_ptr<state::AppState> state, boost::asio::any_io_executor executor,
               std::shared_ptr<const runtime::TimeSource> time);

  boost::asio::awaitable<rpc::CallResult<corvel::EvaluateResponse>> evaluate(
      rpc::Request<corvel::EvaluateRequest> request) override;
  boost::asio::awaitable<rpc::CallResult<corvel::GetFeatureByKeyResponse>> get_feature_by_key(
      rpc::Request<corvel::GetFeatureByKeyRequest> request) override;
  boost::asio::awaitable<rpc::CallResult<corvel::GetClientInfoResponse>> get_client_info(
      rpc::Request<corvel::GetClientInfoRequest> request) override;
  boost::asio::awaitable<rpc::CallResult<std::shared_ptr<rpc::FeatureUpdateStream>>> stream_updates(
      rpc::RequestHead head, std::shared_ptr<rpc::InboundStream<corvel::StreamRequest>> requests) override;
  boost::asio::awaitable<rpc::CallResult<corvel::Ack>> push_user_assignments(
      rpc::RequestHead head, std::shared_ptr<rpc::InboundStream<corvel::UserFlagAssignment>> rows) override;
  boost::asio::awaitable<rpc::CallResult<corvel::ListUserFlagAssignmentsResponse>> list_user_assignments(
      rpc::Request<corvel::ListUserFlagAssignmentsRequest> request) override;
  boost::asio::awaitable<rpc::CallResult<corvel::PushEvaluationEventsResponse>> push_evaluation_events(
      rpc::Request<corvel::PushEvaluationEventsRequest> request) override;
  boost::asio::awaitable<rpc::CallResult<corvel::TrackMetricResponse>> track_metrics(
      rpc::Request<corvel::TrackMetricRequest> request) override;

 private:
  std::shared_ptr<state::AppState> state_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const runtime::TimeSource> time_;
  // The team's flags as the children's snapshots share them.
  std::shared_ptr<TeamViews> views_;
  // The forwarded updates as the children's streams share them.
  std::shared_ptr<UpdateEncodings> update_encodings_;
};

}  // namespace quennet::relay
