#include "handlers/detail/team_digest_cache.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "evaluator/prepared_rules.hpp"
#include "handlers/detail/canonical_text.hpp"
#include "state/app_state.hpp"
#include "state/flag_dependencies.hpp"
#include "state/flag_reading.hpp"

namespace quennet::handlers {

using evaluator::FlagDefinition;
using evaluator::FlagDefinitionHandle;

namespace {

// Whether two resolved definitions have the same canonical text: the same handle, or the same
// identity, flags and prepared rules with the same dependencies in the same order.
bool same_tree(const FlagDefinition* left, const FlagDefinition* right) {
  std::vector<std::pair<const FlagDefinition*, const FlagDefinition*>> pending{{left, right}};
  while (!pending.empty()) {
    auto [a, b] = pending.back();
    pending.pop_back();
    if (a == b) continue;
    if (a == nullptr || b == nullptr) return false;
    if (a->rules != b->rules || a->active != b->active || a->enabled != b->enabled || a->id != b->id ||
        a->key != b->key || a->feature_type != b->feature_type || a->dependencies.size() != b->dependencies.size()) {
      return false;
    }
    for (std::size_t index = 0; index < a->dependencies.size(); ++index) {
      pending.emplace_back(a->dependencies[index].get(), b->dependencies[index].get());
    }
  }
  return true;
}

}  // namespace

struct TeamDigestCache::Team {
  struct Tail {
    std::shared_ptr<const evaluator::PreparedRules> rules;  // keeps the key's address in use
    std::string text;
  };
  std::vector<FlagDefinitionHandle> definitions;
  std::string digest;
  std::unordered_map<const evaluator::PreparedRules*, Tail> tails;
  // The version of the store that `definitions` were taken from; none when they were handed in.
  std::optional<state::MappedFeatureCache::Version> taken_at;
};

TeamDigestCache::TeamDigestCache() = default;
TeamDigestCache::~TeamDigestCache() = default;

TeamDigestCache::Team& TeamDigestCache::team_entry(std::string_view team) {
  // A worker meets few teams; forget them all rather than grow without bound.
  constexpr std::size_t max_teams = 16;
  auto found = teams_.find(team);
  if (found == teams_.end()) {
    if (teams_.size() >= max_teams) teams_.clear();
    found = teams_.emplace(std::string(team), std::make_unique<Team>()).first;
  }
  return *found->second;
}

TeamDigestCache::Served TeamDigestCache::served(const state::AppState& state, std::string_view team) {
  const state::MappedFeatureCache& store = *state.stores.feature_cache;
  // Read before the store, as the version is: definitions taken before an emptying were taken
  // under the older epoch, and go at the next call.
  if (const std::uint64_t epoch = store.emptied_epoch(); epoch != store_epoch_) {
    teams_.clear();
    store_epoch_ = epoch;
  }
  state::follow_store_emptying(store);
  // Read before the store, so that a change completing while the definitions are taken leaves
  // them behind.
  const state::MappedFeatureCache::Version version = store.version();
  Team& entry = team_entry(team);
  if (entry.taken_at == version) return Served(entry.definitions, entry.digest);

  ++store_reads_;
  // Held, so that they outlive a change of the store while they are served.
  std::vector<FlagDefinitionHandle> definitions = store.team_models(team);
  std::erase(definitions, nullptr);
  for (auto& definition : definitions) definition = state::load_flag_with_dependencies(store, std::move(definition));
  std::stable_sort(
      definitions.begin(), definitions.end(),
      [](const FlagDefinitionHandle& left, const FlagDefinitionHandle& right) { return left->key < right->key; });
  remember_digest(team, std::move(definitions));
  entry.taken_at = version;
  return Served(entry.definitions, entry.digest);
}

std::string TeamDigestCache::digest(std::string_view team, std::vector<FlagDefinitionHandle> definitions) {
  remember_digest(team, std::move(definitions));
  return team_entry(team).digest;
}

void TeamDigestCache::remember_digest(std::string_view team, std::vector<FlagDefinitionHandle> definitions) {
  Team& entry = team_entry(team);
  entry.taken_at.reset();
  if (!entry.digest.empty() && entry.definitions.size() == definitions.size()) {
    bool same = true;
    for (std::size_t index = 0; same && index < definitions.size(); ++index) {
      same = same_tree(entry.definitions[index].get(), definitions[index].get());
    }
    if (same) {
      // The newer handles, so that the older ones are not kept alive after the store let them go.
      entry.definitions = std::move(definitions);
      return;
    }
  }

  ++recomputations_;
  // Tails of the rules used now, taken over from the last computation where they were known.
  std::unordered_map<const evaluator::PreparedRules*, Team::Tail> tails;
  auto write_tail = [&](std::string& out, const FlagDefinition& written) {
    const evaluator::PreparedRules* key = written.rules.get();
    auto known = tails.find(key);
    if (known == tails.end()) {
      Team::Tail tail;
      if (auto previous = entry.tails.find(key); previous != entry.tails.end()) {
        tail = std::move(previous->second);
        entry.tails.erase(previous);
      } else {
        tail.rules = written.rules;
        write_canonical_tail(tail.text, written);
      }
      known = tails.emplace(key, std::move(tail)).first;
    }
    out += known->second.text;
  };
  std::vector<std::string> texts;
  texts.reserve(definitions.size());
  for (const auto& definition : definitions) {
    std::string text;
    write_canonical(text, *definition, write_tail);
    texts.push_back(std::move(text));
  }
  entry.digest = digest_of_sorted_texts(texts);
  entry.definitions = std::move(definitions);
  entry.tails = std::move(tails);
}

}  // namespace quennet::handlers
