#include "grpc_client/tasks.hpp"

namespace quennet::grpc_client {

// The backend link is not wired yet: the tasks end at once.
boost::asio::awaitable<void> run_update_stream(std::shared_ptr<state::AppState>, std::string, config::GrpcConfig) {
  co_return;
}

boost::asio::awaitable<void> run_assignment_flush_loop(std::shared_ptr<state::AppState>) { co_return; }

boost::asio::awaitable<void> run_evaluation_flush_loop(std::shared_ptr<state::AppState>,
                                                       state::EvaluationEventReceiver) {
  co_return;
}

}  // namespace quennet::grpc_client
