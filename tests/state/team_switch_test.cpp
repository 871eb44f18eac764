/*
 * Tests how the edge binds to the team the backend reports for its configured client, and what
 * switching to another team drops or keeps. The first test drives check_reported_team on a bare
 * TeamBinding through each outcome. The fixture builds an AppState on a two-part runtime with a
 * manual clock and a snapshot directory per test process. load_old_team fills every store for team
 * "old", and run_switch runs switch_team to its end on that runtime. The tests then check what was
 * cleared, what survived, what was logged, and that concurrent switches take turns behind the
 * switch lock.
 */
#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rpc/feature_evaluation_client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time_source.hpp"
#include "state/app_state.hpp"
#include "state_test_support.hpp"

namespace quennet::state {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

TEST(CheckReportedTeam, EveryOutcome) {
  testing::CapturedLog log;
  TeamBinding binding;
  // An empty, non-provisional report on an unbound binding changes nothing and logs nothing.
  EXPECT_EQ(check_reported_team(binding, "", false), TeamBindOutcome::Kept);
  EXPECT_FALSE(binding.team());
  // read() returns the bound team and the provisional flag as a pair.
  EXPECT_EQ(check_reported_team(binding, "a", true), TeamBindOutcome::Bound);
  EXPECT_EQ(binding.read(), std::make_pair(std::optional<std::string>("a"), true));
  EXPECT_EQ(check_reported_team(binding, "a", true), TeamBindOutcome::Same);
  EXPECT_TRUE(binding.provisional());
  // A confirmed (non-provisional) report of the same team clears the provisional flag.
  EXPECT_EQ(check_reported_team(binding, "a", false), TeamBindOutcome::Same);
  EXPECT_FALSE(binding.provisional());
  EXPECT_EQ(check_reported_team(binding, "a", true), TeamBindOutcome::Same);
  EXPECT_FALSE(binding.provisional());  // a provisional report never raises the flag again
  // A provisional report of another team never displaces the bound team. Only the confirmed report
  // below replaces it.
  EXPECT_EQ(check_reported_team(binding, "b", true), TeamBindOutcome::Kept);
  EXPECT_EQ(binding.team(), "a");
  EXPECT_EQ(check_reported_team(binding, "", true), TeamBindOutcome::Kept);
  EXPECT_EQ(check_reported_team(binding, "b", false), TeamBindOutcome::Replaced);
  EXPECT_EQ(binding.read(), std::make_pair(std::optional<std::string>("b"), false));
  // Across all eight calls only two lines are logged, so Kept and Same on the same team stay
  // silent.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO quennet Edge serves features of team 'a'",
                             "WARN quennet Configured client reported team 'b', but the edge already serves team 'a'",
                         }));
}

class TeamSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart. TearDown removes the directory after
    // each test, so tests in one process reuse the name in turn.
    directory_ = std::filesystem::temp_directory_path() / ("quennet_switch_" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // relay creates state->backend.relay, which the team_changed test subscribes to. Without
  // with_snapshot_dir, snapshot.dir stays unset.
  std::shared_ptr<AppState> build(bool relay, bool with_snapshot_dir = true) {
    config::EdgeConfig config;
    config.backend_grpc = "http://127.0.0.1:1";
    config.client_id = "edge-client";
    config.client_secret = "edge-secret";
    if (with_snapshot_dir) config.snapshot.dir = directory_.string();
    config.relay.enabled = relay;
    AppStateOptions options;
    // Every client is built on nullptr, so the configured backend address is not what these tests
    // exercise.
    options.open_backend_client = [](const config::EdgeConfig&) {
      return BackendClientOpening{std::make_shared<const rpc::FeatureEvaluationClient>(nullptr), {}};
    };
    options.blocking_executor = runtime_.blocking_executor();
    options.time = clocks_.time;
    auto built = build_app_state(config, "node", std::move(options));
    EXPECT_FALSE(built.error);
    return built.state;
  }

  // The outcome starts as Kept but is always overwritten. runtime_.run returns only after the
  // coroutine has finished.
  TeamBindOutcome run_switch(const std::shared_ptr<AppState>& state, std::string team) {
    TeamBindOutcome outcome = TeamBindOutcome::Kept;
    runtime_.run([&]() -> boost::asio::awaitable<int> {
      outcome = co_await switch_team(state, team);
      co_return 0;
    });
    return outcome;
  }

  // Everything the switch must drop, loaded for team "old".
  void load_old_team(AppState& state) {
    // Feature f1 with dependency f2 fills the feature, key-by-id and dependency-by-id indexes,
    // which the switch must all empty.
    state.stores.feature_cache->cache_feature(testing::make_feature("f1", "flag", "old", {"f2"}));
    // A negative entry, meaning a key fetched and found missing, which the switch must also drop.
    state.stores.feature_cache->remember_fetched_missing(state.stores.feature_cache->key_ticket("unknown"), "unknown",
                                                         "old");
    const std::string key = credential_cache_key(state.settings.client_id, state.settings.client_secret);
    corvel::GetClientInfoResponse info;
    info.team_id = "old";
    state.stores.client_cache->remember_client_info(key, info, clocks_.now(), state.settings.client_id,
                                                    state.settings.client_secret);
    // A rejection under another key, which the switch leaves in place.
    state.stores.client_cache->rejections.insert("other:refused", 7);
    // Loaded five seconds ago, so config_age has a value that the switch must reset to nullopt.
    state.signals.status->set_snapshot_loaded(ConfigSource::local, clocks_.now() - 5s);
    put_assignment(*state.stores.assignment_cache, "user", "f1", "env", AssignmentRecord{});
    // The generation of f1 goes from 0 to 1 between the two puts. It is checked after the switch
    // as proof that generations survive.
    increment_key_counter(state.stores.assignment_cache->assignment_generations, "f1");
    put_assignment(*state.stores.assignment_cache, "user", "f1", "env", AssignmentRecord{});
    push_assignment_row(*state.stores.assignment_queue, AssignmentRow{"user", "f1", "env", std::nullopt, true});
    // The dropped counter is checked after the switch to stay at 3, although the rows themselves
    // are cleared.
    state.stores.assignment_queue->dropped = 3;
    state.signals.last_server_time_ms = 123;
    state.signals.loaded_snapshot_generated_ms = 456;
    state.signals.last_sync_unix_ms = 789;
    state.signals.store_changed.mark();
    state.signals.stream_connected = true;
    // A file at the snapshot path, so the switch has something to remove and log.
    std::ofstream(*state.stores.snapshot_path) << "snapshot";
  }

  runtime::MainRuntime runtime_{2, 1};
  testing::Clocks clocks_;
  std::filesystem::path directory_;
};

