#pragma once

// Internal to the gRPC layer: included by its .cpp files only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>

#include "config/edge_config.hpp"
#include "grpc/channel.hpp"
#include "runtime/time_source.hpp"
#include "runtime/wait_list.hpp"

namespace quennet::rpc::detail {

// The channel's call limit: an async counting semaphore. Waiters are served oldest first; a place
// given back goes straight to the oldest waiter.
class CallPermits {
 public:
  explicit CallPermits(std::uint64_t limit) : limit_(limit), available_(limit) {}

  // Completes once a place is taken, however long that takes. Throws operation_aborted when the
  // awaiting coroutine is cancelled.
  boost::asio::awaitable<void> acquire();
  // Any thread.
  void release();
  std::uint64_t in_use() const;

 private:
  static bool take_if_available(void* context);

  runtime::detail::WaitList waiters_;
  const std::uint64_t limit_;
  std::uint64_t available_;  // guarded by waiters_.mutex()
};

struct ChannelState {
  ChannelSettings settings;
  config::GrpcCompression compression = config::GrpcCompression::none;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<grpc::GenericStub> stub;
  CallPermits permits;
  std::shared_ptr<const runtime::TimeSource> time;

  ChannelState(ChannelSettings settings_, config::GrpcCompression compression_)
      : settings(std::move(settings_)),
        compression(compression_),
        permits(settings.concurrency_limit),
        time(settings.time_source ? settings.time_source : runtime::system_time_source()) {}
};

}  // namespace quennet::rpc::detail
