#include "relay/detail/child_stream.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proto/codec.hpp"
#include "relay/detail/child_item.hpp"
#include "relay/detail/child_mailbox.hpp"
#include "relay/detail/child_recheck.hpp"
#include "relay/detail/child_snapshot.hpp"
#include "relay/detail/relay_log.hpp"
#include "relay/detail/relay_statuses.hpp"
#include "runtime/spawn.hpp"
#include "state/relay_state.hpp"

namespace quennet::relay {

namespace asio = boost::asio;
using rpc::CallStatus;

namespace {

// The answer stream of one admitted child: first the team's flags, then every published update,
// pulled as the connection takes them. The broadcast keeps what the child has not taken yet; a
// child that falls behind it is sent the lag marker and its stream ends.
class ChildStream final : public rpc::FeatureUpdateStream {
 public:
  ChildStream(ChildSetup setup, state::ChildRegistration registration, state::UpdateBroadcast::Receiver updates)
      : setup_(std::move(setup)),
        registration_(std::move(registration)),
        updates_(std::make_shared<state::UpdateBroadcast::Receiver>(std::move(updates))) {}

  ~ChildStream() override {
    for (auto& task : tasks_) task.abort();
    relay_log()->info("Relay child stream ended: client={} node='{}'", setup_.client_id, setup_.node_id);
  }

  void start(asio::any_io_executor executor, std::shared_ptr<const runtime::TimeSource> time,
             state::WatchValue<state::RelayRegistration>::Receiver registration_rx,
             state::WatchValue<std::uint64_t>::Receiver team_rx,
             std::shared_ptr<rpc::InboundStream<corvel::StreamRequest>> requests) {
    tasks_.push_back(runtime::spawn_abortable(executor, watch_team(mailbox_, std::move(team_rx)), "relay child team"));
    tasks_.push_back(runtime::spawn_abortable(executor, watch_registration(mailbox_, std::move(registration_rx)),
                                              "relay child registration"));
    tasks_.push_back(runtime::spawn_abortable(executor, watch_updates(mailbox_, updates_), "relay child updates"));
    tasks_.push_back(runtime::spawn_abortable(
        executor, read_child_messages(mailbox_, setup_.state, registration_.id(), std::move(requests)),
        "relay child reader"));
    tasks_.push_back(runtime::spawn_abortable(executor, recheck_credentials(mailbox_, setup_, std::move(time)),
                                              "relay child re-check"));
  }

  asio::awaitable<rpc::StreamItem<corvel::FeatureUpdate>> next() override {
    for (;;) {
      if (auto taken = try_take()) co_return decoded(std::move(*taken));
      co_await wait_for_news();
    }
  }

  asio::awaitable<std::vector<EncodedItem>> next_batch(std::size_t max) override {
    std::vector<EncodedItem> batch;
    for (;;) {
      if (auto taken = try_take()) {
        batch.push_back(encoded(std::move(*taken)));
        break;
      }
      co_await wait_for_news();
    }
    std::size_t bytes = encoded_size(batch.back());
    while (batch.size() < max && bytes < max_batch_bytes && batch.back().is_message()) {
      auto taken = try_take();
      if (!taken) break;
      batch.push_back(encoded(std::move(*taken)));
      bytes += encoded_size(batch.back());
    }
    co_return batch;
  }

 private:
  // A batch is held whole until the connection has taken its last message; for a child that does
  // not read, that is for as long as it stays. A few large updates fill it.
  static constexpr std::size_t max_batch_bytes = std::size_t{1} << 20;

  static std::size_t encoded_size(const EncodedItem& item) {
    if (!item.is_message()) return 0;
    const auto& message = item.message();
    return message.head.size() + (message.shared ? message.shared->size() : 0);
  }

  static rpc::StreamItem<corvel::FeatureUpdate> decoded(ChildItem taken) {
    if (taken.snapshot_item) return state::snapshot_item_update(*taken.snapshot_item->feature);
    if (taken.forwarded) return *taken.forwarded;
    return std::move(taken.own);
  }

