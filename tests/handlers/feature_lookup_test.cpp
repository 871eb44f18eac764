#include "handlers/detail/feature_lookup.hpp"

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend_test_state.hpp"
#include "cache/coalesced_loading.hpp"
#include "captured_log.hpp"
#include "handlers/flag_conversion.hpp"
#include "grpc_client/stream.hpp"
#include "state/flag_reading.hpp"

namespace quennet::handlers {
namespace {

using namespace std::chrono_literals;
using quennet::testing::BackendTestState;
using rpc::CallStatus;
using rpc::StatusCode;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

corvel::FeatureFull feature(std::string key, std::string team) {
  corvel::FeatureFull feature;
  feature.id = "id-" + key;
  feature.key = std::move(key);
  feature.team_id = std::move(team);
  feature.feature_type = "Simple";
  feature.active = true;
  feature.kill_switch_enabled = true;
  return feature;
}

class FeatureLookupTest : public ::testing::Test {
 protected:
  FeatureLookupTest() : fixture(quennet::testing::backend_test_config(), &build_flag_definition) {}

  FeatureLookup lookup(std::string_view key, std::string_view team = "team-a") {
    return fixture.run([&] { return get_feature(fixture.state, key, "client-1", "secret-1", team); });
  }
  void serve_team(std::string team) {
    state::check_reported_team(*fixture.state->stores.team_binding, std::move(team), false);
  }
  std::size_t calls() const { return fixture.backend.get_feature_by_key.calls(); }
  std::vector<std::string> lines() const {
    std::vector<std::string> all;
    for (const auto& line : handlers_log.lines()) all.push_back("handlers " + line);
    for (const auto& line : backend_log.lines()) all.push_back("grpc_client " + line);
    return all;
  }

