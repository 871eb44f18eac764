#pragma once

// The bulk OFREP endpoint's per-worker memory of each team's served definitions and their digest,
// taken from the feature store once per change of it rather than on every request.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "evaluator/model.hpp"
#include "runtime/synchronous_use.hpp"

namespace quennet::state {
struct AppState;
}  // namespace quennet::state

namespace quennet::handlers {

// One worker's memory of the teams it served: a team's definitions as the bulk endpoint serves
// them, with their H1, kept for the version of the feature store they were taken from. When the
// store has changed, the definitions are taken afresh and H1 is computed again only when they
// differ (stored definitions compared by identity, attached dependency trees by their parts); each
// definition's stages-and-variants text is kept with its prepared rules. Once the store was emptied
// (the edge changed teams) the first call forgets every team, so that a worker keeps no team's
// definitions that the store let go. Not thread-safe: one per worker.
class TeamDigestCache {
 public:
  TeamDigestCache();
  ~TeamDigestCache();
  TeamDigestCache(const TeamDigestCache&) = delete;
  TeamDigestCache& operator=(const TeamDigestCache&) = delete;

  // The held definitions of a team with their dependencies attached, sorted by key (stable), and
  // their H1, lent from this memory for the length of one call (use_served).
  class Served {
   public:
    const std::vector<evaluator::FlagDefinitionHandle>& definitions;
    const std::string& digest;

    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

   private:
    friend class TeamDigestCache;
    Served(const std::vector<evaluator::FlagDefinitionHandle>& definitions, const std::string& digest)
        : definitions(definitions), digest(digest) {}
  };
  // Calls `use` with what the team is served and returns what `use` returns. A call of this memory
  // may replace what it lent, so nothing of it is kept past `use`.
  template <runtime::SynchronousUse<const Served&> Use>
  decltype(auto) use_served(const state::AppState& state, std::string_view team, Use&& use) {
    return std::forward<Use>(use)(served(state, team));
  }

  // H1 of the definitions (resolved, sorted by key), equal to definitions_digest(definitions);
  // remembered for the team.
  std::string digest(std::string_view team, std::vector<evaluator::FlagDefinitionHandle> definitions);

  // How many times a digest was computed afresh, and how many times a team's definitions were
  // taken from the store (for tests).
  std::uint64_t recomputations() const noexcept { return recomputations_; }
  std::uint64_t store_reads() const noexcept { return store_reads_; }

 private:
  Served served(const state::AppState& state, std::string_view team);
  // digest() without handing the digest back.
  void remember_digest(std::string_view team, std::vector<evaluator::FlagDefinitionHandle> definitions);

  struct Team;
  struct TeamHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view team) const noexcept { return std::hash<std::string_view>{}(team); }
  };
  Team& team_entry(std::string_view team);

  std::unordered_map<std::string, std::unique_ptr<Team>, TeamHash, std::equal_to<>> teams_;
  std::uint64_t recomputations_ = 0;
  std::uint64_t store_reads_ = 0;
  // The feature store's emptied_epoch() at the last call of served().
  std::uint64_t store_epoch_ = 0;
};

}  // namespace quennet::handlers
