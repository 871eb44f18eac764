/*
 * Reads and applies reports of the configured client's team under TeamBinding's read-mostly mutex.
 * The getters take a shared lock. check_reported_team first tries a shared lock for the common
 * provisional match, then takes the exclusive lock to bind, confirm or replace. Log lines are
 * written only after the lock is let go.
 */
#include "state/team_binding.hpp"

#include <mutex>
#include <shared_mutex>

#include "logging/logging.hpp"

namespace quennet::state {

std::string_view to_text(TeamBindOutcome outcome) {
  switch (outcome) {
    case TeamBindOutcome::Bound: return "Bound";
    case TeamBindOutcome::Same: return "Same";
    case TeamBindOutcome::Replaced: return "Replaced";
    case TeamBindOutcome::Kept: return "Kept";
  }
  // Reached only for a value outside the four enumerators.
  return "Kept";
}

std::optional<std::string> TeamBinding::team() const {
  std::shared_lock lock(mutex_);
  return team_;
}

bool TeamBinding::provisional() const {
  std::shared_lock lock(mutex_);
  return provisional_;
}

std::pair<std::optional<std::string>, bool> TeamBinding::read() const {
  std::shared_lock lock(mutex_);
  return {team_, provisional_};
}

bool TeamBinding::is_bound_to(std::string_view team) const {
  std::shared_lock lock(mutex_);
  return team_ && *team_ == team;
}

TeamBindOutcome check_reported_team(TeamBinding& binding, std::string_view reported, bool provisional) {
  if (reported.empty()) return TeamBindOutcome::Kept;
  // Every request of the edge's own client reports its team: the usual answer needs only a read.
  if (provisional) {
    std::shared_lock lock(binding.mutex_);
    if (binding.team_ && *binding.team_ == reported) return TeamBindOutcome::Same;
  }
  // Copied under the lock so that the warning can name the bound team after the lock is let go.
  std::optional<std::string> refused_for;
  {
    // Between the shared and the exclusive lock another report may have bound a team, so every
    // case is checked again here.
    std::unique_lock lock(binding.mutex_);
    if (!binding.team_) {
      binding.team_ = std::string(reported);
      binding.provisional_ = provisional;
      lock.unlock();
      logging::get("quennet")->info("Edge serves features of team '{}'", reported);
      return TeamBindOutcome::Bound;
    }
    if (*binding.team_ == reported) {
      // A confirmed report of the bound team confirms the binding, but a provisional one never
      // makes a confirmed binding provisional again.
      if (!provisional) binding.provisional_ = false;
      return TeamBindOutcome::Same;
    }
    if (!provisional) {
      binding.team_ = std::string(reported);
      binding.provisional_ = false;
      return TeamBindOutcome::Replaced;
    }
    refused_for = *binding.team_;
  }
  logging::get("quennet")->warn("Configured client reported team '{}', but the edge already serves team '{}'", reported,
                                *refused_for);
  return TeamBindOutcome::Kept;
}

}  // namespace quennet::state