// The provisional binding stands for a team taken from a snapshot. Confirming it only clears the
// flag, and an empty report keeps everything: features, file and silence.
TEST_F(TeamSwitchTest, TheSameTeamConfirmedClearsNothing) {
  auto state = build(false);
  load_old_team(*state);
  EXPECT_EQ(check_reported_team(*state->stores.team_binding, "old", true), TeamBindOutcome::Bound);
  // The log starts after the binding, so the INFO line of the Bound outcome is not captured.
  testing::CapturedLog log;
  EXPECT_EQ(run_switch(state, "old"), TeamBindOutcome::Same);
  EXPECT_FALSE(state->stores.team_binding->provisional());
  EXPECT_EQ(run_switch(state, ""), TeamBindOutcome::Kept);
  EXPECT_EQ(count_team_features(*state), 1u);
  EXPECT_TRUE(std::filesystem::exists(*state->stores.snapshot_path));
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(TeamSwitchTest, AnotherTeamDropsEverythingLoadedForTheOldOne) {
  // Relay is on so that team_changed exists. The watch is subscribed before the switch so
  // has_changed can see it.
  auto state = build(true);
  load_old_team(*state);
  ASSERT_EQ(check_reported_team(*state->stores.team_binding, "old", true), TeamBindOutcome::Bound);
  EXPECT_TRUE(serves_team(*state, "old"));
  EXPECT_EQ(count_team_features(*state), 1u);
  auto child_watch = state->backend.relay->team_changed.subscribe();

  testing::CapturedLog log;
  EXPECT_EQ(run_switch(state, "new"), TeamBindOutcome::Replaced);

  EXPECT_TRUE(serves_team(*state, "new"));
  EXPECT_FALSE(serves_team(*state, "old"));
  EXPECT_TRUE(child_watch.has_changed());
  // The counter is 1, meaning one team change was published.
  EXPECT_EQ(state->backend.relay->team_changed.borrow(), 1u);
  const std::string key = credential_cache_key(state->settings.client_id, state->settings.client_secret);
  EXPECT_FALSE(state->stores.client_cache->lookup_cached_credentials(key));
  EXPECT_FALSE(
      state->stores.client_cache->cache_get_client(key, state->settings.client_id, state->settings.client_secret));
  EXPECT_TRUE(state->stores.client_cache->rejections.get(std::string_view("other:refused")));  // untouched
  EXPECT_FALSE(std::filesystem::exists(*state->stores.snapshot_path));
  EXPECT_EQ(state->stores.feature_cache->features().entry_count() +
                state->stores.feature_cache->feature_keys_by_id().entry_count() +
                state->stores.feature_cache->dependency_ids_by_id().entry_count() +
                state->stores.feature_cache->negative().entry_count(),
            0u);
  EXPECT_EQ(state->signals.status->config_age(), std::nullopt);
  EXPECT_EQ(state->signals.status->effective_config_source(), ConfigSource::none);
  EXPECT_EQ(state->stores.assignment_cache->assignments.entry_count(), 0u);
  EXPECT_FALSE(pop_assignment_row(*state->stores.assignment_queue));
  EXPECT_EQ(state->stores.assignment_queue->size(), 0u);
  // Queued rows are dropped while the dropped counter keeps its 3.
  EXPECT_EQ(state->stores.assignment_queue->dropped.load(), 3u);
  // Generations survive, so new entries are stamped with the values reached before.
  EXPECT_EQ(state->stores.assignment_cache->assignment_generations.current("f1"), 1u);
  EXPECT_EQ(state->signals.last_server_time_ms.load(), 0);
  EXPECT_EQ(state->signals.loaded_snapshot_generated_ms.load(), 0);
  EXPECT_FALSE(state->signals.store_changed.marked());
  // The last sync time and the stream flag are left as they were, unlike the other signals above.
  EXPECT_EQ(state->signals.last_sync_unix_ms.load(), 789);
  EXPECT_TRUE(state->signals.stream_connected.load());
  // "taken from a snapshot file" appears because the binding was provisional. The confirmed case
  // below logs "confirmed by the backend earlier" instead.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "ERROR quennet The backend reports team 'new' for the configured client, but the edge served team "
                "'old' (taken from a snapshot file): dropping the loaded state and serving team 'new'",
                "INFO quennet Removed local snapshot " + state->stores.snapshot_path->string() + " of team 'old'",
            }));
}

