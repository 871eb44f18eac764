#include "state/flag_dependencies.hpp"

#include <deque>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/thread_memo.hpp"
#include "state/detail/resolution_memory.hpp"

namespace quennet::state {

namespace {

using evaluator::FlagDefinition;
using evaluator::FlagDefinitionHandle;

std::shared_ptr<const DependencyIds> recorded_dependency_ids(const MappedFeatureCache& store,
                                                             std::string_view feature_id) {
  auto ids = store.dependency_ids_by_id().read(
      feature_id, [](const std::shared_ptr<const DependencyIds>& stored) { return stored; });
  return ids ? std::move(*ids) : nullptr;
}

// The definition with `children` as its dependencies; the definition itself when that changes
// nothing (stored definitions carry no dependencies).
FlagDefinitionHandle with_dependencies(const FlagDefinitionHandle& definition,
                                       std::vector<FlagDefinitionHandle> children) {
  if (children.empty() && definition->dependencies.empty()) return definition;
  auto copy = std::make_shared<FlagDefinition>(*definition);
  copy->dependencies = std::move(children);
  return copy;
}

FlagDefinitionHandle cut_cycle(const FlagDefinition& definition) {
  auto copy = std::make_shared<FlagDefinition>(definition);
  copy->dependencies.clear();
  copy->enabled = false;
  return copy;
}

}  // namespace

FlagDefinitionHandle placeholder_flag_definition(std::string_view id) {
  auto placeholder = std::make_shared<FlagDefinition>();
  placeholder->id = std::string(id);
  placeholder->key = std::string(id);
  placeholder->feature_type = "Simple";
  placeholder->active = false;
  placeholder->enabled = false;
  return placeholder;
}

FlagDefinitionHandle resolve_feature_dependencies(std::string_view id, const DependencyGraph& graph) {
  static const DependencyIds no_dependencies;
  // One frame per definition being resolved, as a recursive walk would hold them.
  struct Frame {
    std::string_view id;
    const FlagDefinitionHandle* definition;
    const DependencyIds* dependency_ids;
    std::size_t next = 0;
    std::vector<FlagDefinitionHandle> children;
  };
  std::unordered_map<std::string_view, FlagDefinitionHandle> memo;
  std::unordered_set<std::string_view> in_progress;
  std::vector<Frame> stack;

  auto dependencies_of = [&graph](std::string_view of) -> const DependencyIds* {
    auto found = graph.dependency_ids.find(of);
    return found != graph.dependency_ids.end() && found->second ? found->second.get() : &no_dependencies;
  };
  auto enter = [&](std::string_view entered, const FlagDefinitionHandle& definition) -> FlagDefinitionHandle {
    if (auto remembered = memo.find(entered); remembered != memo.end()) return remembered->second;
    if (!in_progress.insert(entered).second) return cut_cycle(*definition);
    stack.push_back(Frame{entered, &definition, dependencies_of(entered), 0, {}});
    return nullptr;
  };

  auto root = graph.definitions.find(id);
  if (root == graph.definitions.end() || !root->second) return placeholder_flag_definition(id);
  if (auto ready = enter(root->first, root->second)) return ready;

  for (;;) {
    Frame& frame = stack.back();
    if (frame.next < frame.dependency_ids->size()) {
      const std::string& dependency = (*frame.dependency_ids)[frame.next++];
      auto held = graph.definitions.find(std::string_view(dependency));
      if (held == graph.definitions.end() || !held->second) {
        frame.children.push_back(placeholder_flag_definition(dependency));
        continue;
      }
      // `frame` may move when a frame is pushed: append through the index afterwards.
      const std::size_t parent = stack.size() - 1;
      if (auto ready = enter(held->first, held->second)) stack[parent].children.push_back(std::move(ready));
      continue;
    }
    in_progress.erase(frame.id);
    FlagDefinitionHandle resolved = with_dependencies(*frame.definition, std::move(frame.children));
    memo[frame.id] = resolved;
    stack.pop_back();
    if (stack.empty()) return resolved;
    stack.back().children.push_back(std::move(resolved));
  }
}

namespace {

// One thread's resolutions of the definitions it was handed, stamped with the store's version.
// HTTP workers each run on a thread of their own, so a request finds its flag's tree without a lock
// or a count shared with other workers, and a tree is resolved once per change of the store rather
// than once per request. A resolution answers for the very definition it was made of, found by its
// address: the slot holds that definition, so that no other one can appear at the address
// meanwhile. The slot is picked by the flag's id, so that definitions of one id fetched again and
// again without being stored replace each other rather than fill the memory.
struct Resolution {
  FlagDefinitionHandle root;
  FlagDefinitionHandle resolved;
};
// Bounded, as the store itself is; released once the store was emptied.
using ResolutionMemory = runtime::ThreadMemo<const FlagDefinition*, Resolution, MappedFeatureCache::Version, 4096>;

ResolutionMemory& resolution_memory() {
  thread_local ResolutionMemory memory;
  return memory;
}

FlagDefinitionHandle resolve_from_store(const MappedFeatureCache& store, const FlagDefinitionHandle& root) {
  auto root_ids = recorded_dependency_ids(store, root->id);
  if (!root_ids || root_ids->empty()) return with_dependencies(root, {});

  DependencyGraph graph;
  const std::string_view root_id = root->id;
  graph.definitions.emplace(root_id, root);
  graph.dependency_ids.emplace(root_id, root_ids);
  // Breadth first, each id once: the ids of the held definitions and their recorded dependencies.
  std::deque<std::string_view> pending{root_id};
  bool first = true;
  while (!pending.empty()) {
    const std::string_view next = pending.front();
    pending.pop_front();
    std::shared_ptr<const DependencyIds> ids;
    if (first) {
      ids = root_ids;
      first = false;
    } else {
      ids = recorded_dependency_ids(store, next);
      if (ids) graph.dependency_ids.emplace(next, ids);
    }
    if (!ids) continue;
    for (const std::string& dependency : *ids) {
      if (graph.definitions.contains(std::string_view(dependency))) continue;
      auto held = store.get_model_by_id(dependency);
      if (!held) continue;
      graph.definitions.emplace(std::string_view(dependency), std::move(held));
      pending.push_back(dependency);
    }
  }
  return resolve_feature_dependencies(root_id, graph);
}

}  // namespace

void follow_store_emptying_in_resolutions(std::uint64_t emptied_epoch) {
  resolution_memory().follow_epoch(emptied_epoch);
}

FlagDefinitionHandle load_flag_with_dependencies(const MappedFeatureCache& store, FlagDefinitionHandle root) {
  if (!root) return root;
  ResolutionMemory& memory = resolution_memory();
  memory.follow_epoch(store.emptied_epoch());
  // Read before the store, so that a change completing meanwhile leaves the memory behind.
  const MappedFeatureCache::Version version = store.version();
  auto& slot = memory.slot(std::hash<std::string_view>{}(root->id));
  if (slot.hits(root.get(), version)) {
    // A flag without dependencies is its stored definition: hand back the caller's handle rather
    // than take another count on one that every worker shares.
    if (slot.value().resolved == root) return root;
    return slot.value().resolved;
  }
  FlagDefinitionHandle resolved = resolve_from_store(store, root);
  const FlagDefinition* address = root.get();
  slot.remember(address, version, Resolution{std::move(root), resolved});
  return resolved;
}

}  // namespace quennet::state
