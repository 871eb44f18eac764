#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/edge_config.hpp"
#include "state/app_state.hpp"

namespace quennet::snapshot_file {

// Restores the local snapshot of `dir` into the state; true when one was loaded.
boost::asio::awaitable<bool> restore_local_snapshot(std::shared_ptr<state::AppState> state, std::string dir);

// Writes the local snapshot periodically.
boost::asio::awaitable<void> run_snapshot_writer(std::shared_ptr<state::AppState> state,
                                                 config::SnapshotConfig snapshot);

}  // namespace quennet::snapshot_file
