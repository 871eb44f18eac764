#pragma once

// The store of flag definitions of the served team: each flag's protocol message, the engine model
// built from it and the owner team, two indexes by flag id, and the negative cache of keys the
// backend does not know. Each cache is safe for concurrent use by itself, so reads take no lock of
// the store's; every change goes through the store's functions, which hold one change lock across
// the caches, so that a fetched answer is checked and applied with no change in between. Nothing
// here fetches, decides or logs: the callers do.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cache/concurrent_cache.hpp"
#include "evaluator/model.hpp"
#include "proto/messages.hpp"

namespace quennet::state {

// Builds the engine model of one flag message (the HTTP API's converter); never fails.
using FlagDefinitionBuilder = evaluator::FlagDefinitionHandle (*)(const corvel::FeatureFull& feature);

// The identity part of a flag's engine model: id, key, type, `active`, and `enabled`, which is
// `active` and the kill switch. A converter adds the targeting to it.
evaluator::FlagDefinitionData flag_identity(const corvel::FeatureFull& feature);

struct CachedFeature {
  std::shared_ptr<const std::string> team;  // the message's team_id, possibly empty
  evaluator::FlagDefinitionHandle model;
  std::shared_ptr<const corvel::FeatureFull> feature;
};

using DependencyIds = std::vector<std::string>;

// Keys that the backend recently reported as unknown to a team: 10,000 keys, each forgotten 60
// seconds after its latest insertion. Each key is recorded with the team whose client asked, and
// answers for that team only: when the edge changes teams, readers see the new team before the
// cache is emptied, and a fetch of the old team may still be finishing, so a key that the old team
// missed must not read as missing for the new one meanwhile.
class NegativeFeatureCache {
 public:
  static constexpr std::uint64_t max_capacity = 10'000;
  static constexpr std::chrono::seconds time_to_live{60};

  explicit NegativeFeatureCache(std::shared_ptr<const runtime::TimeSource> time = nullptr);

  // Whether the key is recorded as unknown to `team` (byte comparison).
  bool contains(std::string_view key, std::string_view team) const {
    return keys_.read(key, [team](const std::string& recorded_for) { return recorded_for == team; }).value_or(false);
  }
  // Records the key for `team`, replacing a record of the key for any team.
  void insert(std::string key, std::string team) { keys_.insert(std::move(key), std::move(team)); }
  // Forgets the key, whatever team it was recorded for.
  void remove(std::string_view key) { keys_.remove(key); }
  void invalidate_all() { keys_.invalidate_all(); }
  std::uint64_t entry_count() const { return keys_.entry_count(); }

 private:
  cache::TextKeyCache<std::string> keys_;
};

class MappedFeatureCache {
 public:
  // Every cache but `negative` holds at most `max_capacity` entries and never expires.
  MappedFeatureCache(std::uint64_t max_capacity, FlagDefinitionBuilder build_flag_definition,
                     std::shared_ptr<const runtime::TimeSource> time = nullptr);

  MappedFeatureCache(const MappedFeatureCache&) = delete;
  MappedFeatureCache& operator=(const MappedFeatureCache&) = delete;

  // The model stored under the key when its owner team equals `team` byte for byte; null otherwise.
  // Counts as a use of the entry.
  evaluator::FlagDefinitionHandle get_cached_feature(std::string_view key, std::string_view team) const;
  // The whole entry under the key, whatever its team.
  std::optional<CachedFeature> get_entry(std::string_view key) const;
  // Builds the model, stores the flag with its indexes and returns the stored model. No team check.
  evaluator::FlagDefinitionHandle cache_feature(std::shared_ptr<const corvel::FeatureFull> feature);
  // The two halves of cache_feature, so that a bulk load builds models on several threads and
  // stores them in its own order: the model of the flag (stores nothing; any thread), and the store
  // of the flag with a model that build_model() made from it.
  evaluator::FlagDefinitionHandle build_model(const corvel::FeatureFull& feature) const;
  void cache_built_feature(std::shared_ptr<const corvel::FeatureFull> feature, evaluator::FlagDefinitionHandle model);
  // Stores an already built model; each step completes before the next.
  void store_feature_entries(DependencyIds dependency_ids, std::shared_ptr<const std::string> team,
                             evaluator::FlagDefinitionHandle model, std::shared_ptr<const corvel::FeatureFull> feature);
  // Removes the key whatever its team; returns the flag's id when the id indexes belonged to this key
  // (or were gone), nothing when the key was not stored or the id now belongs to another key. Counts
  // as a change of the key for fetches in flight even when nothing was stored under it.
  std::optional<std::string> remove_cached_feature(std::string_view key);

