#include "rpc/detail/handed_connections.hpp"

#include <utility>

#include <grpcpp/server_context.h>

namespace quennet::rpc::detail {

void HandedConnections::add(const std::string& name, const std::shared_ptr<Record>& record) {
  std::lock_guard lock(mutex_);
  records_[name] = record;
  count_.store(records_.size(), std::memory_order_relaxed);
}

void HandedConnections::remove(const std::string& name, const Record* record) {
  std::lock_guard lock(mutex_);
  auto found = records_.find(name);
  if (found == records_.end() || found->second.get() != record) return;
  records_.erase(found);
  count_.store(records_.size(), std::memory_order_relaxed);
}

void HandedConnections::call_arrived(const grpc::ServerContextBase& context) {
  if (count_.load(std::memory_order_relaxed) == 0) return;
  const std::string name = context.peer();
  std::lock_guard lock(mutex_);
  auto found = records_.find(name);
  if (found == records_.end()) return;
  Record& record = *found->second;
  if (!record.called.exchange(true) && record.on_first_call) record.on_first_call();
}

std::string HandedConnections::peer_of(std::string grpc_peer) const {
  if (count_.load(std::memory_order_relaxed) == 0) return grpc_peer;
  std::lock_guard lock(mutex_);
  auto found = records_.find(grpc_peer);
  if (found == records_.end() || found->second->peer.empty()) return grpc_peer;
  return found->second->peer;
}

}  // namespace quennet::rpc::detail
