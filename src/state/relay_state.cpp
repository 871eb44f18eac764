/*
 * Builds the relay's shared state and runs its child registry. Admission hands out a
 * ChildRegistration whose drop erases the entry, heartbeats rewrite entries under the registry's
 * mutex, and node reports walk the entries in id order in parts bounded by count and encoded size.
 * Relay-built updates start from relay_built_update with a per-thread random message id, and the
 * broadcast publishes only while some child stream listens.
 */
#include "state/relay_state.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "proto/codec.hpp"
#include "state/detail/text_cleaning.hpp"

namespace quennet::state {

namespace {

// Bytes of a varint holding `value`, seven bits per byte: 127 gives 1, 300 gives 2 (300 >> 7 is 2,
// below 0x80), 16384 gives 3.
std::uint64_t varint_length(std::uint64_t value) noexcept {
  std::uint64_t length = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++length;
  }
  return length;
}

// Copies the entry field by field; a field of ChildEntry not copied here stays at its default in
// every node report.
corvel::ChildNode to_child_node(const ChildEntry& entry) {
  corvel::ChildNode node;
  node.client_id = entry.client_id;
  node.node_id = entry.node_id;
  node.peer_addr = entry.peer_addr;
  node.last_seen_unix_ms = entry.last_seen_unix_ms;
  node.config_age_ms = entry.config_age_ms;
  node.pure_relay = entry.pure_relay;
  node.edge_version = entry.edge_version;
  node.config_source = entry.config_source;
  return node;
}

// Base of every update the relay builds: a fresh message id and the action cast to the wire's
// int32.
corvel::FeatureUpdate relay_built_update(corvel::FeatureUpdateAction action) {
  corvel::FeatureUpdate update;
  update.message_id = new_message_id();
  update.action = static_cast<std::int32_t>(action);
  return update;
}

}  // namespace

RelayState::RelayState(std::uint64_t updates_capacity, std::uint64_t updates_byte_budget, std::string listen_address,
                       std::uint64_t max_children_limit, bool serve_http_routes,
                       std::shared_ptr<const runtime::TimeSource> time)
    : expiring_entries(cache::CacheSettings{std::nullopt, std::chrono::nanoseconds(expiring_entry_lifetime),
                                            std::nullopt, time, 0, std::nullopt}),
      started_at((time ? time : runtime::system_time_source())->steady_now()),
      listen(std::move(listen_address)),
      updates(updates_capacity, updates_byte_budget),
      max_children(max_children_limit),
      serve_http(serve_http_routes) {}

// The self check keeps release() from erasing this registration's own entry; the moved-from side
// is left with an empty registry pointer, so its destructor removes nothing.
ChildRegistration& ChildRegistration::operator=(ChildRegistration&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::move(other.registry_);
    id_ = other.id_;
  }
  return *this;
}

ChildRegistration::~ChildRegistration() { release(); }

// The registry pointer is reset only after the lock's scope ends: dropping the last owner would
// destroy the mutex the lock_guard still holds.
void ChildRegistration::release() noexcept {
  if (!registry_) return;
  {
    std::lock_guard lock(registry_->mutex);
    registry_->entries.erase(id_);
  }
  registry_.reset();
}

std::optional<ChildRegistration> insert_child_entry(const std::shared_ptr<ChildRegistry>& registry, ChildEntry entry,
                                                    std::uint64_t max_children) {
  // Cleaned before taking the lock, capped at child_node_id_max_chars.
  entry.node_id = strip_nul_chars(entry.node_id, child_node_id_max_chars);
  std::lock_guard lock(registry->mutex);
  // Counting and inserting under one lock keeps concurrent admissions from passing `max_children`;
  // with a limit of 0 every child is refused.
  if (registry->entries.size() >= max_children) return std::nullopt;
  // Taken under the registry's lock, so that a refused insertion uses up no id.
  const std::uint64_t id = registry->next_id.fetch_add(1);
  registry->entries.emplace(id, std::move(entry));
  return ChildRegistration(registry, id);
}

std::size_t child_count(const ChildRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  return registry.entries.size();
}