  BackendTestState fixture;
  testing::CapturedLog handlers_log{"quennet::handlers"};
  testing::CapturedLog backend_log{"quennet::grpc_client"};
};

TEST_F(FeatureLookupTest, AFlagIsFetchedOnceThenServedFromTheStore) {
  serve_team("team-a");
  fixture.backend.get_feature_by_key.answer(corvel::GetFeatureByKeyResponse{feature("flag-1", "team-a")});

  FeatureLookup first = lookup("flag-1");
  ASSERT_TRUE(first.definition);
  EXPECT_FALSE(first.status);
  EXPECT_EQ(first.definition->key, "flag-1");
  EXPECT_TRUE(first.definition->enabled);
  EXPECT_EQ(fixture.backend.get_feature_by_key.requests()[0].message,
            (corvel::GetFeatureByKeyRequest{"flag-1", "client-1", "secret-1"}));
  EXPECT_THAT(lines(), ElementsAre("handlers info|Feature 'flag-1' NOT in cache, fetching from backend via gRPC",
                                   "handlers info|Feature 'flag-1' successfully fetched and cached",
                                   "grpc_client info|Successfully fetched feature: flag-1"));

  FeatureLookup second = lookup("flag-1");
  EXPECT_EQ(second.definition, first.definition);
  EXPECT_EQ(calls(), 1u);
  ASSERT_TRUE(fixture.state->stores.feature_cache->get_entry("flag-1"));
}

TEST_F(FeatureLookupTest, AnUnknownFlagIsRememberedFor60Seconds) {
  serve_team("team-a");
  fixture.backend.get_feature_by_key.fail(CallStatus{StatusCode::not_found, "no flag", {}, {}});

  FeatureLookup first = lookup("missing");
  EXPECT_TRUE(first.not_found());
  EXPECT_THAT(lines(), ElementsAre("handlers info|Feature 'missing' NOT in cache, fetching from backend via gRPC",
                                   "handlers info|Feature 'missing' not found in backend, adding to negative cache",
                                   "grpc_client info|Feature 'missing' not found in backend"));
  EXPECT_EQ(calls(), 1u);  // never retried

  fixture.advance(59'999ms);
  EXPECT_TRUE(lookup("missing").not_found());
  EXPECT_EQ(calls(), 1u);
  fixture.advance(1ms);
  EXPECT_TRUE(lookup("missing").not_found());
  EXPECT_EQ(calls(), 2u);

  // An answer without a feature is "not found" too.
  fixture.backend.get_feature_by_key.answer(corvel::GetFeatureByKeyResponse{});
  EXPECT_TRUE(lookup("empty").not_found());
  EXPECT_TRUE(fixture.state->stores.feature_cache->negative().contains("empty", "team-a"));
}

TEST_F(FeatureLookupTest, WithoutTheTeamBoundNothingIsStoredOrRemembered) {
  fixture.backend.get_feature_by_key.answer(corvel::GetFeatureByKeyResponse{feature("flag-1", "team-a")});
  FeatureLookup fetched = lookup("flag-1");
  ASSERT_TRUE(fetched.definition);
  EXPECT_EQ(fetched.definition->key, "flag-1");
  EXPECT_FALSE(fixture.state->stores.feature_cache->get_entry("flag-1"));
  EXPECT_THAT(lines(), ElementsAre("handlers info|Feature 'flag-1' NOT in cache, fetching from backend via gRPC",
                                   "grpc_client info|Successfully fetched feature: flag-1"));
  (void)lookup("flag-1");
  EXPECT_EQ(calls(), 2u);

  fixture.backend.get_feature_by_key.fail(CallStatus{StatusCode::not_found, "no flag", {}, {}});
  EXPECT_TRUE(lookup("missing").not_found());
  EXPECT_TRUE(lookup("missing").not_found());
  EXPECT_EQ(calls(), 4u);

  // Another team than the served one counts as not served.
  serve_team("team-b");
  EXPECT_TRUE(lookup("missing").not_found());
  EXPECT_EQ(fixture.state->stores.feature_cache->negative().entry_count(), 0u);
}

TEST_F(FeatureLookupTest, AFlagOfAnotherTeamIsNeverServed) {
  serve_team("team-a");
  // Held for team-b: not served to a team-a client, which asks the backend.
  fixture.state->stores.feature_cache->cache_feature(
      std::make_shared<const corvel::FeatureFull>(feature("shared", "team-b")));
  fixture.backend.get_feature_by_key.answer(corvel::GetFeatureByKeyResponse{feature("shared", "team-b")});

  FeatureLookup lookup_result = lookup("shared");
  EXPECT_TRUE(lookup_result.not_found());
  EXPECT_THAT(lines(), Contains("handlers error|Backend returned feature 'shared' owned by another team; treating as "
                                "not found"));
  // Neither stored for team-a nor remembered as unknown: the next request asks again.
  EXPECT_EQ(fixture.state->stores.feature_cache->negative().entry_count(), 0u);
  EXPECT_TRUE(lookup("shared").not_found());
  EXPECT_EQ(calls(), 2u);
  EXPECT_EQ(*fixture.state->stores.feature_cache->get_entry("shared")->team, "team-b");
}

// A fetch asks for one key: the backend answering with a flag of another is its fault. The flag is
// neither served under the key asked for nor stored (it could bring back a flag the stream deleted,
// or overwrite a newer one), and the key asked for is not remembered as missing.
TEST_F(FeatureLookupTest, AnAnswerForAnotherKeyIsNeitherServedNorStored) {
  serve_team("team-a");
  const state::MappedFeatureCache& store = *fixture.state->stores.feature_cache;
  for (const std::string team : {"team-a", "team-b"}) {
    SCOPED_TRACE(team);  // served, and not served
    fixture.backend.get_feature_by_key.answer(corvel::GetFeatureByKeyResponse{feature("flag-y", team)});
    const std::size_t before = calls();
    EXPECT_TRUE(lookup("flag-x", team).not_found());
    EXPECT_THAT(lines(), Contains("handlers error|Backend returned feature 'flag-y' when asked for 'flag-x'; treating "
                                  "as not found"));
    EXPECT_FALSE(store.get_entry("flag-y"));
    EXPECT_FALSE(store.get_entry("flag-x"));
    EXPECT_EQ(store.negative().entry_count(), 0u);
    EXPECT_TRUE(lookup("flag-x", team).not_found());
    EXPECT_EQ(calls(), before + 2);
  }
}

// A team change shows the new team to readers before it empties the negative cache, and a fetch of
// the old team may still be finishing when it records a key: a key the old team's clients missed is
// asked for again by the new team's, whatever the cache still holds.
TEST_F(FeatureLookupTest, AKeyTheOldTeamMissedIsAskedForAgainByTheNewTeam) {
  serve_team("team-a");
  fixture.backend.get_feature_by_key.fail(CallStatus{StatusCode::not_found, "no flag", {}, {}});
  EXPECT_TRUE(lookup("flag-x").not_found());
  EXPECT_TRUE(lookup("flag-x").not_found());
  EXPECT_EQ(calls(), 1u);  // remembered as missing for team-a

  // The change binds the new team first; the negative cache is emptied only later.
  ASSERT_EQ(state::check_reported_team(*fixture.state->stores.team_binding, "team-b", false),
            state::TeamBindOutcome::Replaced);
  state::MappedFeatureCache& store = *fixture.state->stores.feature_cache;
  ASSERT_EQ(store.negative().entry_count(), 1u);
  EXPECT_TRUE(state::look_up_cached_flag(*fixture.state, "flag-x", "team-b").fetch);  // not "not found"
  EXPECT_TRUE(state::use_cached_flag_with_dependencies(*fixture.state, "flag-x", "team-b",
                                                       [](const state::BorrowedFlag& flag) { return flag.fetch(); }));
  fixture.backend.get_feature_by_key.answer(corvel::GetFeatureByKeyResponse{feature("flag-x", "team-b")});
  FeatureLookup found = lookup("flag-x", "team-b");
  ASSERT_TRUE(found.definition);
  EXPECT_EQ(found.definition->key, "flag-x");
  EXPECT_EQ(calls(), 2u);

  // A record of the old team that lands after the binding moved answers the new team neither.
  store.remember_fetched_missing(store.key_ticket("flag-y"), "flag-y", "team-a");
  EXPECT_TRUE(state::look_up_cached_flag(*fixture.state, "flag-y", "team-b").fetch);
  fixture.backend.get_feature_by_key.answer(corvel::GetFeatureByKeyResponse{feature("flag-y", "team-b")});
  ASSERT_TRUE(lookup("flag-y", "team-b").definition);
  EXPECT_EQ(calls(), 3u);

  // The new team's own misses are remembered for it as before.
  store.invalidate_all();
  fixture.backend.get_feature_by_key.fail(CallStatus{StatusCode::not_found, "no flag", {}, {}});
  EXPECT_TRUE(lookup("flag-z", "team-b").not_found());
  EXPECT_TRUE(lookup("flag-z", "team-b").not_found());
  EXPECT_EQ(calls(), 4u);
  EXPECT_TRUE(store.negative().contains("flag-z", "team-b"));
}

TEST_F(FeatureLookupTest, BackendFailuresAreHandedBack) {
  serve_team("team-a");
  for (StatusCode code : {StatusCode::invalid_argument, StatusCode::permission_denied, StatusCode::unauthenticated}) {
    const std::string name(rpc::status_code_name(code));
    SCOPED_TRACE(name);
    fixture.backend.get_feature_by_key.fail(CallStatus{code, "refused", {}, {}});
    const std::size_t before = calls();
    FeatureLookup refused = lookup("flag-" + name);
    ASSERT_TRUE(refused.status);
    EXPECT_EQ(refused.status->code, code);
    EXPECT_EQ(calls(), before + 1);
    EXPECT_THAT(lines(), Contains("grpc_client warning|Backend rejected credentials for feature 'flag-" + name +
                                  "': code=" + name + " msg=refused"));
  }

  fixture.backend.get_feature_by_key.fail(CallStatus{StatusCode::unavailable, "down", {}, {}});
  const std::size_t before = calls();
  FeatureLookup outage = lookup("flag-x");
  ASSERT_TRUE(outage.status);
  EXPECT_EQ(outage.status->code, StatusCode::unavailable);
  EXPECT_EQ(outage.status->message, "down");
  EXPECT_EQ(calls(), before + 4);
  EXPECT_THAT(lines(), Contains("grpc_client error|gRPC GetFeatureByKey error after retries for feature 'flag-x': "
                                "code=Unavailable msg=down"));
  EXPECT_FALSE(fixture.state->stores.feature_cache->negative().contains("flag-x", "team-a"));
}

TEST_F(FeatureLookupTest, ConcurrentRequestsForOneMissingFlagShareOneCall) {
  serve_team("team-a");
  auto gate = std::make_shared<quennet::testing::Gate>();
  fixture.backend.get_feature_by_key.answer_with([gate](const auto&) {
    gate->wait();
    return rpc::CallResult<corvel::GetFeatureByKeyResponse>(
        rpc::Response<corvel::GetFeatureByKeyResponse>{{feature("hot", "team-a")}, {}});
  });
  std::vector<std::promise<FeatureLookup>> outcomes(3);
  auto executor = fixture.runtime.executor();
  auto spawn_lookup = [&](std::size_t index) {
    boost::asio::co_spawn(
        executor,
        [&, index]() -> boost::asio::awaitable<void> {
          std::string_view key = "hot";
          std::string_view id = "client-1";
          std::string_view secret = "secret-1";
          std::string_view team = "team-a";
          outcomes[index].set_value(co_await get_feature(fixture.state, key, id, secret, team));
        },
        boost::asio::detached);
  };
  spawn_lookup(0);
  ASSERT_TRUE(quennet::testing::eventually([&] { return calls() == 1; }));
  spawn_lookup(1);
  spawn_lookup(2);
  // Both wait for the running fetch of the served team's flag with those credentials.
  const std::string flight = feature_fetch_flight_key(*fixture.state, "hot", "client-1", "secret-1", "team-a", true);
  ASSERT_TRUE(
      quennet::testing::eventually([&] { return cache::load_waiter_count(feature_fetch_flights(), flight) == 2; }));
  gate->open();

  FeatureLookup first = outcomes[0].get_future().get();
  ASSERT_TRUE(first.definition);
  EXPECT_EQ(outcomes[1].get_future().get().definition, first.definition);
  EXPECT_EQ(outcomes[2].get_future().get().definition, first.definition);
  EXPECT_EQ(calls(), 1u);

  // Other credentials do not share a fetch.
  (void)fixture.run([&] { return get_feature(fixture.state, "cold", "client-2", "secret-2", "team-a"); });
  EXPECT_EQ(fixture.backend.get_feature_by_key.requests().back().message.client_id, "client-2");
}

corvel::FeatureUpdate stream_update(corvel::FeatureUpdateAction action, std::string key,
                                    std::optional<corvel::FeatureFull> feature = std::nullopt) {
  corvel::FeatureUpdate update;
  update.action = static_cast<std::int32_t>(action);
  update.feature_key = std::move(key);
  update.feature = std::move(feature);
  return update;
}

// The backend's answer to a fetch can be older than what the update stream applies while the call
// runs. The stream's state wins: the request in flight answers what the store holds once the
// answer is in, and nothing of the older answer is kept (a flag the stream deleted, or a "not
// found" that would hide the flag the stream stored).
TEST(FeatureLookupCrossing, TheUpdateStreamWinsOverAnAnswerItOvertook) {
  using Action = corvel::FeatureUpdateAction;
  using Answer = rpc::CallResult<corvel::GetFeatureByKeyResponse>;
  const Answer not_found(CallStatus{StatusCode::not_found, "no flag", {}, {}});
  // Enabled; the stream's definitions of "flag" are disabled, so that an answer tells which it is.
  const Answer found(rpc::Response<corvel::GetFeatureByKeyResponse>{{feature("flag", "team-a")}, {}});
  corvel::FeatureFull newer = feature("flag", "team-a");
  newer.kill_switch_enabled = false;

  // A key that a fixed table of 1,024 change counters by the key's standard hash would give the
  // same counter as "flag": its changes, and its fetches, must not pass for changes of "flag".
  std::string neighbour;
  for (int index = 0; neighbour.empty(); ++index) {
    std::string other = "other-" + std::to_string(index);
    if (std::hash<std::string_view>{}(other) % 1024 == std::hash<std::string_view>{}("flag") % 1024) neighbour = other;
  }

  struct Case {
    std::string name;
    Answer answer;
    // What the update stream (or a team switch, or requests of other keys) does while the backend
    // holds its answer.
    std::vector<corvel::FeatureUpdate> updates;
    std::vector<std::string> team_switches;
    std::vector<std::string> fetched_meanwhile;
    std::optional<bool> answered_enabled;  // none: not found
    std::optional<bool> stored_enabled;    // none: not stored
    bool remembered_missing;
  };
  const std::vector<Case> cases{
      {"not found, nothing meanwhile", not_found, {}, {}, {}, std::nullopt, std::nullopt, true},
      {"found, another flag stored meanwhile",
       found,
       {stream_update(Action::UPSERT, "other", feature("other", "team-a"))},
       {},
       {},
       true,
       true,
       false},
      {"found, a flag of the same counter stored and deleted meanwhile",
       found,
       {stream_update(Action::DELETE, neighbour),
        stream_update(Action::UPSERT, neighbour, feature(neighbour, "team-a")),
        stream_update(Action::DELETE, neighbour)},
       {},
       {},
       true,
       true,
       false},
      {"not found, a flag of the same counter stored meanwhile",
       not_found,
       {stream_update(Action::UPSERT, neighbour, feature(neighbour, "team-a"))},
       {},
       {},
       std::nullopt,
       std::nullopt,
       true},
      {"found, a flag of the same counter fetched and stored meanwhile", found, {}, {}, {neighbour}, true, true, false},
      {"not found, crossing the flag's upsert",
       not_found,
       {stream_update(Action::UPSERT, "flag", newer)},
       {},
       {},
       false,
       false,
       false},
      {"found, crossing an upsert of a newer definition",
       found,
       {stream_update(Action::UPSERT, "flag", newer)},
       {},
       {},
       false,
       false,
       false},
      {"found, crossing the flag's delete",
       found,
       {stream_update(Action::DELETE, "flag")},
       {},
       {},
       std::nullopt,
       std::nullopt,
       false},
      {"found, crossing a snapshot that does not name it",
       found,
       {stream_update(Action::SNAPSHOT_ITEM, "other", feature("other", "team-a")),
        stream_update(Action::SNAPSHOT_COMPLETE, "")},
       {},
       {},
       std::nullopt,
       std::nullopt,
       false},
      {"found, crossing a switch to another team and back",
       found,
       {},
       {"team-b", "team-a"},
       {},
       std::nullopt,
       std::nullopt,
       false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    BackendTestState edge(quennet::testing::backend_test_config(), &build_flag_definition);
    state::check_reported_team(*edge.state->stores.team_binding, "team-a", false);
    grpc_client::StreamUpdateHandler stream(edge.state, edge.time);

    auto asked = std::make_shared<std::promise<void>>();
    auto gate = std::make_shared<quennet::testing::Gate>();
    edge.backend.get_feature_by_key.answer_with([asked, gate, answer = test.answer](const auto& request) {
      if (request.message.feature_key != "flag") {
        return Answer(
            rpc::Response<corvel::GetFeatureByKeyResponse>{{feature(request.message.feature_key, "team-a")}, {}});
      }
      asked->set_value();
      gate->wait();
      return answer;
    });
    std::promise<FeatureLookup> outcome;
    boost::asio::co_spawn(
        edge.runtime.executor(),
        [&]() -> boost::asio::awaitable<void> {
          std::string_view key = "flag";
          std::string_view id = "client-1";
          std::string_view secret = "secret-1";
          std::string_view team = "team-a";
          outcome.set_value(co_await get_feature(edge.state, key, id, secret, team));
        },
        boost::asio::detached);
    ASSERT_EQ(asked->get_future().wait_for(20s), std::future_status::ready);
    for (const corvel::FeatureUpdate& update : test.updates) {
      EXPECT_FALSE(edge.run([&] { return stream.handle(update); }));
    }
    for (const std::string& key : test.fetched_meanwhile) {
      FeatureLookup other = edge.run([&] { return get_feature(edge.state, key, "client-1", "secret-1", "team-a"); });
      ASSERT_TRUE(other.definition);
      EXPECT_EQ(other.definition->key, key);
    }
    for (const std::string& team : test.team_switches) {
      EXPECT_EQ(edge.run([&] { return state::switch_team(edge.state, team); }), state::TeamBindOutcome::Replaced);
    }
    gate->open();

    const FeatureLookup answered = outcome.get_future().get();
    EXPECT_FALSE(answered.status);
    EXPECT_EQ(answered.definition ? std::optional<bool>(answered.definition->enabled) : std::nullopt,
              test.answered_enabled);
    const evaluator::FlagDefinitionHandle stored =
        edge.state->stores.feature_cache->get_cached_feature("flag", "team-a");
    EXPECT_EQ(stored ? std::optional<bool>(stored->enabled) : std::nullopt, test.stored_enabled);
    EXPECT_EQ(edge.state->stores.feature_cache->negative().contains("flag", "team-a"), test.remembered_missing);
    // The next request answers as the store does, without asking again while it holds the flag.
    if (test.stored_enabled) {
      FeatureLookup next = edge.run([&] { return get_feature(edge.state, "flag", "client-1", "secret-1", "team-a"); });
      EXPECT_EQ(next.definition ? std::optional<bool>(next.definition->enabled) : std::nullopt, test.stored_enabled);
      EXPECT_EQ(edge.backend.get_feature_by_key.calls(), 1u + test.fetched_meanwhile.size());
    }
  }
}

TEST_F(FeatureLookupTest, TheShortFormAsksWithTheEdgesCredentialsAndHidesFailures) {
  serve_team("team-a");
  fixture.backend.get_feature_by_key.answer(corvel::GetFeatureByKeyResponse{feature("flag-1", "team-a")});
  evaluator::FlagDefinitionHandle found =
      fixture.run([&] { return get_feature(fixture.state, std::string_view("flag-1"), std::string_view("team-a")); });
  ASSERT_TRUE(found);
  const auto sent = fixture.backend.get_feature_by_key.requests().back().message;
  EXPECT_EQ(sent.client_id, fixture.state->settings.client_id);
  EXPECT_EQ(sent.client_secret, fixture.state->settings.client_secret);

  fixture.backend.get_feature_by_key.fail(CallStatus{StatusCode::permission_denied, "no", {}, {}});
  EXPECT_FALSE(
      fixture.run([&] { return get_feature(fixture.state, std::string_view("flag-2"), std::string_view("team-a")); }));
}

}  // namespace
}  // namespace quennet::handlers
