#include "relay/detail/child_stream.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "grpc_client/credentials.hpp"
#include "logging/logging.hpp"
#include "proto/codec.hpp"
#include "relay/detail/relay_service.hpp"
#include "relay/detail/relay_statuses.hpp"
#include "relay/detail/team_view.hpp"
#include "runtime/pending_signal.hpp"
#include "runtime/spawn.hpp"
#include "state/edge_status.hpp"
#include "state/feature_store.hpp"
#include "state/signals.hpp"
#include "state/wall_time.hpp"

namespace quennet::relay {

namespace asio = boost::asio;
using rpc::CallStatus;
using rpc::StatusCode;

namespace {

const std::shared_ptr<spdlog::logger>& relay_log() {
  static const auto log = logging::get("quennet::relay");
  return log;
}

constexpr std::size_t max_pending_markers = 64;

// What the child's helper tasks hand to its answer stream. Each wake-up is a notification; the
// stream looks at everything under the lock, and at the broadcast, after each notification, so no
// notification is lost.
struct Mailbox {
  std::mutex mutex;
  bool team_changed = false;
  bool registration_changed = false;
  std::optional<CallStatus> closing;          // from a failed re-check
  std::deque<corvel::FeatureUpdate> markers;  // answers to heartbeats
  runtime::PendingSignal notifier;            // the stream waits on it
  runtime::PendingSignal broadcast_drained;   // the stream found the broadcast empty; the watcher waits on it
  runtime::PendingSignal marker_room;         // the reader waits on it
};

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
    while (batch.size() < max && batch.back().is_message()) {
      auto taken = try_take();
      if (!taken) break;
      batch.push_back(encoded(std::move(*taken)));
    }
    co_return batch;
  }

 private:
  // One item for the child: a snapshot item of the shared view, an update from the broadcast
  // (shared with every child), or one the relay made for this child (or a status, or the end).
  struct Taken {
    const TeamView::Flag* snapshot_item = nullptr;
    state::UpdateBroadcast::Update forwarded;
    rpc::StreamItem<corvel::FeatureUpdate> own;
  };

  static rpc::StreamItem<corvel::FeatureUpdate> decoded(Taken taken) {
    if (taken.snapshot_item) return state::snapshot_item_update(*taken.snapshot_item->feature);
    if (taken.forwarded) return *taken.forwarded;
    return std::move(taken.own);
  }