  // What a fetch of a key from the backend saw of the store before it asked, held while the fetch
  // runs. The backend's answer may be older than a change the update stream applied while the call
  // ran; it is applied only when no change of the key (a store, or a removal even of a key not
  // held), and no emptying or replacement of the store's contents, came between taking the ticket
  // and applying the answer, and never while such a change runs. Changes of other keys, and other
  // fetches storing their flags, never make it lose. Changes are counted only for keys that have a
  // ticket alive, so memory follows the fetches in flight. Take the ticket before the look-up that
  // sends the fetch to the backend (or look again after taking it), so that no change slips in
  // between; it must not outlive the store.
  class KeyTicket {
   public:
    KeyTicket(const KeyTicket&) = delete;
    KeyTicket& operator=(const KeyTicket&) = delete;
    ~KeyTicket();

   private:
    friend class MappedFeatureCache;
    struct WatchedKey {
      std::uint64_t changes = 0;
      std::uint64_t tickets = 0;
    };
    using Watched = std::pair<const std::string, WatchedKey>;
    KeyTicket(const MappedFeatureCache& store, Watched& watched, std::uint64_t contents) noexcept
        : store_(store), watched_(watched), contents_(contents), changes_(watched.second.changes) {}

    const MappedFeatureCache& store_;
    Watched& watched_;
    std::uint64_t contents_;
    std::uint64_t changes_;
  };
  KeyTicket key_ticket(std::string_view key) const;
  // Stores a fetched flag as cache_feature does, unless its key changed since `ticket` (taken for
  // the flag's key) was; returns the stored model, or null when the store's own state wins.
  evaluator::FlagDefinitionHandle cache_fetched_feature(const KeyTicket& ticket,
                                                        std::shared_ptr<const corvel::FeatureFull> feature);
  // Records in `negative` that the backend does not know `key` for `team`, unless the key changed
  // since `ticket` (taken for that key) was; returns whether it was recorded.
  bool remember_fetched_missing(const KeyTicket& ticket, std::string key, std::string team);
  // Every fetch whose ticket was taken before this call loses. A load that replaces the whole
  // team's flags calls it before it works out which of the held keys to remove, so that a fetched
  // flag is either among those keys or not stored at all.
  void begin_contents_replacement();
  // The model of the flag with this id, whatever its team.
  evaluator::FlagDefinitionHandle get_model_by_id(std::string_view feature_id) const;
  // A copy of the dependency ids recorded for this id (an empty list for a flag without
  // dependencies); none when nothing is recorded.
  std::optional<DependencyIds> get_dependency_ids(std::string_view feature_id) const;

  // Team scans over `features`, in the cache's iteration order. `visit(key, entry)` runs for every
  // entry owned by `team` (byte comparison) under a shard's shared lock: keep it short and do not
  // use the store from it, not even to read (a read lock taken twice can meet a waiting writer).
  template <class F>
  void for_each_team_feature(std::string_view team, F&& visit) const {
    features_.for_each([&](const std::string& key, const CachedFeature& entry) {
      if (entry.team && *entry.team == team) visit(key, entry);
    });
  }
  std::vector<std::string> team_feature_keys(std::string_view team) const;
  std::vector<std::shared_ptr<const corvel::FeatureFull>> team_features(std::string_view team) const;
  // The models of the team, for the bulk evaluation, which orders them itself.
  std::vector<evaluator::FlagDefinitionHandle> team_models(std::string_view team) const;
  std::uint64_t count_team(std::string_view team) const;

