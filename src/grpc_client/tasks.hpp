#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/edge_config.hpp"
#include "state/app_state.hpp"

namespace quennet::grpc_client {

// Follows the backend's update stream for as long as the process runs.
boost::asio::awaitable<void> run_update_stream(std::shared_ptr<state::AppState> state, std::string backend_grpc,
                                               config::GrpcConfig grpc);

}  // namespace quennet::grpc_client
