#include "grpc_client/tasks.hpp"

namespace quennet::grpc_client {

// The update stream is not built yet: the edge learns flags by single-flag fetches only.
boost::asio::awaitable<void> run_update_stream(std::shared_ptr<state::AppState>, std::string, config::GrpcConfig) {
  co_return;
}

}  // namespace quennet::grpc_client
