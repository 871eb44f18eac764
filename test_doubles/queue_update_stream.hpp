#pragma once

// A StreamUpdates answer fed through a bounded queue: whoever holds the queue pushes updates (or a
// final status) and closes it to end the answer with OK. The fake backend answers its streams
// through it.

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rpc/feature_evaluation_service.hpp"
#include "proto/messages.hpp"
#include "runtime/bounded_queue.hpp"

namespace quennet::testing {

class QueueFeatureUpdateStream final : public rpc::FeatureUpdateStream {
 public:
  using Queue = runtime::BoundedQueue<rpc::StreamItem<corvel::FeatureUpdate>>;

  explicit QueueFeatureUpdateStream(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

  boost::asio::awaitable<rpc::StreamItem<corvel::FeatureUpdate>> next() override;
  // Everything already queued, up to `max`, in one go.
  boost::asio::awaitable<std::vector<EncodedItem>> next_batch(std::size_t max) override;

 private:
  std::shared_ptr<Queue> queue_;
  bool over_ = false;
};

}  // namespace quennet::testing
