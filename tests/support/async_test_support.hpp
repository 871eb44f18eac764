#pragma once

// Runs one coroutine of a test to its end on a runtime and hands back its value.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rpc/channel.hpp"
#include "runtime/runtime.hpp"

namespace quennet::testing {

template <class F>
auto run_coroutine(runtime::MainRuntime& runtime, F body) {
  using Awaitable = decltype(body());
  using T = typename Awaitable::value_type;
  std::optional<T> result;
  runtime.run([&]() -> boost::asio::awaitable<int> {
    result.emplace(co_await body());
    co_return 0;
  });
  return std::move(*result);
}

inline rpc::ChannelSettings local_channel_settings(const std::string& target) {
  rpc::ChannelSettings settings;
  settings.target = target;
  settings.connect_timeout = std::chrono::seconds(5);
  settings.request_timeout = std::chrono::seconds(20);
  return settings;
}

}  // namespace quennet::testing
