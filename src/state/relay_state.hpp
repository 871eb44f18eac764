#pragma once

// The relay's part of the shared state, present only in relay mode: re-check and node-report
// pacing, the registration and team-change watches, the update broadcast, the child registry and
// the limits. The relay's own logic lives with the relay; this is what start-up builds for it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache/concurrent_cache.hpp"
#include "grpc/call_status.hpp"
#include "state/client_cache.hpp"
#include "state/signals.hpp"

namespace quennet::state {

// The relay's registration as the backend reports it.
struct RelayRegistration {
  bool registered = false;
  std::string reason;

  bool operator==(const RelayRegistration&) const = default;
};

// The outcome of a credential check that the relay keeps for a while: a verified client or the gRPC
// status that the check ended with.
struct CredentialCheckOutcome {
  std::shared_ptr<const CredentialEntry> client;  // set when the check verified the client
  std::optional<rpc::CallStatus> status;          // otherwise the status
};

// One admitted child edge; the fields of corvel::ChildNode.
struct ChildEntry {
  std::string client_id;
  std::string node_id;
  std::string peer_addr;
  std::string edge_version;
  std::string config_source;
  std::int64_t last_seen_unix_ms = 0;
  std::int64_t config_age_ms = -1;
  bool pure_relay = false;
};

// The connected child edges, by id ascending. Ids come from `next_id` and are never reused.
struct ChildRegistry {
  std::atomic<std::uint64_t> next_id{0};
  std::mutex mutex;
  std::map<std::uint64_t, ChildEntry> entries;  // guarded by `mutex`
};

// Where the next node-report part starts: after this child id, or at the beginning when none.
struct ReportCursor {
  std::mutex mutex;
  std::optional<std::uint64_t> after;  // guarded by `mutex`
};

struct RelayState {
  static constexpr std::chrono::seconds expiring_entry_lifetime{30};

  // `updates_capacity` comes from relay_broadcast_capacity; the broadcast reserves all its slots
  // here (std::bad_alloc or std::length_error when it cannot).
  RelayState(std::uint64_t updates_capacity, std::string listen_address, std::uint64_t max_children_limit,
             bool serve_http_routes, std::shared_ptr<const cache::Clock> clock = nullptr);

  // Credential-check outcomes by credential_cache_key, each kept 30 s; no bound.
  cache::TextKeyCache<std::shared_ptr<const CredentialCheckOutcome>> expiring_entries;
  const std::chrono::seconds recheck_interval{60};
  const std::chrono::steady_clock::time_point started_at;
  const std::string listen;
  const std::chrono::seconds report_first_delay{60};
  const std::chrono::seconds report_part_interval{15};
  WatchValue<RelayRegistration> registration{RelayRegistration{}};
  // Raised by one at every flag-team switch.
  WatchValue<std::uint64_t> team_changed{0};
  UpdateBroadcast updates;
  const std::shared_ptr<ChildRegistry> children = std::make_shared<ChildRegistry>();
  const std::uint64_t report_part_max_children = 10'000;
  const std::uint64_t report_part_max_bytes = 2'097'152;
  ReportCursor report_cursor;
  const std::uint64_t max_children;
  const bool serve_http;
};

}  // namespace quennet::state
