#include "state/flag_reading.hpp"

#include <cstdint>

#include "common/hash_mixing.hpp"
#include "runtime/per_thread_handle.hpp"
#include "runtime/thread_memo.hpp"
#include "state/app_state.hpp"
#include "state/detail/resolution_memory.hpp"
#include "state/flag_dependencies.hpp"

namespace quennet::state {

namespace {

// A definition a thread cached for a key and team, stamped with the store's version read
// before the store was. An equal version later means no change of the store completed since, so
// the definition is what reading the store again would give; most requests ask for a few hot flags
// and then read neither the store's lock nor its map. The store's eviction still sees the flags in
// use: it runs only within a change, after which every thread reads the store again.
struct CachedFlag {
  evaluator::FlagDefinitionHandle definition;
  evaluator::FlagDefinitionHandle resolved;  // with its dependencies, once asked for
};

// Bounded: a fixed number of slots per thread, each holding its definitions alive until it is
// taken for another key or found empty, the store is emptied (released at the thread's next
// look-up) or the thread ends.
using CachedFlags = runtime::ThreadMemo<runtime::TextPairKey, CachedFlag, MappedFeatureCache::Version>;
thread_local CachedFlags cached_flags;

// The memory's entry that a borrowed flag lends while its use runs, if any: look-ups leave it as
// it is until the use returns.
constinit thread_local const CachedFlag* lent_flag = nullptr;

// The thread's memory of the definition the store holds for the key and team, read from the store
// when the memory has none of the store's current version; null when the store holds none. When
// the entry that the key's slot holds is lent, the answer read is kept in `unlent` instead.
CachedFlag* cached_flag(const MappedFeatureCache& store, std::string_view key, std::string_view team,
                        CachedFlag& unlent) {
  follow_store_emptying(store);
  const MappedFeatureCache::Version version = store.version();
  const runtime::TextPairView asked{key, team};
  CachedFlags::Slot& slot = cached_flags.slot(common::short_text_hash(key));
  if (slot.hits(asked, version)) return &slot.value();
  evaluator::FlagDefinitionHandle definition = store.get_cached_feature(key, team);
  if (&slot.value() == lent_flag) {
    if (!definition) return nullptr;
    unlent.definition = std::move(definition);
    return &unlent;
  }
  if (!definition) {
    slot.forget();
    return nullptr;
  }
  return &slot.remember(asked, version, CachedFlag{std::move(definition), nullptr});
}

// As cached_flag, with the flag's dependencies attached.
CachedFlag* cached_flag_with_dependencies(const MappedFeatureCache& store, std::string_view key, std::string_view team,
                                          CachedFlag& unlent) {
  CachedFlag* cached = cached_flag(store, key, team, unlent);
  if (cached && !cached->resolved) cached->resolved = load_flag_with_dependencies(store, cached->definition);
  return cached;
}

// A key the backend reported as unknown to the team while the edge serves it: not found without
// asking. The negative cache first: most keys are not in it (it is mostly empty, which its count
// tells without a look-up), and the team check reads a lock that every worker shares. A key
// recorded for another team is asked for again, even while a team change has yet to empty the
// cache.
bool known_as_missing(const AppState& state, std::string_view key, std::string_view team) {
  const NegativeFeatureCache& negative = state.stores.feature_cache->negative();
  return negative.entry_count() != 0 && negative.contains(key, team) && serves_team(state, team);
}

}  // namespace

void follow_store_emptying(const MappedFeatureCache& store) {
  const std::uint64_t epoch = store.emptied_epoch();
  // Every request passes here: one plain thread-local compare when nothing was emptied.
  constinit thread_local std::uint64_t followed = 0;
  if (epoch == followed) return;
  // The lent entry stays until its use returns; the first look-up after that follows the emptying.
  if (lent_flag != nullptr) return;
  followed = epoch;
  cached_flags.follow_epoch(epoch);
  follow_store_emptying_in_resolutions(epoch);
  runtime::kept_handles<evaluator::FlagDefinition>().follow_epoch(epoch);
}

CachedFlagLookup look_up_cached_flag(const AppState& state, std::string_view key, std::string_view team) {
  if (known_as_missing(state, key, team)) return CachedFlagLookup{};
  CachedFlag unlent;
  if (const CachedFlag* cached = cached_flag(*state.stores.feature_cache, key, team, unlent))
    return CachedFlagLookup{cached->definition, false};
  return CachedFlagLookup{nullptr, true};
}

bool remember_missing_flag(AppState& state, const MappedFeatureCache::KeyTicket& ticket, std::string_view key,
                           std::string_view team) {
  if (!serves_team(state, team)) return false;
  // Recorded for the team: should the edge have changed teams since the check, the key still never
  // reads as missing for the new one.
  return state.stores.feature_cache->remember_fetched_missing(ticket, std::string(key), std::string(team));
}

BorrowedFlag::BorrowedFlag(const AppState& state, std::string_view key, std::string_view team) {
  if (known_as_missing(state, key, team)) return;
  CachedFlag unlent;
  CachedFlag* cached = cached_flag_with_dependencies(*state.stores.feature_cache, key, team, unlent);
  if (!cached) {
    fetch_ = true;
    return;
  }
  definition_ = cached->resolved.get();
  // One entry is lent at a time: a borrow made while another one's use runs holds its definition
  // itself.
  if (lent_flag != nullptr) {
    held_ = cached->resolved;
    return;
  }
  lent_flag = cached;
  lends_slot_ = true;
}

BorrowedFlag::~BorrowedFlag() {
  if (lends_slot_) lent_flag = nullptr;
}

}  // namespace quennet::state