  // Makes room for `count` more flags in the flag caches ahead of a bulk load.
  void reserve(std::uint64_t count);

  // Empties all four caches (the team switch) and then moves emptied_epoch(). Fetches in flight
  // lose.
  void invalidate_all();

  // How many times the store was emptied. Per-thread memories of what was read from the store
  // follow it (runtime::ThreadMemo::follow_epoch), so that each thread lets go of the definitions
  // of the team the edge no longer serves at its next look-up rather than keep them until other
  // flags take their places. The reads above do so for the thread's handles of stored models.
  std::uint64_t emptied_epoch() const noexcept { return emptied_.load(std::memory_order_acquire); }

  // Which contents of the store a result derived from it was computed from, so that readers can
  // keep such a result until the store changes instead of deriving it per request. Read it before
  // reading the store: every change of the flags or their indexes through the functions above
  // (not of `negative`) counts after it is complete, so an equal version later means that no
  // change completed since. Versions of different stores never compare equal.
  struct Version {
    std::uint64_t store = 0;
    std::uint64_t changes = 0;
    bool operator==(const Version&) const = default;
  };
  Version version() const noexcept { return Version{serial_, changes_.load(std::memory_order_acquire)}; }

  // The caches, to read and scan; they change only through the functions above.
  const cache::TextKeyCache<CachedFeature>& features() const noexcept { return features_; }
  const cache::TextKeyCache<std::string>& feature_keys_by_id() const noexcept { return feature_keys_by_id_; }
  const cache::TextKeyCache<std::shared_ptr<const DependencyIds>>& dependency_ids_by_id() const noexcept {
    return dependency_ids_by_id_;
  }
  const NegativeFeatureCache& negative() const noexcept { return negative_; }

 private:
  // Tests stand in for an eviction of a single index entry through it.
  friend struct FeatureStoreTestAccess;

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  // Under key_changes_lock_: counts a change of the key for the fetches that watch it.
  void count_key_change(std::string_view key) noexcept;

  void count_change() noexcept { changes_.fetch_add(1, std::memory_order_acq_rel); }
  void follow_emptying_in_kept_handles() const;
  // Under key_changes_lock_.
  bool unchanged_since(const KeyTicket& ticket) const noexcept;
  void store_entries(DependencyIds dependency_ids, std::shared_ptr<const std::string> team,
                     evaluator::FlagDefinitionHandle model, std::shared_ptr<const corvel::FeatureFull> feature);

  cache::TextKeyCache<CachedFeature> features_;
  cache::TextKeyCache<std::string> feature_keys_by_id_;
  cache::TextKeyCache<std::shared_ptr<const DependencyIds>> dependency_ids_by_id_;
  NegativeFeatureCache negative_;

  FlagDefinitionBuilder build_flag_definition_;
  const std::uint64_t serial_;
  // On a line of their own: every worker reads them per request, and nothing written often may
  // share it.
  alignas(64) std::atomic<std::uint64_t> changes_{0};
  std::atomic<std::uint64_t> emptied_{0};

  // Held by every change of the flags (not by reads), so that a fetched answer is checked and
  // applied with no change in between. Only the update stream, the loaders and fetches that the
  // store missed take it; a request answered from the store never does. Off the line of the counts
  // above, which every request reads.
  alignas(64) mutable std::mutex key_changes_lock_;
  // How many times the contents were emptied or replaced, and each key's count of changes while a
  // fetch of it runs (an entry per key with tickets alive; nodes stay put, so tickets point at theirs).
  std::uint64_t contents_changes_ = 0;
  mutable std::unordered_map<std::string, KeyTicket::WatchedKey, TextHash, std::equal_to<>> watched_keys_;
};

}  // namespace quennet::state
