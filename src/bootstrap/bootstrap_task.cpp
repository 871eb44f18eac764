#include "bootstrap/bootstrap_task.hpp"

namespace quennet::bootstrap {

// Bootstrap snapshots are not wired yet: the task ends at once.
boost::asio::awaitable<void> run_bootstrap_task(std::shared_ptr<state::AppState>, config::SnapshotConfig,
                                                std::shared_ptr<const startup::TrustedKeys>) {
  co_return;
}

}  // namespace quennet::bootstrap
