#pragma once

// The companions of an update stream's connection: the tasks that send on its request side beside
// the subscription (the heartbeat, and a relay's node reports), and their end with the connection.

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/messages.hpp"
#include "rpc/feature_evaluation_client.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time_source.hpp"
#include "state/app_state.hpp"
#include "state/relay_state.hpp"

namespace quennet::grpc_client {

// The update stream's log.
inline constexpr const char* stream_log_target = "quennet::grpc_client::stream";

// The request side of one connection. The queue's receiving end is the call's request stream; the
// companions each hold a sender, and the request stream ends (the queue closes) when the last
// sender is gone.
using RequestSender = rpc::RequestQueue::Sender;

// Sends a heartbeat every heartbeat_interval until the request side closes.
boost::asio::awaitable<void> run_stream_heartbeat(RequestSender sender,
                                                  std::shared_ptr<const state::StatusRecord> status, bool pure_relay,
                                                  std::shared_ptr<const runtime::TimeSource> time);

// Sends the relay's children in parts, cycle after cycle, until the request side closes.
boost::asio::awaitable<void> run_node_report_sender(std::shared_ptr<state::RelayState> relay, RequestSender sender,
                                                    std::shared_ptr<const runtime::TimeSource> time);

// Aborts the companions of a connection in spawn order when the connection is over, whatever way
// the pass ends (also when the task itself is cancelled).
class Companions {
 public:
  Companions() = default;
  Companions(const Companions&) = delete;
  Companions& operator=(const Companions&) = delete;
  ~Companions() { stop(); }

  void add(runtime::AbortHandle handle) { handles_.push_back(std::move(handle)); }
  void stop() {
    for (const auto& handle : handles_) handle.abort();
    handles_.clear();
  }

 private:
  std::vector<runtime::AbortHandle> handles_;
};

}  // namespace quennet::grpc_client
