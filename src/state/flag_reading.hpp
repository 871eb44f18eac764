#pragma once

// The flags a request asks for, read from the feature store for the client's team through this
// thread's memory of the flags it looked up: most requests ask for a few hot flags and find them
// without the store's lock, its map or a count that every worker shares. Nothing here asks the
// backend; a look-up tells when only the backend can answer.

#include <string>
#include <string_view>
#include <utility>

#include "evaluator/model.hpp"
#include "runtime/synchronous_use.hpp"
#include "state/feature_store.hpp"

namespace quennet::state {

struct AppState;

// What the store-side look-up has for a key of a team.
struct CachedFlagLookup {
  evaluator::FlagDefinitionHandle definition;  // set when the store holds the flag for the team
  bool fetch = false;                          // set when only the backend can tell
};

// The stored definition of `key` for `team` (no dependencies attached); not found, without
// asking, for a key the backend reported as unknown to the team while the edge serves it; `fetch`
// otherwise. A key recorded as unknown to another team is asked for again, even while a team change
// has yet to empty the negative cache. The thread remembers a fixed number of the definitions it
// found until the store changes.
CachedFlagLookup look_up_cached_flag(const AppState& state, std::string_view key, std::string_view team);

// Records that the backend does not know `key` for `team`, when the edge serves that team and the
// key did not change since `ticket` (MappedFeatureCache::key_ticket, taken before the fetch that
// asked) was taken, so that look-ups answer not found without asking for a while; returns whether
// it was recorded.
bool remember_missing_flag(AppState& state, const MappedFeatureCache::KeyTicket& ticket, std::string_view key,
                           std::string_view team);

// Everything this thread remembers of the store's definitions (the flags it looked up, the trees
// it resolved, its handles of stored definitions) lets go of what it holds when the store was
// emptied (the edge changed teams) since the thread last looked. Each flag look-up, single or bulk,
// does it first, so that a worker lets go of the old team's definitions at its next flag request,
// whatever that request finds. Until then an idle worker keeps them: at most the memories' fixed
// number of slots, and one team's definitions for the bulk answers. While a borrowed flag is in use
// on the thread it is put off to the first look-up after that use.
void follow_store_emptying(const MappedFeatureCache& store);

class BorrowedFlag;

// What may use a borrowed flag: a call that is done with it when it returns, so its result is no
// awaitable (a coroutine's body would run after the borrow ended).
template <class Use>
concept BorrowedFlagUse = runtime::SynchronousUse<Use, const BorrowedFlag&>;

template <BorrowedFlagUse Use>
decltype(auto) use_cached_flag_with_dependencies(const AppState& state, std::string_view key, std::string_view team,
                                                 Use&& use);

// A flag lent from this thread's memory for the length of one call (use_cached_flag_with_dependencies):
// a request answered at once takes no count of a definition that every worker holds. Look-ups made
// during that call on this thread, of any flag, leave the lent one where it is: one that would take
// its place keeps its own answer instead, and the store's emptying is followed after the call.
class BorrowedFlag {
 public:
  // The definition with its dependencies attached; null for a key known as missing, or with fetch().
  const evaluator::FlagDefinition* definition() const noexcept { return definition_; }
  // Only the backend can tell: the store holds no such flag for the team, and the key is not known
  // as missing.
  bool fetch() const noexcept { return fetch_; }

  BorrowedFlag(const BorrowedFlag&) = delete;
  BorrowedFlag& operator=(const BorrowedFlag&) = delete;
  ~BorrowedFlag();

 private:
  template <BorrowedFlagUse Use>
  friend decltype(auto) use_cached_flag_with_dependencies(const AppState& state, std::string_view key,
                                                          std::string_view team, Use&& use);
  BorrowedFlag(const AppState& state, std::string_view key, std::string_view team);

  const evaluator::FlagDefinition* definition_ = nullptr;
  bool fetch_ = false;
  bool lends_slot_ = false;
  // The definition, when this borrow holds it itself rather than lending a slot of the memory.
  evaluator::FlagDefinitionHandle held_;
};

// Calls `use` with what look_up_cached_flag finds for `key` of `team`, with a found definition's
// dependencies attached (load_flag_with_dependencies), and returns what `use` returns: an answer
// returned as a value is made in the caller's variable. The definition is borrowed for the call.
template <BorrowedFlagUse Use>
decltype(auto) use_cached_flag_with_dependencies(const AppState& state, std::string_view key, std::string_view team,
                                                 Use&& use) {
  const BorrowedFlag borrowed(state, key, team);
  return std::forward<Use>(use)(borrowed);
}

}  // namespace quennet::state