bool record_child_heartbeat(ChildRegistry& registry, std::uint64_t id, const corvel::Heartbeat& heartbeat,
                            std::int64_t arrival_unix_ms) {
  // Cleaned outside the lock: the registry's mutex covers single stores only.
  std::string config_source = strip_nul_chars(heartbeat.config_source, child_config_source_max_chars);
  std::string edge_version = strip_nul_chars(heartbeat.edge_version, child_edge_version_max_chars);
  std::lock_guard lock(registry.mutex);
  auto found = registry.entries.find(id);
  // A heartbeat arriving after the registration was dropped finds no entry.
  if (found == registry.entries.end()) return false;
  ChildEntry& entry = found->second;
  entry.last_seen_unix_ms = arrival_unix_ms;
  entry.config_age_ms = heartbeat.config_age_ms;
  entry.config_source = std::move(config_source);
  entry.edge_version = std::move(edge_version);
  entry.pure_relay = heartbeat.pure_relay;
  return true;
}

RegistryPart copy_entries_after_key(ChildRegistry& registry, std::optional<std::uint64_t> cursor,
                                    std::uint64_t max_children, std::uint64_t max_bytes) {
  RegistryPart part;
  std::lock_guard lock(registry.mutex);
  // upper_bound starts strictly after the cursor, so the last entry of the previous part is not
  // sent again, even if that child has since left.
  auto entry = cursor ? registry.entries.upper_bound(*cursor) : registry.entries.begin();
  std::uint64_t total_bytes = 0;
  for (; entry != registry.entries.end(); ++entry) {
    if (part.children.size() >= max_children) break;
    corvel::ChildNode node = to_child_node(entry->second);
    const std::uint64_t length = corvel::encoded_len(node);
    // Each record counts with its length prefix and one tag byte: a 200-byte record takes 200 + 2
    // + 1 = 203.
    const std::uint64_t size = length + varint_length(length) + 1;
    // The first record is always taken, even above `max_bytes`, so each part moves the walk
    // forward.
    if (!part.children.empty() && total_bytes + size > max_bytes) break;
    total_bytes += size;
    part.children.push_back(std::move(node));
  }
  // Stopped by a limit: the next part starts after the last entry copied.
  if (entry != registry.entries.end() && !part.children.empty()) part.next = std::prev(entry)->first;
  return part;
}

std::string new_message_id() {
  // Seeded once per thread from the operating system; a draw per update then costs no system call.
  thread_local boost::uuids::random_generator_mt19937 generate;
  return boost::uuids::to_string(generate());
}

bool broadcast_relay_update(RelayState* relay, corvel::FeatureUpdate update) {
  if (relay == nullptr || relay->updates.receiver_count() == 0) return false;
  if (update.message_id.empty()) update.message_id = new_message_id();
  // One immutable update, shared by every receiver.
  return relay->updates.publish(std::make_shared<const corvel::FeatureUpdate>(std::move(update))) != 0;
}

corvel::FeatureUpdate marker_update(const StatusRecord& status, std::int64_t backend_synced_at_ms,
                                    corvel::FeatureUpdateAction action) {
  corvel::FeatureUpdate update = relay_built_update(action);
  // A negative sync time is sent as 0, for example -5 becomes 0.
  update.server_time_unix_ms = backend_synced_at_ms < 0 ? 0 : backend_synced_at_ms;
  const auto age = status.config_age();
  // -1 when the status knows no configuration age.
  update.config_age_ms = age ? whole_milliseconds_or_zero(*age) : -1;
  update.config_source = std::string(to_text(status.effective_config_source()));
  return update;
}

corvel::FeatureUpdate snapshot_delete_update(std::string key) {
  corvel::FeatureUpdate update = relay_built_update(corvel::FeatureUpdateAction::DELETE);
  update.feature_key = std::move(key);
  return update;
}

corvel::FeatureUpdate snapshot_item_update(const corvel::FeatureFull& feature) {
  corvel::FeatureUpdate update = relay_built_update(corvel::FeatureUpdateAction::SNAPSHOT_ITEM);
  // The key is sent both in feature_key and inside the copied feature.
  update.feature_key = feature.key;
  update.feature = feature;
  return update;
}

corvel::FeatureUpdate lag_marker_update() {
  corvel::FeatureUpdate update = relay_built_update(corvel::FeatureUpdateAction::ERROR_MARKER);
  // The error text of the lag marker is "lagged".
  update.error = "lagged";
  return update;
}

}  // namespace quennet::state
