#include "handlers/team_digest_cache.hpp"

#include <algorithm>
#include <utility>

#include "evaluator/prepared_rules.hpp"
#include "handlers/canonical_text.hpp"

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
        a->key != b->key || a->feature_type != b->feature_type ||
        a->dependencies.size() != b->dependencies.size()) {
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
  // Their addresses in address order.
  std::vector<const FlagDefinition*> held;
  std::string digest;
  std::unordered_map<const evaluator::PreparedRules*, Tail> tails;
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

std::optional<TeamDigestCache::Remembered> TeamDigestCache::reuse(std::string_view team,
                                                                  std::vector<const FlagDefinition*>& in_place,
                                                                  const std::vector<FlagDefinitionHandle>& resolved) {
  auto found = teams_.find(team);
  if (found == teams_.end()) return std::nullopt;
  const Team& entry = *found->second;
  if (entry.digest.empty() || entry.definitions.size() != in_place.size() + resolved.size()) return std::nullopt;
  // The store may have dropped a definition since it was seen: only one held here may be read.
  for (const FlagDefinition* definition : in_place) {
    if (!std::binary_search(entry.held.begin(), entry.held.end(), definition, std::less<const FlagDefinition*>())) {
      return std::nullopt;
    }
  }
  for (const auto& definition : resolved) in_place.push_back(definition.get());
  std::sort(in_place.begin(), in_place.end(),
            [](const FlagDefinition* left, const FlagDefinition* right) { return left->key < right->key; });
  for (std::size_t index = 0; index < in_place.size(); ++index) {
    if (!same_tree(entry.definitions[index].get(), in_place[index])) return std::nullopt;
  }
  return Remembered{entry.definitions, entry.digest};
}

const std::string& TeamDigestCache::digest(std::string_view team, const std::vector<FlagDefinitionHandle>& definitions) {
  Team& entry = team_entry(team);
  if (!entry.digest.empty() && entry.definitions.size() == definitions.size()) {
    bool same = true;
    for (std::size_t index = 0; same && index < definitions.size(); ++index) {
      same = same_tree(entry.definitions[index].get(), definitions[index].get());
    }
    if (same) return entry.digest;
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
  entry.definitions = definitions;
  entry.held.clear();
  for (const auto& definition : definitions) entry.held.push_back(definition.get());
  std::sort(entry.held.begin(), entry.held.end(), std::less<const FlagDefinition*>());
  entry.tails = std::move(tails);
  return entry.digest;
}

}  // namespace quennet::handlers
