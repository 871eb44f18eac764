/*
 * Keeps three bounded caches (flag by key, key by id, dependency ids by id) plus the negative
 * cache, and keeps them consistent only through the functions below. Each change runs under
 * key_changes_lock_ and bumps a per-key change count for watched keys, so a fetch holding a
 * KeyTicket can tell whether its answer went stale. Readers take no store lock: they first follow
 * the emptied epoch, then read each cache on its own. Every completed change bumps changes_, which
 * version() exposes to derived per-thread results.
 */
#include "state/feature_store.hpp"

#include "runtime/per_thread_handle.hpp"

namespace quennet::state {

namespace {

// Only the capacity and the clock are set; every other setting keeps CacheSettings' defaults.
cache::CacheSettings bounded(std::uint64_t capacity, std::shared_ptr<const runtime::TimeSource> time) {
  cache::CacheSettings settings;
  settings.max_capacity = capacity;
  settings.time = std::move(time);
  return settings;
}

// Used only when no converter was handed over: keeps identity and the enabled rule, no targeting.
evaluator::FlagDefinitionHandle identity_only_definition(const corvel::FeatureFull& feature) {
  return evaluator::prepare_flag_definition(flag_identity(feature));
}

// Keeps the message's order and any duplicate ids as they are.
DependencyIds dependency_ids_of(const corvel::FeatureFull& feature) {
  DependencyIds ids;
  ids.reserve(feature.dependencies.size());
  for (const auto& dependency : feature.dependencies) ids.push_back(dependency.depends_on_id);
  return ids;
}

// Starts at 1 and only needs to be unique, so relaxed ordering is enough; the first store gets 1,
// the next 2, and so on. This keeps Versions of different stores unequal.
std::uint64_t next_store_serial() {
  static std::atomic<std::uint64_t> serial{0};
  return serial.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// `enabled` needs both flags: active true with kill_switch_enabled false gives enabled false.
evaluator::FlagDefinitionData flag_identity(const corvel::FeatureFull& feature) {
  evaluator::FlagDefinitionData data;
  data.id = feature.id;
  data.key = feature.key;
  data.feature_type = feature.feature_type;
  data.active = feature.active;
  data.enabled = feature.active && feature.kill_switch_enabled;
  return data;
}

// The 60-second lifetime is handed to the cache as nanoseconds, with the fixed 10,000-key bound.
NegativeFeatureCache::NegativeFeatureCache(std::shared_ptr<const runtime::TimeSource> time)
    : keys_(cache::CacheSettings{max_capacity, std::chrono::nanoseconds(time_to_live), std::nullopt, std::move(time), 0,
                                 std::nullopt}) {}

// All three flag caches share one bound and one clock; a null builder falls back to the
// identity-only converter.
MappedFeatureCache::MappedFeatureCache(std::uint64_t max_capacity, FlagDefinitionBuilder build_flag_definition,
                                       std::shared_ptr<const runtime::TimeSource> time)
    : features_(bounded(max_capacity, time)),
      feature_keys_by_id_(bounded(max_capacity, time)),
      dependency_ids_by_id_(bounded(max_capacity, time)),
      negative_(time),
      build_flag_definition_(build_flag_definition ? build_flag_definition : &identity_only_definition),
      serial_(next_store_serial()) {}

evaluator::FlagDefinitionHandle MappedFeatureCache::get_cached_feature(std::string_view key,
                                                                       std::string_view team) const {
  follow_emptying_in_kept_handles();
  auto model = features_.read(key, [team](const CachedFeature& entry) -> evaluator::FlagDefinitionHandle {
    // Every request for the flag gets its model: the thread's own handle spares the shared count.
    if (entry.team && entry.team->size() == team.size() && *entry.team == team) {
      return runtime::per_thread_handle(entry.model);
    }
    return nullptr;
  });
  // The outer optional is empty when the key is absent; the inner handle is null when the team
  // differs.
  return model ? std::move(*model) : nullptr;
}

void MappedFeatureCache::follow_emptying_in_kept_handles() const {
  // Before any shard's lock is taken: what the thread lets go of may be the last hold on a
  // definition, whose destruction has no business under a lock that writers wait for.
  runtime::kept_handles<evaluator::FlagDefinition>().follow_epoch(emptied_epoch());
}

std::optional<CachedFeature> MappedFeatureCache::get_entry(std::string_view key) const { return features_.get(key); }

// The model is built outside the change lock; only the store step takes it.
evaluator::FlagDefinitionHandle MappedFeatureCache::cache_feature(std::shared_ptr<const corvel::FeatureFull> feature) {
  evaluator::FlagDefinitionHandle model = build_model(*feature);
  cache_built_feature(std::move(feature), model);
  return model;
}

evaluator::FlagDefinitionHandle MappedFeatureCache::build_model(const corvel::FeatureFull& feature) const {
  return build_flag_definition_(feature);
}

void MappedFeatureCache::cache_built_feature(std::shared_ptr<const corvel::FeatureFull> feature,
                                             evaluator::FlagDefinitionHandle model) {
  DependencyIds dependency_ids = dependency_ids_of(*feature);
  auto team = std::make_shared<const std::string>(feature->team_id);
  store_feature_entries(std::move(dependency_ids), std::move(team), std::move(model), std::move(feature));
}

void MappedFeatureCache::store_feature_entries(DependencyIds dependency_ids, std::shared_ptr<const std::string> team,
                                               evaluator::FlagDefinitionHandle model,
                                               std::shared_ptr<const corvel::FeatureFull> feature) {
  const std::lock_guard lock(key_changes_lock_);
  store_entries(std::move(dependency_ids), std::move(team), std::move(model), std::move(feature));
}

void MappedFeatureCache::store_entries(DependencyIds dependency_ids, std::shared_ptr<const std::string> team,
                                       evaluator::FlagDefinitionHandle model,
                                       std::shared_ptr<const corvel::FeatureFull> feature) {
  // Key and id are copied out because both are moved into the indexes below.
  std::string key = model->key;
  std::string id = model->id;
  count_key_change(key);
  features_.insert(key, CachedFeature{std::move(team), model, std::move(feature)});
  // The key is known now, so any missing record for it goes, whatever team it was recorded for.
  negative_.remove(key);
  feature_keys_by_id_.insert(id, std::move(key));
  dependency_ids_by_id_.insert(std::move(id), std::make_shared<const DependencyIds>(std::move(dependency_ids)));
  // Counted once all three are written (an insert into a full cache may also have evicted others).
  count_change();
}

void MappedFeatureCache::count_key_change(std::string_view key) noexcept {
  // Mostly empty: a change pays one look-up only while some fetch runs.
  if (watched_keys_.empty()) return;
  // An entry exists only while some ticket for the key is alive, so this counts changes for
  // fetches in flight only.
  if (auto watched = watched_keys_.find(key); watched != watched_keys_.end()) ++watched->second.changes;
}

MappedFeatureCache::KeyTicket MappedFeatureCache::key_ticket(std::string_view key) const {
  const std::lock_guard lock(key_changes_lock_);
  auto watched = watched_keys_.find(key);
  // A new entry starts at zero changes; the ticket snapshots the current count and
  // contents_changes_.
  if (watched == watched_keys_.end()) watched = watched_keys_.emplace(std::string(key), KeyTicket::WatchedKey{}).first;
  ++watched->second.tickets;
  return KeyTicket(*this, *watched, contents_changes_);
}

MappedFeatureCache::KeyTicket::~KeyTicket() {
  const std::lock_guard lock(store_.key_changes_lock_);
  // The last ticket erases the entry; find cannot miss, because the entry stays while its ticket
  // count is above zero.
  if (--watched_.second.tickets != 0) return;
  store_.watched_keys_.erase(store_.watched_keys_.find(watched_.first));
}

bool MappedFeatureCache::unchanged_since(const KeyTicket& ticket) const noexcept {
  // A ticket taken at contents 3 and changes 0 loses once a removal of the key raises changes to
  // 1, or once invalidate_all raises contents to 4.
  return ticket.contents_ == contents_changes_ && ticket.changes_ == ticket.watched_.second.changes;
}

evaluator::FlagDefinitionHandle MappedFeatureCache::cache_fetched_feature(
    const KeyTicket& ticket, std::shared_ptr<const corvel::FeatureFull> feature) {
  // Built before the lock: the stream's changes wait for nothing but the check and the store.
  evaluator::FlagDefinitionHandle model = build_model(*feature);
  DependencyIds dependency_ids = dependency_ids_of(*feature);
  auto team = std::make_shared<const std::string>(feature->team_id);
  const std::lock_guard lock(key_changes_lock_);
  // The model built above is dropped; the caller gets null and nothing is stored.
  if (!unchanged_since(ticket)) return nullptr;
  store_entries(std::move(dependency_ids), std::move(team), model, std::move(feature));
  return model;
}

bool MappedFeatureCache::remember_fetched_missing(const KeyTicket& ticket, std::string key, std::string team) {
  const std::lock_guard lock(key_changes_lock_);
  if (!unchanged_since(ticket)) return false;
  negative_.insert(std::move(key), std::move(team));
  return true;
}

void MappedFeatureCache::begin_contents_replacement() {
  const std::lock_guard lock(key_changes_lock_);
  // Fails every ticket already taken, without emptying anything.
  ++contents_changes_;
}

std::optional<std::string> MappedFeatureCache::remove_cached_feature(std::string_view key) {
  const std::lock_guard lock(key_changes_lock_);
  // A delete of a key that is being fetched must win even though the store does not hold it yet.
  count_key_change(key);
  // The id comes from the stored model; when the key is absent there is nothing to unindex.
  auto id = features_.read(key, [](const CachedFeature& entry) { return entry.model->id; });
  if (!id) return std::nullopt;
  features_.remove(key);
  auto indexed_key = feature_keys_by_id_.get(std::string_view(*id));
  // Flag id "f1" stored under "a" and then under "b" leaves f1 indexed to "b"; removing "a" then
  // keeps that index and returns nothing. When the index entry is missing, the removal goes on and
  // returns the id.
  if (indexed_key && *indexed_key != key) {
    count_change();
    return std::nullopt;
  }
  feature_keys_by_id_.remove(std::string_view(*id));
  dependency_ids_by_id_.remove(std::string_view(*id));
  count_change();
  return id;
}

evaluator::FlagDefinitionHandle MappedFeatureCache::get_model_by_id(std::string_view feature_id) const {
  follow_emptying_in_kept_handles();
  // The two look-ups are not atomic together: a change in between can leave the key unresolved,
  // which gives null.
  auto key = feature_keys_by_id_.get(feature_id);
  if (!key) return nullptr;
  auto model = features_.read(std::string_view(*key),
                              [](const CachedFeature& entry) { return runtime::per_thread_handle(entry.model); });
  return model ? std::move(*model) : nullptr;
}

std::optional<DependencyIds> MappedFeatureCache::get_dependency_ids(std::string_view feature_id) const {
  auto ids = dependency_ids_by_id_.get(feature_id);
  // A recorded but null pointer reads as nothing recorded.
  if (!ids || !*ids) return std::nullopt;
  return **ids;
}

std::vector<std::string> MappedFeatureCache::team_feature_keys(std::string_view team) const {
  std::vector<std::string> keys;
  for_each_team_feature(team, [&](const std::string& key, const CachedFeature&) { keys.push_back(key); });
  return keys;
}

std::vector<std::shared_ptr<const corvel::FeatureFull>> MappedFeatureCache::team_features(std::string_view team) const {
  std::vector<std::shared_ptr<const corvel::FeatureFull>> found;
  for_each_team_feature(team, [&](const std::string&, const CachedFeature& entry) { found.push_back(entry.feature); });
  return found;
}

std::vector<evaluator::FlagDefinitionHandle> MappedFeatureCache::team_models(std::string_view team) const {
  std::vector<evaluator::FlagDefinitionHandle> found;
  for_each_team_feature(team, [&](const std::string&, const CachedFeature& entry) { found.push_back(entry.model); });
  return found;
}

// Counts by a full scan of `features`, like the other team queries; the cost grows with the store,
// not the team.
std::uint64_t MappedFeatureCache::count_team(std::string_view team) const {
  std::uint64_t count = 0;
  for_each_team_feature(team, [&](const std::string&, const CachedFeature&) { ++count; });
  return count;
}

// The negative cache is left alone; it has its own fixed bound.
void MappedFeatureCache::reserve(std::uint64_t count) {
  features_.reserve(count);
  feature_keys_by_id_.reserve(count);
  dependency_ids_by_id_.reserve(count);
}

void MappedFeatureCache::invalidate_all() {
  const std::lock_guard lock(key_changes_lock_);
  // Raised first, under the lock, so fetches that started before the emptying cannot store into
  // the emptied caches.
  ++contents_changes_;
  features_.invalidate_all();
  feature_keys_by_id_.invalidate_all();
  dependency_ids_by_id_.invalidate_all();
  negative_.invalidate_all();
  // After the caches are empty: a reader that sees the new epoch reads nothing from before.
  emptied_.fetch_add(1, std::memory_order_acq_rel);
  count_change();
}

}  // namespace quennet::state