  EncodedItem encoded(Taken taken) const {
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
  std::optional<Taken> try_take() {
    if (over_) return Taken{nullptr, nullptr, rpc::StreamEnd{}};
    if (!snapshot_started_) start_snapshot();
    if (auto item = next_snapshot_item()) return item;
    if (auto item = take_from_mailbox()) return item;
    return take_from_broadcast();
  }

  // What the helper tasks reported: the end of the stream, or a marker answering a heartbeat.
  std::optional<Taken> take_from_mailbox() {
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
  std::optional<Taken> take_from_broadcast() {
    while (auto received = updates_->try_receive()) {
      if (!received->update) {
        relay_log()->warn("Relay child lagged by {} update(s); asking it to resync", received->missed);
        over_ = true;
        return own(state::lag_marker_update());
      }
      if (passes_filter(*received->update)) return Taken{nullptr, std::move(received->update), {}};
    }
    return std::nullopt;
  }

  static Taken own(rpc::StreamItem<corvel::FeatureUpdate> item) { return Taken{nullptr, nullptr, std::move(item)}; }

  // Found nothing: lets the broadcast's watcher look again, and sleeps until a helper task notifies it.
  asio::awaitable<void> wait_for_news() {
    mailbox_->broadcast_drained.notify();
    co_await mailbox_->notifier.wait();
  }

  rpc::StreamItem<corvel::FeatureUpdate> end_with(CallStatus status) {
    over_ = true;
    return status;
  }

  bool passes_filter(const corvel::FeatureUpdate& update) const {
    if (!setup_.filter) return true;
    const std::string& key = update.feature ? update.feature->key : update.feature_key;
    return setup_.filter->contains(key);
  }

  // The snapshot is taken when the child's connection first asks for an item: the team's flags as
  // the store holds them then, shared with the other children. The child itself keeps only the
  // deletes of its filter's missing keys and its place in the view.
  void start_snapshot() {
    snapshot_started_ = true;
    snapshot_view_ = setup_.views->current(*setup_.state->stores.feature_cache, setup_.team);
    if (!setup_.filter) return;
    std::set<std::string> missing = *setup_.filter;
    for (const auto& flag : snapshot_view_->flags) missing.erase(flag.feature->key);
    // std::set orders the keys ascending by bytes.
    snapshot_deletes_.assign(std::make_move_iterator(missing.begin()), std::make_move_iterator(missing.end()));
  }

  std::optional<Taken> next_snapshot_item() {
    if (snapshot_complete_) return std::nullopt;
    if (next_delete_ < snapshot_deletes_.size()) {
      return own(state::snapshot_delete_update(std::move(snapshot_deletes_[next_delete_++])));
    }
    const auto& flags = snapshot_view_->flags;
    while (next_flag_ < flags.size()) {
      const TeamView::Flag& flag = flags[next_flag_++];
      if (!setup_.filter || setup_.filter->contains(flag.feature->key)) return Taken{&flag, nullptr, {}};
    }
    // Sent: the child no longer needs the view.
    snapshot_complete_ = true;
    snapshot_deletes_ = {};
    snapshot_view_.reset();
    return own(marker(corvel::FeatureUpdateAction::SNAPSHOT_COMPLETE, *setup_.state));
  }

  static corvel::FeatureUpdate marker(corvel::FeatureUpdateAction action, const state::AppState& state) {
    return state::marker_update(*state.signals.status, state.signals.last_server_time_ms.load(), action);
  }

  static void notify(Mailbox& mailbox) { mailbox.notifier.notify(); }

  static asio::awaitable<void> watch_team(std::shared_ptr<Mailbox> mailbox,
                                          state::WatchValue<std::uint64_t>::Receiver team_rx) {
    co_await team_rx.changed();
    {
      std::lock_guard lock(mailbox->mutex);
      mailbox->team_changed = true;
    }
    notify(*mailbox);
  }

  static asio::awaitable<void> watch_registration(
      std::shared_ptr<Mailbox> mailbox, state::WatchValue<state::RelayRegistration>::Receiver registration_rx) {
    for (;;) {
      co_await registration_rx.changed();
      {
        std::lock_guard lock(mailbox->mutex);
        mailbox->registration_changed = true;
      }
      notify(*mailbox);
    }
  }

  // Notifies the stream when the broadcast has news, then lets the stream take it: the broadcast
  // holds what the child has not taken, and a child too slow for it lags there. Waits for the
  // stream to find the broadcast empty before it watches again, so that news the stream is
  // already taking notifies it no more than once.
  static asio::awaitable<void> watch_updates(std::shared_ptr<Mailbox> mailbox,
                                             std::shared_ptr<state::UpdateBroadcast::Receiver> updates) {
    for (;;) {
      co_await updates->wait_ready();
      notify(*mailbox);
      co_await mailbox->broadcast_drained.wait();
    }
  }

  // Heartbeats update the child's registry entry and are answered with a sync marker; anything
  // else the child sends is ignored. Ends quietly with the child's request stream.
  static asio::awaitable<void> read_child_messages(
      std::shared_ptr<Mailbox> mailbox, std::shared_ptr<state::AppState> state, std::uint64_t child_id,
      std::shared_ptr<rpc::InboundStream<corvel::StreamRequest>> requests) {
    for (;;) {
      auto item = co_await requests->next();
      if (!item.is_message()) co_return;
      const auto* heartbeat = std::get_if<corvel::Heartbeat>(&item.message().payload);
      if (!heartbeat) continue;
      const std::int64_t now_ms = state::unix_now_ms(state->settings.time->wall_now());
      state::record_child_heartbeat(*state->backend.relay->children, child_id, *heartbeat, now_ms);
      corvel::FeatureUpdate sync = marker(corvel::FeatureUpdateAction::SYNC_MARKER, *state);
      for (;;) {
        {
          std::lock_guard lock(mailbox->mutex);
          if (mailbox->markers.size() < max_pending_markers) {
            mailbox->markers.push_back(std::move(sync));
            break;
          }
        }
        co_await mailbox->marker_room.wait();
      }
      notify(*mailbox);
    }
  }

  // The child's first grid point after `now`: its phase within the interval comes from its
  // credentials, so that the children of a relay are not all re-checked at once.
  static runtime::SteadyTime first_recheck(const ChildSetup& setup, std::chrono::nanoseconds interval,
                                           runtime::SteadyTime now) {
    const std::string key = state::credential_cache_key(setup.client_id, setup.client_secret);
    const auto phase = std::chrono::nanoseconds(
        static_cast<std::int64_t>(recheck_phase_hash(key) % static_cast<std::uint64_t>(interval.count())));
    const runtime::SteadyTime started_at = setup.relay->started_at;
    const auto elapsed = now > started_at ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_at)
                                          : std::chrono::nanoseconds(0);
    auto offset = phase;
    if (elapsed >= phase) offset = phase + ((elapsed - phase) / interval + 1) * interval;
    return started_at + offset;
  }

  // Why a re-check ends the child's stream, or nullopt when the child stays.
  static std::optional<CallStatus> closing_after_recheck(
      const ChildSetup& setup, const std::shared_ptr<const grpc_client::CredentialVerdict>& outcome) {
    auto verdict = map_child_verification(outcome ? *outcome : grpc_client::CredentialVerdict{});
    std::optional<CallStatus> closing;
    if (verdict.client) {
      if (verdict.client->info.team_id != setup.team) closing = another_team_status();
    } else if (verdict.status->code == StatusCode::unauthenticated) {
      closing = *verdict.status;
    } else {
      relay_log()->debug("Could not re-check the credentials of relay child client={}: {}", setup.client_id,
                         verdict.status->message);
    }
    return closing;
  }

  // Verifies the child's credentials again on its own grid point of every minute; a refusal or a
  // changed team ends the child's stream, a failure to get an answer keeps it.
  static asio::awaitable<void> recheck_credentials(std::shared_ptr<Mailbox> mailbox, ChildSetup setup,
                                                   std::shared_ptr<const runtime::TimeSource> time) {
    const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(setup.relay->recheck_interval);
    runtime::SteadyTime tick = first_recheck(setup, interval, time->steady_now());
    for (;;) {
      co_await time->sleep_until(tick);
      auto outcome =
          co_await grpc_client::check_client_credentials_cached(setup.state, setup.client_id, setup.client_secret);
      std::optional<CallStatus> closing = closing_after_recheck(setup, outcome);
      if (closing) {
        relay_log()->info("Closing relay child stream: client={} node='{}': {}", setup.client_id, setup.node_id,
                          closing->message);
        {
          std::lock_guard lock(mailbox->mutex);
          mailbox->closing = std::move(closing);
        }
        notify(*mailbox);
        co_return;
      }
      // A late tick is skipped, not made up: the next one keeps to the grid.
      const auto current = time->steady_now();
      do {
        tick += interval;
      } while (tick <= current);
    }
  }

  ChildSetup setup_;
  state::ChildRegistration registration_;
  // Shared with the watcher task, which only looks; the stream alone takes.
  std::shared_ptr<state::UpdateBroadcast::Receiver> updates_;
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  std::vector<runtime::AbortHandle> tasks_;
  std::shared_ptr<const TeamView> snapshot_view_;
  std::vector<std::string> snapshot_deletes_;
  std::size_t next_delete_ = 0;
  std::size_t next_flag_ = 0;
  bool snapshot_started_ = false;
  bool snapshot_complete_ = false;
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
