/*
 * Holds what the calls on one client channel share: settings, compression, the grpc channel with
 * its generic stub, a semaphore limiting concurrent calls, and a time source that defaults to the
 * system one.
 */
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
#include "rpc/channel.hpp"
#include "runtime/async_semaphore.hpp"
#include "runtime/time_source.hpp"

namespace quennet::rpc::detail {

struct ChannelState {
  ChannelSettings settings;
  config::GrpcCompression compression = config::GrpcCompression::none;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<grpc::GenericStub> stub;
  // The channel's call limit.
  runtime::AsyncSemaphore permits;
  std::shared_ptr<const runtime::TimeSource> time;

  // permits and time read the member settings, not the moved-from parameter. This works only
  // because settings is declared before them. channel and stub are left empty here.
  ChannelState(ChannelSettings settings_, config::GrpcCompression compression_)
      : settings(std::move(settings_)),
        compression(compression_),
        permits(settings.concurrency_limit),
        time(settings.time_source ? settings.time_source : runtime::system_time_source()) {}
};

}  // namespace quennet::rpc::detail
