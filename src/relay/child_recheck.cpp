#include "relay/detail/child_recheck.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "grpc_client/credentials.hpp"
#include "relay/detail/relay_log.hpp"
#include "relay/detail/relay_service.hpp"
#include "relay/detail/relay_statuses.hpp"
#include "state/client_cache.hpp"

namespace quennet::relay {

namespace asio = boost::asio;
using rpc::CallStatus;
using rpc::StatusCode;

namespace {

// The child's first grid point after `now`: its phase within the interval comes from its
// credentials, so that the children of a relay are not all re-checked at once.
runtime::SteadyTime first_recheck(const ChildSetup& setup, std::chrono::nanoseconds interval, runtime::SteadyTime now) {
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
std::optional<CallStatus> closing_after_recheck(const ChildSetup& setup,
                                                const std::shared_ptr<const grpc_client::CredentialVerdict>& outcome) {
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

}  // namespace

asio::awaitable<void> recheck_credentials(std::shared_ptr<Mailbox> mailbox, ChildSetup setup,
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

}  // namespace quennet::relay
