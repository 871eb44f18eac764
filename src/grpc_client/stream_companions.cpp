/*
 * Sends the request-side companions of an update stream: a heartbeat every heartbeat_interval with
 * config age, config source, version and the pure_relay flag, and a relay's node reports, which
 * walk the children registry in bounded parts from a cursor kept in relay state. Each companion
 * ends once the sender stops taking requests.
 */
#include "grpc_client/detail/stream_companions.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "grpc_client/stream.hpp"
#include "logging/logging.hpp"
#include "state/wall_time.hpp"

namespace quennet::grpc_client {

namespace asio = boost::asio;

namespace {

corvel::Heartbeat build_heartbeat(const state::StatusRecord& status, bool pure_relay, runtime::WallTime now) {
  corvel::Heartbeat heartbeat;
  heartbeat.ts_unix_ms = state::unix_now_ms(now);
  const auto age = status.config_age();
  // A status with no config age reports -1.
  heartbeat.config_age_ms = age ? state::whole_milliseconds_or_zero(*age) : -1;
  heartbeat.config_source = std::string(state::to_text(status.effective_config_source()));
  heartbeat.edge_version = edge_version;
  heartbeat.pure_relay = pure_relay;
  return heartbeat;
}

}  // namespace

asio::awaitable<void> run_stream_heartbeat(RequestSender sender, std::shared_ptr<const state::StatusRecord> status,
                                           bool pure_relay, std::shared_ptr<const runtime::TimeSource> time) {
  for (;;) {
    co_await time->sleep_for(heartbeat_interval);
    corvel::StreamRequest request{build_heartbeat(*status, pure_relay, time->wall_now())};
    // Any result but accepted ends the heartbeat.
    if (co_await sender.send(std::move(request)) != runtime::SendResult::accepted) co_return;
  }
}

asio::awaitable<void> run_node_report_sender(std::shared_ptr<state::RelayState> relay, RequestSender sender,
                                             std::shared_ptr<const runtime::TimeSource> time) {
  auto log = logging::get(stream_log_target);
  co_await time->sleep_for(relay->report_first_delay);
  for (;;) {
    if (sender.is_closed()) co_return;
    bool cycle_start = true;
    for (;;) {
      // The queue place is reserved before the cursor is read, so the cursor advances only when
      // the part can be sent.
      rpc::RequestQueue::Permit slot = co_await sender.reserve();
      if (!slot) co_return;
      state::RegistryPart part;
      {
        // The cursor lives in relay state, so a sender on a later stream resumes where the
        // previous one stopped; the lock keeps reading and advancing it a single step.
        std::lock_guard lock(relay->report_cursor.mutex);
        std::optional<std::uint64_t>& cursor = relay->report_cursor.after;
        part = state::copy_entries_after_key(*relay->children, cursor, relay->report_part_max_children,
                                             relay->report_part_max_bytes);
        // A cursor left by an earlier sender may point past the last child: start again at the beginning.
        if (part.children.empty() && cycle_start && cursor) {
          part = state::copy_entries_after_key(*relay->children, std::nullopt, relay->report_part_max_children,
                                               relay->report_part_max_bytes);
        }
        // An empty next means the registry was walked to its end, so the following read starts at
        // the beginning.
        cursor = part.next;
      }
      if (part.children.empty()) {
        // Resetting the permit releases the reserved place unsent.
        slot = rpc::RequestQueue::Permit();  // the place goes back
        co_await time->sleep_for(relay->report_first_delay);
        break;
      }
      const std::size_t count = part.children.size();
      const bool more = part.next.has_value();
      corvel::NodeReport report;
      report.children = std::move(part.children);
      corvel::StreamRequest request{std::move(report)};
      slot.send(std::move(request));
      cycle_start = false;
      // If only the child count bounds parts, 1000 children at 400 per part go out as 400, 400 and
      // 200, report_part_interval apart, then the cycle waits report_first_delay.
      if (!more) {
        co_await time->sleep_for(relay->report_first_delay);
        break;
      }
      log->debug("Sent a node report part of {} children; the next follows in {}", count,
                 duration_text(relay->report_part_interval));
      co_await time->sleep_for(relay->report_part_interval);
      if (sender.is_closed()) co_return;
    }
  }
}

}  // namespace quennet::grpc_client
