#pragma once

// The bulk OFREP endpoint's per-worker memory of each team's definitions and their digest, so that
// an unchanged team is not written and hashed again on every request.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "evaluator/model.hpp"

namespace quennet::handlers {

// One worker's memory of the team definitions it served last and their digest: a team's H1 is
// reused while the resolved definitions are the same ones (stored definitions compared by identity,
// attached dependency trees by their parts), and each definition's stages-and-variants text is kept
// with its prepared rules. The remembered definitions are held, so an identical address is the same
// definition. Not thread-safe: one per worker.
class TeamDigestCache {
 public:
  TeamDigestCache();
  ~TeamDigestCache();
  TeamDigestCache(const TeamDigestCache&) = delete;
  TeamDigestCache& operator=(const TeamDigestCache&) = delete;

  struct Remembered {
    const std::vector<evaluator::FlagDefinitionHandle>& definitions;
    const std::string& digest;
  };
  // The remembered definitions of the team and their digest when the team's definitions now are the
  // same as those; nothing otherwise. `in_place` are stored definitions seen in the store and not
  // held by the caller: each must be, by address, one held here, and none is read. `resolved` are
  // definitions the caller holds, paired with held ones by key and compared by their parts.
  std::optional<Remembered> reuse(std::string_view team, std::vector<const evaluator::FlagDefinition*>& in_place,
                                  const std::vector<evaluator::FlagDefinitionHandle>& resolved);

  // H1 of the definitions (resolved, sorted by key), equal to definitions_digest(definitions);
  // remembered for the team.
  const std::string& digest(std::string_view team, const std::vector<evaluator::FlagDefinitionHandle>& definitions);

  // How many times a digest was computed afresh (for tests).
  std::uint64_t recomputations() const noexcept { return recomputations_; }

  // Working memory of the bulk endpoint, kept between its requests.
  struct Scratch {
    std::vector<const evaluator::FlagDefinition*> in_place;
    std::vector<evaluator::FlagDefinitionHandle> resolved;
  };
  Scratch& scratch() noexcept { return scratch_; }

 private:
  struct Team;
  struct TeamHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view team) const noexcept { return std::hash<std::string_view>{}(team); }
  };
  Team& team_entry(std::string_view team);

  std::unordered_map<std::string, std::unique_ptr<Team>, TeamHash, std::equal_to<>> teams_;
  std::uint64_t recomputations_ = 0;
  Scratch scratch_;
};

}  // namespace quennet::handlers
