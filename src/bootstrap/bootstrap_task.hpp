#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "config/edge_config.hpp"
#include "startup/startup_checks.hpp"
#include "state/app_state.hpp"

namespace quennet::bootstrap {

// Loads the signed bootstrap snapshot when the stream delivers nothing in time.
boost::asio::awaitable<void> run_bootstrap_task(std::shared_ptr<state::AppState> state,
                                                config::SnapshotConfig snapshot,
                                                std::shared_ptr<const startup::TrustedKeys> trusted_keys);

}  // namespace quennet::bootstrap
