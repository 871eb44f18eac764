#pragma once

// The relay's part of the shared state, present only in relay mode: re-check and node-report
// pacing, the registration and team-change watches, the update broadcast, the child registry and
// the limits. Beside it: the registry's operations (admission, heartbeats, the walk of node
// reports), publishing on the broadcast, and the updates the relay builds itself. The relay's own
// logic lives with the relay.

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
#include "proto/messages.hpp"
#include "rpc_status/status.hpp"
#include "state/client_cache.hpp"
#include "state/edge_status.hpp"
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
  mutable std::mutex mutex;
  std::map<std::uint64_t, ChildEntry> entries;  // guarded by `mutex`
};

// Keeps one child in the registry: dropping it removes the child's entry, the only way an entry
// leaves. Move-only.
class ChildRegistration {
 public:
  ChildRegistration(std::shared_ptr<ChildRegistry> registry, std::uint64_t id) noexcept
      : registry_(std::move(registry)), id_(id) {}
  ChildRegistration(ChildRegistration&& other) noexcept : registry_(std::move(other.registry_)), id_(other.id_) {}
  ChildRegistration& operator=(ChildRegistration&& other) noexcept;
  ChildRegistration(const ChildRegistration&) = delete;
  ChildRegistration& operator=(const ChildRegistration&) = delete;
  ~ChildRegistration();

  std::uint64_t id() const noexcept { return id_; }
  const std::shared_ptr<ChildRegistry>& registry() const noexcept { return registry_; }

 private:
  void release() noexcept;

  std::shared_ptr<ChildRegistry> registry_;
  std::uint64_t id_ = 0;
};

// Longest texts kept from a child, in characters.
inline constexpr std::uint64_t child_node_id_max_chars = 264;
inline constexpr std::uint64_t child_edge_version_max_chars = 64;
inline constexpr std::uint64_t child_config_source_max_chars = 32;

// Admits a child: cleans its node id, and inserts the entry under a fresh id unless the registry
// already holds `max_children` entries (then nothing, and no id is used up).
std::optional<ChildRegistration> insert_child_entry(const std::shared_ptr<ChildRegistry>& registry, ChildEntry entry,
                                                    std::uint64_t max_children);

std::size_t child_count(const ChildRegistry& registry);

// Takes a child's heartbeat into its entry (texts cleaned) with the relay's arrival time; false
// when the child has left the registry.
bool record_child_heartbeat(ChildRegistry& registry, std::uint64_t id, const corvel::Heartbeat& heartbeat,
                            std::int64_t arrival_unix_ms);

// One part of a node report and where the next part starts (none: the walk reached the end).
struct RegistryPart {
  std::vector<corvel::ChildNode> children;
  std::optional<std::uint64_t> next;
};

// The entries after `cursor` (from the first without one) in id order, stopping before the entry
// that would exceed `max_children` entries or, after the first, `max_bytes` of encoded records
// (each counted with its length prefix and tag).
RegistryPart copy_entries_after_key(ChildRegistry& registry, std::optional<std::uint64_t> cursor,
                                    std::uint64_t max_children, std::uint64_t max_bytes);

// Where the next node-report part starts: after this child id, or at the beginning when none.
struct ReportCursor {
  std::mutex mutex;
  std::optional<std::uint64_t> after;  // guarded by `mutex`
};

struct RelayState {
  static constexpr std::chrono::seconds expiring_entry_lifetime{30};

  // `updates_capacity` comes from relay_broadcast_capacity and `updates_byte_budget` from
  // relay_broadcast_byte_budget; the broadcast reserves all its slots here (std::bad_alloc or
  // std::length_error when it cannot).
  RelayState(std::uint64_t updates_capacity, std::uint64_t updates_byte_budget, std::string listen_address,
             std::uint64_t max_children_limit, bool serve_http_routes,
             std::shared_ptr<const runtime::TimeSource> time = nullptr);

  // Credential-check outcomes by credential_cache_key, each kept 30 s; no bound.
  cache::TextKeyCache<std::shared_ptr<const CredentialCheckOutcome>> expiring_entries;
  const std::chrono::seconds recheck_interval{60};
  const runtime::SteadyTime started_at;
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

// A random version 4 UUID in its hyphenated lower-case form.
std::string new_message_id();

// Publishes an update to the child streams: dropped without a relay or while no child stream
// listens; otherwise it gets a fresh message id when it has none. True when it was published.
bool broadcast_relay_update(RelayState* relay, corvel::FeatureUpdate update);

// The updates the relay builds itself, each with a fresh message id.
// A marker (SNAPSHOT_COMPLETE after a child's snapshot, SYNC_MARKER for a heartbeat) carrying the
// backend's time (0 when negative), the served configuration's age in milliseconds (-1 unknown)
// and its source.
corvel::FeatureUpdate marker_update(const StatusRecord& status, std::int64_t backend_synced_at_ms,
                                    corvel::FeatureUpdateAction action);
corvel::FeatureUpdate snapshot_delete_update(std::string key);
corvel::FeatureUpdate snapshot_item_update(const corvel::FeatureFull& feature);
// Tells a child that fell behind the broadcast to resynchronise.
corvel::FeatureUpdate lag_marker_update();

}  // namespace quennet::state
