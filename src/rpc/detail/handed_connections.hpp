#pragma once

// Internal to the gRPC layer: included by its .cpp files only.
//
// The connections handed to the server from outside, known by grpc++'s name of their peer address
// ("ipv4:127.0.0.1:51934") for as long as whoever handed one over keeps its record: the peer that
// requests on it report, and whether a call has arrived on it yet.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace grpc {
class ServerContextBase;
}

namespace quennet::rpc::detail {

struct HandedConnectionRecord {
  std::string peer;  // reported instead of grpc++'s name; empty: grpc++'s name
  std::function<void()> on_first_call;
  std::atomic<bool> called{false};
};

class HandedConnections {
 public:
  using Record = HandedConnectionRecord;

  // From here until remove(), unless a later connection of the same name replaces it: the
  // kernel names no two live connections alike, so the earlier one has ended.
  void add(const std::string& name, const std::shared_ptr<Record>& record);
  // Only while `record` is still the one under `name`.
  void remove(const std::string& name, const Record* record);

  // Marks the arrival of a call (refused or not) on its connection; the first call on a handed
  // connection runs its record's on_first_call, under the lock that remove() takes, so that none
  // runs once its record is gone.
  void call_arrived(const grpc::ServerContextBase& context);

  // What requests from `grpc_peer` report as their peer.
  std::string peer_of(std::string grpc_peer) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Record>> records_;
  // Lets a server with no handed connection in sight pass without the lock and the peer's name.
  std::atomic<std::size_t> count_{0};
};

}  // namespace quennet::rpc::detail
