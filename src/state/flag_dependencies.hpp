#pragma once

// A stored flag with its dependency flags attached, as the engine evaluates it: the store records
// dependencies by id, and the definitions it holds carry none. Each thread remembers the trees it
// resolved, for one version of the store.

#include <memory>
#include <string_view>
#include <unordered_map>

#include "evaluator/model.hpp"
#include "state/feature_store.hpp"

namespace quennet::state {

// The flags that one resolution may reach: definitions and their recorded dependency ids, by id.
// Views point into the held definitions and id lists.
struct DependencyGraph {
  std::unordered_map<std::string_view, evaluator::FlagDefinitionHandle> definitions;
  std::unordered_map<std::string_view, std::shared_ptr<const DependencyIds>> dependency_ids;
};

// The stand-in for a dependency the store does not hold: id and key both `id`, type "Simple",
// neither active nor enabled, nothing else.
evaluator::FlagDefinitionHandle placeholder_flag_definition(std::string_view id);

// The definition of `id` with its dependencies attached, theirs too: a dependency missing from the
// graph becomes a placeholder, a dependency that leads back to a definition being resolved becomes a
// disabled copy without dependencies (the engine then reports the cycle). A definition reached along
// several paths is one shared handle. Walks without recursion. `id` must be in the graph.
evaluator::FlagDefinitionHandle resolve_feature_dependencies(std::string_view id, const DependencyGraph& graph);

// The definition with every dependency the store records for it attached (the store's records by
// id, whatever their team). A definition without dependencies is returned as it is. Each thread
// remembers the trees it resolved and hands them out again until the store changes; it lets go of
// them once the store was emptied.
evaluator::FlagDefinitionHandle load_flag_with_dependencies(const MappedFeatureCache& store,
                                                            evaluator::FlagDefinitionHandle root);

}  // namespace quennet::state
