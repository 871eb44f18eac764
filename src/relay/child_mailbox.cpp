/*
 * Helper tasks of one child stream, each feeding the shared Mailbox and waking the stream through
 * notify: a team change or registration change sets a flag, a ready broadcast wakes it, and each
 * child heartbeat queues a sync marker. The stream reads all of these in take_from_mailbox under
 * the mailbox mutex.
 */
#include "relay/detail/child_mailbox.hpp"

#include <cstddef>
#include <utility>
#include <variant>

#include "relay/detail/child_item.hpp"
#include "state/wall_time.hpp"

namespace quennet::relay {

namespace asio = boost::asio;

namespace {

// Past this many untaken markers the reader stops reading the child until the stream takes one.
constexpr std::size_t max_pending_markers = 64;

}  // namespace

asio::awaitable<void> watch_team(std::shared_ptr<Mailbox> mailbox, state::WatchValue<std::uint64_t>::Receiver team_rx) {
  // Only the first change counts: the stream then ends with the another-team status, so this task
  // ends too.
  co_await team_rx.changed();
  {
    std::lock_guard lock(mailbox->mutex);
    mailbox->team_changed = true;
  }
  notify(*mailbox);
}

asio::awaitable<void> watch_registration(std::shared_ptr<Mailbox> mailbox,
                                         state::WatchValue<state::RelayRegistration>::Receiver registration_rx) {
  for (;;) {
    co_await registration_rx.changed();
    {
      std::lock_guard lock(mailbox->mutex);
      mailbox->registration_changed = true;
    }
    notify(*mailbox);
  }
}

asio::awaitable<void> watch_updates(std::shared_ptr<Mailbox> mailbox,
                                    std::shared_ptr<state::UpdateBroadcast::Receiver> updates) {
  for (;;) {
    co_await updates->wait_ready();
    notify(*mailbox);
    // Waits until the stream reports it found nothing, so a receiver the stream has not drained
    // yet does not wake it over and over.
    co_await mailbox->broadcast_drained.wait();
  }
}

asio::awaitable<void> read_child_messages(std::shared_ptr<Mailbox> mailbox, std::shared_ptr<state::AppState> state,
                                          std::uint64_t child_id,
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

}  // namespace quennet::relay