  EncodedItem encoded(ChildItem taken) const {
    if (taken.snapshot_item) return encode_snapshot_item(*taken.snapshot_item, state::new_message_id());
    rpc::EncodedMessage message;
    if (taken.forwarded) {
      message.shared = setup_.update_encodings->encoded(taken.forwarded);
      return message;
    }
    if (taken.own.is_message()) {
      corvel::encode(taken.own.message(), message.head);
      return message;
    }
    if (taken.own.is_status()) return std::move(taken.own.status());
    return rpc::StreamEnd{};
  }

  // The next item if one is there without waiting: first the snapshot, then what the helper tasks
  // reported, then the broadcast.
  std::optional<ChildItem> try_take() {
    if (over_) return ChildItem{nullptr, nullptr, rpc::StreamEnd{}};
    if (!snapshot_.started()) snapshot_.start(setup_);
    if (auto item = snapshot_.next_item(setup_)) return item;
    if (auto item = take_from_mailbox()) return item;
    return take_from_broadcast();
  }

  // What the helper tasks reported: the end of the stream, or a marker answering a heartbeat.
  std::optional<ChildItem> take_from_mailbox() {
    std::lock_guard lock(mailbox_->mutex);
    if (mailbox_->closing) return own(end_with(*mailbox_->closing));
    if (mailbox_->team_changed) return own(end_with(another_team_status()));
    if (mailbox_->registration_changed) {
      mailbox_->registration_changed = false;
      if (!setup_.relay->registration.borrow().registered) return own(end_with(not_registered_status()));
    }
    if (!mailbox_->markers.empty()) {
      corvel::FeatureUpdate marker = std::move(mailbox_->markers.front());
      mailbox_->markers.pop_front();
      mailbox_->marker_room.notify();
      return own(std::move(marker));
    }
    return std::nullopt;
  }

  // Taken straight from the broadcast: a burst of updates goes out without a wake-up for each.
  std::optional<ChildItem> take_from_broadcast() {
    while (auto received = updates_->try_receive()) {
      if (!received->update) {
        relay_log()->warn("Relay child lagged by {} update(s); asking it to resync", received->missed);
        end();
        return own(state::lag_marker_update());
      }
      if (passes_filter(*received->update)) return ChildItem{nullptr, std::move(received->update), {}};
    }
    return std::nullopt;
  }

  // Found nothing: lets the broadcast's watcher look again, and sleeps until a helper task notifies it.
  asio::awaitable<void> wait_for_news() {
    mailbox_->broadcast_drained.notify();
    co_await mailbox_->notifier.wait();
  }

  rpc::StreamItem<corvel::FeatureUpdate> end_with(CallStatus status) {
    end();
    return status;
  }

  // What the child still owed the broadcast goes now, not once its connection has taken the last
  // item, which a child that does not read never does.
  void end() {
    over_ = true;
    updates_->leave();
  }

  bool passes_filter(const corvel::FeatureUpdate& update) const {
    if (!setup_.filter) return true;
    const std::string& key = update.feature ? update.feature->key : update.feature_key;
    return setup_.filter->contains(key);
  }

  ChildSetup setup_;
  state::ChildRegistration registration_;
  // Shared with the watcher task, which only looks; the stream alone takes.
  std::shared_ptr<state::UpdateBroadcast::Receiver> updates_;
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  std::vector<runtime::AbortHandle> tasks_;
  ChildSnapshot snapshot_;
  bool over_ = false;
};

}  // namespace

std::shared_ptr<rpc::FeatureUpdateStream> start_child_stream(
    ChildSetup setup, state::ChildRegistration registration, state::UpdateBroadcast::Receiver updates,
    boost::asio::any_io_executor executor, std::shared_ptr<const runtime::TimeSource> time,
    state::WatchValue<state::RelayRegistration>::Receiver registration_rx,
    state::WatchValue<std::uint64_t>::Receiver team_rx,
    std::shared_ptr<rpc::InboundStream<corvel::StreamRequest>> requests) {
  auto stream = std::make_shared<ChildStream>(std::move(setup), std::move(registration), std::move(updates));
  stream->start(std::move(executor), std::move(time), std::move(registration_rx), std::move(team_rx),
                std::move(requests));
  return stream;
}

}  // namespace quennet::relay
