#pragma once

// Internal to the relay: what a child's helper tasks report to its stream, and the tasks that
// watch the team, the relay's registration, the broadcast and the child's own messages.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "proto/messages.hpp"
#include "rpc/feature_evaluation_service.hpp"
#include "runtime/pending_signal.hpp"
#include "state/app_state.hpp"
#include "state/relay_state.hpp"
#include "state/signals.hpp"

namespace quennet::relay {

// What the child's helper tasks hand to its answer stream. Each wake-up is a notification; the
// stream looks at everything under the lock, and at the broadcast, after each notification, so no
// notification is lost.
struct Mailbox {
  std::mutex mutex;
  bool team_changed = false;
  bool registration_changed = false;
  std::optional<rpc::CallStatus> closing;     // from a failed re-check
  std::deque<corvel::FeatureUpdate> markers;  // answers to heartbeats
  runtime::PendingSignal notifier;            // the stream waits on it
  runtime::PendingSignal broadcast_drained;   // the stream found the broadcast empty; the watcher waits on it
  runtime::PendingSignal marker_room;         // the reader waits on it
};

inline void notify(Mailbox& mailbox) { mailbox.notifier.notify(); }

// Reports the first change of the served team.
boost::asio::awaitable<void> watch_team(std::shared_ptr<Mailbox> mailbox,
                                        state::WatchValue<std::uint64_t>::Receiver team_rx);

// Reports every change of the relay's registration.
boost::asio::awaitable<void> watch_registration(std::shared_ptr<Mailbox> mailbox,
                                                state::WatchValue<state::RelayRegistration>::Receiver registration_rx);

// Notifies the stream when the broadcast has news, then lets the stream take it: the broadcast
// holds what the child has not taken, and a child too slow for it lags there. Waits for the
// stream to find the broadcast empty before it watches again, so that news the stream is
// already taking notifies it no more than once.
boost::asio::awaitable<void> watch_updates(std::shared_ptr<Mailbox> mailbox,
                                           std::shared_ptr<state::UpdateBroadcast::Receiver> updates);

// Heartbeats update the child's registry entry and are answered with a sync marker; anything
// else the child sends is ignored. Ends quietly with the child's request stream.
boost::asio::awaitable<void> read_child_messages(std::shared_ptr<Mailbox> mailbox,
                                                 std::shared_ptr<state::AppState> state, std::uint64_t child_id,
                                                 std::shared_ptr<rpc::InboundStream<corvel::StreamRequest>> requests);

}  // namespace quennet::relay
