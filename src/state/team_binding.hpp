#pragma once

// The flag team the edge serves: bound by the first report of the configured client's team and
// replaced only by a report that the backend confirmed (see switch_team in state/app_state.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/read_mostly_mutex.hpp"

namespace quennet::state {

enum class TeamBindOutcome : std::uint8_t {
  Bound = 0,     // no team was bound; the reported team is now bound
  Same = 1,      // the reported team is the bound team
  Replaced = 2,  // a confirmed report named another team, which is now bound
  Kept = 3,      // an empty report, or a provisional report of another team; nothing changed
};

std::string_view to_text(TeamBindOutcome outcome);

class TeamBinding {
 public:
  TeamBinding() = default;
  TeamBinding(const TeamBinding&) = delete;
  TeamBinding& operator=(const TeamBinding&) = delete;

  // A copy of the bound team; none before the first report.
  std::optional<std::string> team() const;
  // Whether the binding rests on provisional reports only.
  bool provisional() const;
  // The bound team and its flag, read together.
  std::pair<std::optional<std::string>, bool> read() const;
  // True when a team is bound and equals `team` byte for byte.
  bool is_bound_to(std::string_view team) const;

 private:
  friend TeamBindOutcome check_reported_team(TeamBinding& binding, std::string_view reported, bool provisional);

  // Read by every request of the edge's own client and every flag look-up; written at binding.
  mutable runtime::ReadMostlyMutex mutex_;
  std::optional<std::string> team_;
  bool provisional_ = false;
};

// Applies one report of the configured client's team. `provisional` is true for a snapshot file or
// a credential check, false for the update stream's check against the backend. Logs INFO "Edge
// serves features of team '{}'" when it binds, WARN when it keeps the binding against a provisional
// report of another team; a replacement is logged by switch_team.
TeamBindOutcome check_reported_team(TeamBinding& binding, std::string_view reported, bool provisional);

}  // namespace quennet::state
