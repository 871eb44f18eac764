#pragma once

// Internal to the relay: included by its .cpp files only.
//
// The answer stream of one admitted child edge. It takes its items from its snapshot
// (child_snapshot.hpp), from what its helper tasks report (child_mailbox.hpp, child_recheck.hpp)
// and from the broadcast.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "rpc/feature_evaluation_service.hpp"
#include "runtime/time_source.hpp"
#include "state/app_state.hpp"
#include "state/relay_state.hpp"

namespace quennet::relay {

class TeamViews;
class UpdateEncodings;

struct ChildSetup {
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<state::RelayState> relay;
  std::string team;
  std::string client_id;
  std::string client_secret;
  std::string node_id;
  std::optional<std::set<std::string>> filter;
  std::shared_ptr<TeamViews> views;
  std::shared_ptr<UpdateEncodings> update_encodings;
};

// Starts the stream's helper tasks; they end with the stream.
std::shared_ptr<rpc::FeatureUpdateStream> start_child_stream(
    ChildSetup setup, state::ChildRegistration registration, state::UpdateBroadcast::Receiver updates,
    boost::asio::any_io_executor executor, std::shared_ptr<const runtime::TimeSource> time,
    state::WatchValue<state::RelayRegistration>::Receiver registration_rx,
    state::WatchValue<std::uint64_t>::Receiver team_rx,
    std::shared_ptr<rpc::InboundStream<corvel::StreamRequest>> requests);

}  // namespace quennet::relay
