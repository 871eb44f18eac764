#include "state/flag_reading.hpp"

#include <algorithm>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "rpc/feature_evaluation_client.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "state/flag_dependencies.hpp"
#include "state_test_support.hpp"

namespace quennet::state {
namespace {

using evaluator::FlagDefinition;
using evaluator::FlagDefinitionHandle;
using testing::make_feature;

// A use that hands back an awaitable would read the flag after the borrow ended: refused when it
// is compiled.
struct Awaiter {
  bool await_ready() const noexcept { return true; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  bool await_resume() const noexcept { return true; }
};
constexpr auto answer_at_once = [](const BorrowedFlag& flag) { return flag.fetch(); };
constexpr auto answer_in_a_coroutine = [](const BorrowedFlag& flag) -> boost::asio::awaitable<bool> {
  co_return flag.fetch();
};
constexpr auto answer_through_an_awaiter = [](const BorrowedFlag&) { return Awaiter{}; };
static_assert(BorrowedFlagUse<decltype(answer_at_once)>);
static_assert(!BorrowedFlagUse<decltype(answer_in_a_coroutine)>);
static_assert(!BorrowedFlagUse<decltype(answer_through_an_awaiter)>);

// A state serving team-a, its store holding identity-only definitions.
struct ServedEdge {
  ServedEdge() {
    config::EdgeConfig config;
    config.backend_grpc = "http://127.0.0.1:1";
    config.client_id = "edge-client";
    config.client_secret = "edge-secret";
    AppStateOptions options;
    options.open_backend_client = [](const config::EdgeConfig&) {
      return BackendClientOpening{std::make_shared<const rpc::FeatureEvaluationClient>(nullptr), {}};
    };
    options.blocking_executor = runtime.blocking_executor();
    state = build_app_state(config, "node", std::move(options)).state;
    check_reported_team(*state->stores.team_binding, "team-a", false);
  }

  bool fetches(std::string_view key) { return look_up_cached_flag(*state, key, "team-a").fetch; }

  void put(std::shared_ptr<const corvel::FeatureFull> feature) { store().cache_feature(std::move(feature)); }
  MappedFeatureCache& store() { return *state->stores.feature_cache; }

  // What the thread's memory lends for the key, copied: nothing when the backend must be asked, a
  // null handle for a key known as missing.
  std::optional<FlagDefinitionHandle> borrowed(std::string_view key, std::string_view team = "team-a") {
    return use_cached_flag_with_dependencies(*state, key, team,
                                             [](const BorrowedFlag& flag) -> std::optional<FlagDefinitionHandle> {
                                               if (flag.fetch()) return std::nullopt;
                                               if (!flag.definition()) return FlagDefinitionHandle();
                                               return std::make_shared<const FlagDefinition>(*flag.definition());
                                             });
  }

  // The tree this thread remembers resolving for the key, which it lends.
  FlagDefinitionHandle remembered_tree(std::string_view key) {
    return load_flag_with_dependencies(store(), store().get_cached_feature(key, "team-a"));
  }

