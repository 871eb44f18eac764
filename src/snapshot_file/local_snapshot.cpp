#include "snapshot_file/local_snapshot.hpp"

namespace quennet::snapshot_file {

// Local snapshots are not wired yet: nothing is restored and nothing is written.
boost::asio::awaitable<bool> restore_local_snapshot(std::shared_ptr<state::AppState>, std::string) {
  co_return false;
}

boost::asio::awaitable<void> run_snapshot_writer(std::shared_ptr<state::AppState>, config::SnapshotConfig) {
  co_return;
}

}  // namespace quennet::snapshot_file