// Nothing is loaded and no file is written, so only the ERROR line appears, with no removal line.
TEST_F(TeamSwitchTest, AConfirmedTeamWithoutSnapshotFileSwitchesQuietlyAboutTheFile) {
  auto state = build(false);
  ASSERT_EQ(check_reported_team(*state->stores.team_binding, "old", false), TeamBindOutcome::Bound);
  testing::CapturedLog log;
  EXPECT_EQ(run_switch(state, "new"), TeamBindOutcome::Replaced);
  EXPECT_THAT(log.lines(), ElementsAre("ERROR quennet The backend reports team 'new' for the configured client, but "
                                       "the edge served team 'old' (confirmed by the backend earlier): dropping the "
                                       "loaded state and serving team 'new'"));
}

TEST_F(TeamSwitchTest, AFileThatCannotBeRemovedIsWarnedAbout) {
  auto state = build(false);
  // A directory with a child at the snapshot path makes removal fail.
  std::filesystem::create_directories(*state->stores.snapshot_path / "inside");
  ASSERT_EQ(check_reported_team(*state->stores.team_binding, "old", false), TeamBindOutcome::Bound);
  testing::CapturedLog log;
  EXPECT_EQ(run_switch(state, "new"), TeamBindOutcome::Replaced);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Only the prefix is compared, with rfind at 0, because the reason after ": " comes from the
  // filesystem error.
  EXPECT_EQ(
      lines[1].rfind("WARN quennet Could not remove local snapshot " + state->stores.snapshot_path->string() + ": ", 0),
      0u)
      << lines[1];
}

// With no snapshot directory, the first switch from an unbound binding reports Bound. Only the
// second one reports Replaced.
TEST_F(TeamSwitchTest, ASwitchWithoutSnapshotDirectoryAndABindingFromNothing) {
  auto state = build(false, false);
  // An unbound binding does not serve even the empty team.
  EXPECT_FALSE(serves_team(*state, ""));
  EXPECT_EQ(count_team_features(*state), 0u);
  EXPECT_EQ(run_switch(state, "first"), TeamBindOutcome::Bound);
  EXPECT_EQ(run_switch(state, "second"), TeamBindOutcome::Replaced);
  EXPECT_TRUE(serves_team(*state, "second"));
}

// Because the lock is taken before spawning, both switches wait for it. The first moves "old" to
// "new" (Replaced), and the second finds "new" already bound (Same).
TEST_F(TeamSwitchTest, ConcurrentSwitchesRunOneAfterTheOther) {
  auto state = build(false, false);
  ASSERT_EQ(check_reported_team(*state->stores.team_binding, "old", false), TeamBindOutcome::Bound);
  std::vector<TeamBindOutcome> outcomes;
  std::mutex mutex;
  runtime_.run([&]() -> boost::asio::awaitable<int> {
    // Hold the lock so that both switches queue behind it.
    auto guard = co_await state->signals.team_switch->lock.lock();
    auto executor = co_await boost::asio::this_coro::executor;
    std::atomic<int> done{0};
    for (int i = 0; i < 2; ++i) {
      boost::asio::co_spawn(
          executor,
          [&]() -> boost::asio::awaitable<void> {
            auto outcome = co_await switch_team(state, "new");
            // The mutex guards outcomes because the spawned coroutines may resume on different
            // runtime threads.
            std::lock_guard lock(mutex);
            outcomes.push_back(outcome);
            ++done;
          },
          boost::asio::detached);
    }
    guard.unlock();
    while (done.load() < 2) co_await runtime::system_time_source()->sleep_for(1ms);
    co_return 0;
  });
  // The order in which the two switches get the lock is not fixed, so the outcomes are compared
  // sorted.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<TeamBindOutcome>{TeamBindOutcome::Same, TeamBindOutcome::Replaced}));
}

}  // namespace
}  // namespace quennet::state