  runtime::MainRuntime runtime{2, 1};
  std::shared_ptr<AppState> state;
};

// Each thread remembers what it looked up until the store changes: every change of the store shows
// at the next look, in the definition, in its dependencies, in its going, and for the negative cache.
TEST(FlagReading, ARememberedFlagFollowsEveryChangeOfTheStore) {
  ServedEdge edge;
  edge.put(make_feature("id-dep", "dep", "team-a"));
  edge.put(make_feature("id-flag-1", "flag-1", "team-a", {"id-dep"}));

  for (int round = 0; round < 2; ++round) {  // the second round is answered from the memory
    auto found = edge.borrowed("flag-1");
    ASSERT_TRUE(found && *found);
    EXPECT_TRUE((*found)->enabled);
    ASSERT_EQ((*found)->dependencies.size(), 1u);
    EXPECT_TRUE((*found)->dependencies[0]->enabled);
    EXPECT_FALSE(edge.borrowed("flag-1", "team-b"));  // never the memory of another team's request
    EXPECT_EQ(look_up_cached_flag(*edge.state, "flag-1", "team-a").definition,
              edge.store().get_cached_feature("flag-1", "team-a"));
  }

  edge.put(make_feature("id-dep", "dep", "team-a", {}, false));
  ASSERT_TRUE(edge.borrowed("flag-1") && *edge.borrowed("flag-1"));
  EXPECT_FALSE((*edge.borrowed("flag-1"))->dependencies[0]->enabled);

  edge.put(make_feature("id-flag-1", "flag-1", "team-a", {"id-dep"}, false));
  ASSERT_TRUE(edge.borrowed("flag-1") && *edge.borrowed("flag-1"));
  EXPECT_FALSE((*edge.borrowed("flag-1"))->enabled);

  edge.put(make_feature("id-flag-1", "flag-1", "team-b"));  // the key moves to another team
  EXPECT_FALSE(edge.borrowed("flag-1"));
  ASSERT_TRUE(edge.borrowed("flag-1", "team-b") && *edge.borrowed("flag-1", "team-b"));
  EXPECT_EQ((*edge.borrowed("flag-1", "team-b"))->key, "flag-1");

  // Outside the store's counted changes.
  edge.store().remember_fetched_missing(edge.store().key_ticket("flag-1"), "flag-1", "team-a");
  ASSERT_TRUE(edge.borrowed("flag-1"));
  EXPECT_FALSE(*edge.borrowed("flag-1"));
  EXPECT_FALSE(edge.fetches("flag-1"));
  edge.put(make_feature("id-flag-1", "flag-1", "team-b"));  // a store of the key forgets it as missing

  ASSERT_TRUE(edge.store().remove_cached_feature("flag-1"));
  EXPECT_FALSE(edge.borrowed("flag-1", "team-b"));
  EXPECT_TRUE(look_up_cached_flag(*edge.state, "flag-1", "team-b").fetch);
}

// A key is remembered as missing only for a team the edge serves, and answers for that team only.
TEST(FlagReading, AMissingKeyIsRememberedForTheServedTeamOnly) {
  ServedEdge edge;
  EXPECT_FALSE(remember_missing_flag(*edge.state, edge.store().key_ticket("flag-x"), "flag-x", "team-b"));
  EXPECT_TRUE(look_up_cached_flag(*edge.state, "flag-x", "team-b").fetch);
  EXPECT_EQ(edge.store().negative().entry_count(), 0u);

  EXPECT_TRUE(remember_missing_flag(*edge.state, edge.store().key_ticket("flag-x"), "flag-x", "team-a"));
  const CachedFlagLookup missing = look_up_cached_flag(*edge.state, "flag-x", "team-a");
  EXPECT_FALSE(missing.fetch);
  EXPECT_FALSE(missing.definition);
  // Once the edge serves another team, the old team's record answers neither team.
  check_reported_team(*edge.state->stores.team_binding, "team-b", false);
  EXPECT_TRUE(edge.fetches("flag-x"));
  EXPECT_TRUE(look_up_cached_flag(*edge.state, "flag-x", "team-b").fetch);
}

// After a team change each thread lets go of the old team's definitions that it remembers (the
// flags it looked up, the trees it resolved, its handles of stored definitions) at its next
// look-up, whatever that look-up finds, rather than when other flags take their places.
TEST(FlagReading, ATeamChangeReleasesWhatTheThreadHeldOfTheOldTeam) {
  ServedEdge edge;
  edge.put(make_feature("id-dep", "dep", "team-a"));
  edge.put(make_feature("id-flag-1", "flag-1", "team-a", {"id-dep"}));
  const std::vector<std::weak_ptr<const FlagDefinition>> old_team =
      use_cached_flag_with_dependencies(*edge.state, "flag-1", "team-a", [&](const BorrowedFlag& flag) {
        const FlagDefinitionHandle tree = edge.remembered_tree("flag-1");
        EXPECT_EQ(tree.get(), flag.definition());
        return std::vector<std::weak_ptr<const FlagDefinition>>{edge.store().get_entry("flag-1")->model,
                                                                edge.store().get_entry("dep")->model, tree};
      });
  auto released = [&] {
    return std::count_if(old_team.begin(), old_team.end(), [](const auto& watch) { return watch.expired(); });
  };

  TeamBindOutcome outcome = TeamBindOutcome::Kept;
  edge.runtime.run([&]() -> boost::asio::awaitable<int> {
    outcome = co_await switch_team(edge.state, "team-b");
    co_return 0;
  });
  EXPECT_EQ(outcome, TeamBindOutcome::Replaced);
  EXPECT_EQ(released(), 0);  // the store let go of them; this thread's memories still hold them
  EXPECT_TRUE(look_up_cached_flag(*edge.state, "flag-2", "team-b").fetch);  // finds nothing
  EXPECT_EQ(released(), 3);
}

// While a borrowed flag is in use, look-ups on the same thread (evaluation code may make them) must
// neither take its place in the memory nor release it: the lent entry may be the memory's last hold
// on the tree it lends. Each case ends what the tree's other holders held; reading the borrowed flag
// afterwards then reads freed memory unless the lent entry kept it.
TEST(FlagReading, LookUpsDuringABorrowLeaveTheBorrowedFlagInPlace) {
  struct Case {
    std::string name;
    std::function<void(ServedEdge&)> during_use;
    bool emptied;
  };
  const std::vector<Case> cases{
      {"the flag changed, then borrowed again",
       [](ServedEdge& edge) {
         edge.put(make_feature("id-flag-1", "flag-1", "team-a", {"id-dep"}, false));
         EXPECT_FALSE((*edge.borrowed("flag-1"))->enabled);
       },
       false},
      {"the store emptied, then another flag looked up",
       [](ServedEdge& edge) {
         edge.store().invalidate_all();
         EXPECT_TRUE(edge.fetches("flag-2"));
       },
       true},
      {"another flag borrowed, then the store emptied and a third looked up",
       [](ServedEdge& edge) {
         EXPECT_TRUE(edge.borrowed("flag-2") && *edge.borrowed("flag-2"));
         edge.store().invalidate_all();
         EXPECT_TRUE(edge.fetches("flag-3"));
       },
       true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ServedEdge edge;
    edge.put(make_feature("id-dep", "dep", "team-a"));
    edge.put(make_feature("id-flag-1", "flag-1", "team-a", {"id-dep"}));
    edge.put(make_feature("id-flag-2", "flag-2", "team-a"));
    // Watches that hold no tree: a weak hold on the tree would keep its memory from being freed.
    const std::vector<std::weak_ptr<const FlagDefinition>> stored{edge.store().get_entry("flag-1")->model,
                                                                  edge.store().get_entry("dep")->model};
    use_cached_flag_with_dependencies(*edge.state, "flag-1", "team-a", [&](const BorrowedFlag& flag) {
      test.during_use(edge);
      ASSERT_TRUE(flag.definition());
      EXPECT_EQ(flag.definition()->key, "flag-1");
      EXPECT_TRUE(flag.definition()->enabled);
      ASSERT_EQ(flag.definition()->dependencies.size(), 1u);
      EXPECT_EQ(flag.definition()->dependencies[0]->key, "dep");
    });

    // The first look-up after the use follows what happened during it.
    const std::optional<FlagDefinitionHandle> after = edge.borrowed("flag-1");
    if (test.emptied) {
      EXPECT_FALSE(after);
      EXPECT_TRUE(stored[0].expired() && stored[1].expired());
    } else {
      ASSERT_TRUE(after && *after);
      EXPECT_FALSE((*after)->enabled);
    }
  }
}

}  // namespace
}  // namespace quennet::state
