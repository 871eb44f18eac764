#include "test_doubles/queue_update_stream.hpp"

#include <algorithm>

#include "proto/codec.hpp"

namespace quennet::testing {

namespace asio = boost::asio;

asio::awaitable<rpc::StreamItem<corvel::FeatureUpdate>> QueueFeatureUpdateStream::next() {
  if (over_) co_return rpc::StreamEnd{};
  auto batch = co_await queue_->receive_batch(1);
  if (batch.empty()) {
    over_ = true;
    co_return rpc::StreamEnd{};
  }
  if (!batch.front().is_message()) over_ = true;
  co_return std::move(batch.front());
}

asio::awaitable<std::vector<rpc::FeatureUpdateStream::EncodedItem>> QueueFeatureUpdateStream::next_batch(
    std::size_t max) {
  std::vector<EncodedItem> encoded;
  if (over_) {
    encoded.emplace_back(rpc::StreamEnd{});
    co_return encoded;
  }
  auto batch = co_await queue_->receive_batch(std::max<std::size_t>(max, 1));
  if (batch.empty()) {
    over_ = true;
    encoded.emplace_back(rpc::StreamEnd{});
    co_return encoded;
  }
  encoded.reserve(batch.size());
  for (auto& item : batch) {
    if (item.is_message()) {
      rpc::EncodedMessage message;
      corvel::encode(item.message(), message.head);
      encoded.emplace_back(std::move(message));
      continue;
    }
    // A status or the end closes the answer: nothing queued behind it is sent.
    over_ = true;
    if (item.is_status()) {
      encoded.emplace_back(std::move(item.status()));
    } else {
      encoded.emplace_back(rpc::StreamEnd{});
    }
    break;
  }
  co_return encoded;
}

}  // namespace quennet::testing
