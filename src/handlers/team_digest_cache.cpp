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
  // Their addresses in address order, each with its place in `definitions`.
  struct Held {
    const FlagDefinition* definition;
    std::size_t index;  // in `definitions`
  };
  std::vector<Held> held;
  std::vector<bool> matched;  // working memory of reuse()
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
  Team& entry = *found->second;
  const std::size_t count = entry.definitions.size();
  if (entry.digest.empty() || count != in_place.size() + resolved.size()) return std::nullopt;
  // Each definition seen now must pair off with a distinct remembered one; with the counts equal,
  // every remembered one is then seen. The store may have dropped a definition since it was seen,
  // so one seen in place is matched by its address alone and never read.
  entry.matched.assign(count, false);
  auto take = [&](std::size_t index) {
    if (entry.matched[index]) return false;
    entry.matched[index] = true;
    return true;
  };
  for (const FlagDefinition* definition : in_place) {
    auto held = std::lower_bound(entry.held.begin(), entry.held.end(), definition,
                                 [](const Team::Held& left, const FlagDefinition* right) {
                                   return std::less<const FlagDefinition*>()(left.definition, right);
                                 });
    if (held == entry.held.end() || held->definition != definition || !take(held->index)) return std::nullopt;
  }
  // The remembered definitions are in key order.
  for (const auto& definition : resolved) {
    auto same_key = std::lower_bound(entry.definitions.begin(), entry.definitions.end(), definition->key,
                                     [](const FlagDefinitionHandle& left, const std::string& key) { return left->key < key; });
    bool paired = false;
    for (; !paired && same_key != entry.definitions.end() && (*same_key)->key == definition->key; ++same_key) {
      const auto index = static_cast<std::size_t>(same_key - entry.definitions.begin());
      paired = !entry.matched[index] && same_tree(same_key->get(), definition.get()) && take(index);
    }
    if (!paired) return std::nullopt;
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
  for (std::size_t index = 0; index < definitions.size(); ++index) {
    entry.held.push_back(Team::Held{definitions[index].get(), index});
  }
  std::sort(entry.held.begin(), entry.held.end(), [](const Team::Held& left, const Team::Held& right) {
    return std::less<const FlagDefinition*>()(left.definition, right.definition);
  });
  entry.tails = std::move(tails);
  return entry.digest;
}

}  // namespace quennet::handlers
