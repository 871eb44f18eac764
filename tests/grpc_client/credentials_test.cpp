/*
 * Tests the credential checks authenticate_client_cached, lookup_client_info,
 * verify_client_credentials and the relay's check_client_credentials_cached. Each CredentialsTest
 * holds a BackendTestState behind a unique_ptr, so a test can rebuild it with other settings. The
 * fake backend's scripted answers, the fixture's two manual clocks moved together, and the
 * captured grpc_client log let tests pin down several behaviours: the 300 s verdict lifetime, 30 s
 * remembered refusals, bridging outages with the last good answer, upstream stale answers,
 * background re-checks and folded log lines. A gate holds the fake's answer so concurrent callers
 * can be observed mid-call. RelayRecheckTest turns the relay on to check shared lookups.
 */
#include "grpc_client/credentials.hpp"

#include <cstddef>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend_test_state.hpp"
#include "cache/coalesced_loading.hpp"
#include "captured_log.hpp"
#include "grpc_client/backend_calls.hpp"
#include "runtime/rate_limited_report.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time_source.hpp"

namespace quennet::grpc_client {
namespace {

using namespace std::chrono_literals;
using rpc::CallStatus;
using rpc::StatusCode;
using testing::BackendTestState;
using testing::client_info;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Tests compare remembered refusals with whole CallStatus values, so the default message and empty
// metadata matter.
CallStatus status_of(StatusCode code, std::string message = "backend says no", rpc::Metadata metadata = {}) {
  return CallStatus{code, std::move(message), {}, std::move(metadata)};
}

// Marks an answer as served from the upstream's stale store, with an age in milliseconds. Tests
// below treat ages of 0 and -5 as an answer without a usable age.
corvel::GetClientInfoResponse stale_answer(corvel::GetClientInfoResponse info, std::int64_t age_ms) {
  info.stale = true;
  info.verified_age_ms = age_ms;
  return info;
}

class CredentialsTest : public ::testing::Test {
 protected:
  CredentialsTest() { rebuild(testing::backend_test_config()); }

  void rebuild(config::EdgeConfig config) {
    // The old fixture is destroyed first, so two runtimes and fake backends never exist at once.
    fixture.reset();
    fixture = std::make_unique<BackendTestState>(std::move(config));
  }

  CredentialVerdict authenticate(std::string_view id = "client-1", std::string_view secret = "secret-1") {
    return fixture->run([&] { return authenticate_client_cached(fixture->state, id, secret, fixture->settings); });
  }
  CredentialVerdict lookup(std::string_view id = "client-1", std::string_view secret = "secret-1") {
    return fixture->run([&] { return lookup_client_info(fixture->state, id, secret, fixture->settings); });
  }
  CredentialVerdict verify(std::string_view id = "client-1", std::string_view secret = "secret-1") {
    return fixture->run([&] { return verify_client_credentials(fixture->state, id, secret, fixture->settings); });
  }
  std::size_t calls() const { return fixture->backend.get_client_info.calls(); }
  state::WallTime now() const { return fixture->time->wall_now(); }

  // A verified client whose cached verdict is now the stale one served during an outage.
  void make_stale_verdict(const corvel::GetClientInfoResponse& info) {
    fixture->backend.get_client_info.answer(info);
    ASSERT_TRUE(authenticate().client);
    fixture->advance(301s);
    fixture->backend.get_client_info.fail(status_of(StatusCode::unavailable));
    CredentialVerdict stale = authenticate();
    ASSERT_TRUE(stale.client);
    ASSERT_TRUE(stale.client->stale);
  }

  // From now on the backend answers client-1's information only once the gate opens.
  std::shared_ptr<testing::Gate> hold_client_info_answers() {
    auto gate = std::make_shared<testing::Gate>();
    fixture->backend.get_client_info.answer_with([gate](const auto&) {
      gate->wait();
      return rpc::CallResult<corvel::GetClientInfoResponse>(
          rpc::Response<corvel::GetClientInfoResponse>{client_info("client-1"), {}});
    });
    return gate;
  }

  std::unique_ptr<BackendTestState> fixture;
  // Captures the grpc_client logger; each line reads "level|text".
  handlers::testing::CapturedLog log{"quennet::grpc_client"};
};

// One call verifies the client, and the next check with the same pair is served from the cache.
TEST_F(CredentialsTest, AVerifiedClientIsCachedAndTheNextCheckMakesNoCall) {
  auto info = client_info("client-1");
  fixture->backend.get_client_info.answer(info);

  CredentialVerdict first = authenticate();
  ASSERT_TRUE(first.client);
  EXPECT_FALSE(first.status);
  EXPECT_EQ(first.client->info, info);
  EXPECT_FALSE(first.client->stale);
  EXPECT_EQ(first.client->verified_at, now());
  // A fresh verification marks store_changed.
  EXPECT_TRUE(fixture->state->signals.store_changed.marked());
  EXPECT_EQ(calls(), 1u);
  EXPECT_EQ(fixture->backend.get_client_info.requests()[0].message,
            (corvel::GetClientInfoRequest{"client-1", "secret-1"}));

  CredentialVerdict second = authenticate();
  ASSERT_TRUE(second.client);
  EXPECT_EQ(second.client->info, info);
  EXPECT_EQ(calls(), 1u);
  EXPECT_THAT(log.lines(), ElementsAre("info|Successfully fetched client info for: client-1"));

  // Another secret is other credentials.
  ASSERT_TRUE(authenticate("client-1", "secret-2").client);
  EXPECT_EQ(calls(), 2u);

  // The verdict lives for the configured time to live.
  fixture->advance(299s);
  ASSERT_TRUE(authenticate().client);
  EXPECT_EQ(calls(), 2u);
  fixture->advance(1s);
  ASSERT_TRUE(authenticate().client);
  EXPECT_EQ(calls(), 3u);
}

// An upstream age of 1500 ms dates verified_at 1.5 s back, while the stored info has its age
// cleared to 0 and is not stale.
TEST_F(CredentialsTest, TheUpstreamAgeDatesTheVerificationAndLeavesTheMessage) {
  auto info = client_info("client-1");
  info.verified_age_ms = 1500;
  fixture->backend.get_client_info.answer(info);
  CredentialVerdict verdict = authenticate();
  ASSERT_TRUE(verdict.client);
  EXPECT_EQ(verdict.client->verified_at, now() - 1500ms);
  EXPECT_EQ(verdict.client->info.verified_age_ms, 0);
  EXPECT_FALSE(verdict.client->info.stale);
}

// Each code uses its own client id, so one case's remembered refusal cannot answer the next case.
TEST_F(CredentialsTest, ARefusalIsRememberedFor30SecondsWithItsCode) {
  for (StatusCode code : {StatusCode::invalid_argument, StatusCode::not_found, StatusCode::permission_denied,
                          StatusCode::unauthenticated}) {
    const std::string name(rpc::status_code_name(code));
    SCOPED_TRACE(name);
    const std::string id = "client-" + name;
    fixture->backend.get_client_info.fail(status_of(code, "no such client", {{"x-why", "test"}}));
    const std::size_t before = calls();

    CredentialVerdict first = authenticate(id);
    ASSERT_TRUE(first.status);
    EXPECT_FALSE(first.client);
    EXPECT_EQ(first.status->code, code);
    EXPECT_EQ(first.status->message, "no such client");
    EXPECT_THAT(first.status->metadata, Contains(rpc::MetadataEntry{"x-why", "test"}));
    EXPECT_EQ(calls(), before + 1);  // a refusal is never retried
    EXPECT_THAT(log.lines(), Contains("warning|Backend rejected credentials of client '" + id + "': code=" + name +
                                      " msg=no such client"));

    // At 29 999 ms the refusal is still served from memory without a call; 1 ms later the backend
    // is asked again.
    fixture->advance(29'999ms);
    CredentialVerdict remembered = authenticate(id);
    ASSERT_TRUE(remembered.status);
    // The remembered status has a fixed message and none of the original metadata.
    EXPECT_EQ(*remembered.status, status_of(code, "client credentials rejected (cached)"));
    EXPECT_EQ(calls(), before + 1);

    fixture->advance(1ms);
    (void)authenticate(id);
    EXPECT_EQ(calls(), before + 2);
  }
}

// Anyone may send wrong credentials as often as they like, and any caller may make checks fail
// while the backend is away: a burst of them is one line per status code, and the next line once
// the period is over says how many like it were folded into it.
TEST_F(CredentialsTest, ABurstOfFailedChecksIsOneLinePerCodeAndTheNextCountsWhatItFolded) {
  const std::string refused = "warning|Backend rejected credentials of client '";
  const std::string unauthenticated = "': code=Unauthenticated msg=backend says no";
  const std::string not_permitted = "': code=PermissionDenied msg=backend says no";
  const std::string failed = "error|gRPC GetClientInfo error after retries for client '";
  const std::string unavailable = "': " + status_display_text(status_of(StatusCode::unavailable));
  struct Case {
    const char* name;
    std::vector<StatusCode> burst;  // one check each, by the clients "c0", "c1", ... at one instant
    StatusCode late;                // one check, by the client "late", a period later
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"wrong credentials",
       std::vector<StatusCode>(5, StatusCode::unauthenticated),
       StatusCode::unauthenticated,
       {refused + "c0" + unauthenticated, refused + "late" + unauthenticated + " (4 like it folded)"}},
      {"a refusal of another code is not folded with them",
       {StatusCode::unauthenticated, StatusCode::permission_denied, StatusCode::unauthenticated},
       StatusCode::unauthenticated,
       {refused + "c0" + unauthenticated, refused + "c1" + not_permitted,
        refused + "late" + unauthenticated + " (1 like it folded)"}},
      {"a line that folded nothing says nothing of it",
       {StatusCode::unauthenticated},
       StatusCode::unauthenticated,
       {refused + "c0" + unauthenticated, refused + "late" + unauthenticated}},
      {"the backend away",
       std::vector<StatusCode>(3, StatusCode::unavailable),
       StatusCode::unavailable,
       {failed + "c0" + unavailable, failed + "late" + unavailable + " (2 like it folded)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rebuild(testing::backend_test_config());
    const std::size_t before = log.lines().size();
    for (std::size_t index = 0; index < c.burst.size(); ++index) {
      fixture->backend.get_client_info.fail(status_of(c.burst[index]));
      ASSERT_TRUE(lookup("c" + std::to_string(index)).status);
    }
    fixture->advance(runtime::folding_period);
    fixture->backend.get_client_info.fail(status_of(c.late));
    ASSERT_TRUE(lookup("late").status);
    const auto lines = log.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()), c.lines);
  }
}

// A caller that goes away (a relay child that disconnects) cancels its check: nothing failed.
TEST_F(CredentialsTest, ACheckItsCallerCancelsIsNoError) {
  // The gate keeps the call in flight while the task is aborted, and debug level is enabled so the
  // cancellation line is logged.
  auto gate = hold_client_info_answers();
  auto logger = logging::get("quennet::grpc_client");
  const auto level = logger->level();
  logger->set_level(spdlog::level::debug);

  auto check = [](std::shared_ptr<state::AppState> state,
                  CredentialCheckSettings settings) -> boost::asio::awaitable<void> {
    (void)co_await lookup_client_info(state, "client-1", "secret-1", settings);
  };
  runtime::AbortHandle task =
      runtime::spawn_abortable(fixture->runtime.executor(), check(fixture->state, fixture->settings), "check");
  // Aborting only after the fake has received the call makes the cancellation hit a running
  // backend call.
  ASSERT_TRUE(testing::eventually([&] { return calls() == 1; }));
  task.abort();
  const bool ended = testing::eventually([&] { return task.is_finished(); });
  // The gate opens after the abort, whatever the result, so the fake's blocked answer ends before
  // teardown.
  gate->open();
  logger->set_level(level);
  ASSERT_TRUE(ended);
  EXPECT_THAT(log.lines(), Contains("debug|GetClientInfo for client 'client-1' ended: its caller cancelled it"));
  EXPECT_THAT(log.lines(), Not(Contains(StartsWith("error|"))));
}

// A refusal of an already verified client replaces its verdict.
TEST_F(CredentialsTest, ARefusalDropsTheCachedVerdictAndTheLastGoodInformation) {
  fixture->backend.get_client_info.answer(client_info("client-1"));
  ASSERT_TRUE(authenticate().client);

  fixture->backend.get_client_info.fail(status_of(StatusCode::unauthenticated));
  CredentialVerdict refused = lookup();
  ASSERT_TRUE(refused.status);
  EXPECT_EQ(refused.status->code, StatusCode::unauthenticated);

  CredentialVerdict remembered = authenticate();
  ASSERT_TRUE(remembered.status);
  EXPECT_EQ(remembered.status->message, "client credentials rejected (cached)");

  // Once the refusal is forgotten, an outage has no last good information to serve.
  fixture->advance(30s);
  fixture->backend.get_client_info.fail(status_of(StatusCode::unavailable, "down"));
  CredentialVerdict outage = authenticate();
  ASSERT_TRUE(outage.status);
  EXPECT_EQ(outage.status->code, StatusCode::unavailable);
  EXPECT_EQ(outage.status->message, "down");
}

// Sets the stale window to 3600 s and checks how long an outage is bridged. After 301 s the outage
// is retried four times and then bridged with the original verified_at.
TEST_F(CredentialsTest, AnOutageIsBridgedWithTheLastGoodAnswerInsideTheWindowOnly) {
  auto config = testing::backend_test_config();
  config.resilience.client_stale_if_error_secs = 3600;
  rebuild(config);
  auto info = client_info("client-1");
  fixture->backend.get_client_info.answer(info);
  const state::WallTime verified_at = now();
  ASSERT_TRUE(authenticate().client);

  fixture->advance(301s);
  fixture->backend.get_client_info.fail(status_of(StatusCode::unavailable, "down"));
  CredentialVerdict bridged = authenticate();
  ASSERT_TRUE(bridged.client);
  EXPECT_TRUE(bridged.client->stale);
  EXPECT_EQ(bridged.client->info, info);
  EXPECT_EQ(bridged.client->verified_at, verified_at);
  EXPECT_EQ(calls(), 1u + 4u);  // the outage was retried
  const std::string outage_line =
      "warning|Backend unavailable for client 'client-1' (Unavailable); serving its last good client info";
  EXPECT_THAT(log.lines(), Contains(outage_line));

  // The stale verdict stays valid longer than the time to live, so it is cached.
  ASSERT_TRUE(authenticate().client);
  EXPECT_EQ(calls(), 5u);

  // A millisecond before the window closes it is still served, but no longer cached: every check
  // asks the backend and warns again. Each check sleeps out its retry pauses (1 + 2 + 4 ms) first,
  // so the second one looks at the window a millisecond before it closes.
  constexpr auto retry_pauses = 7ms;
  // Starts 15 ms before the window closes. Each check sleeps 7 ms, so the checks look at edge - 8
  // ms and edge - 1 ms; the later 2 ms step puts the clock past the edge.
  fixture->advance(verified_at + 3600s - 1ms - 2 * retry_pauses - now());
  const auto lines_before = log.lines().size();
  for (int round = 0; round < 2; ++round) {
    CredentialVerdict late = authenticate();
    ASSERT_TRUE(late.client);
    EXPECT_TRUE(late.client->stale);
  }
  // Eight more calls, four per check, because a verdict this close to the window's end is not
  // cached.
  EXPECT_EQ(calls(), 5u + 8u);
  auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end(), outage_line), 2);

  // Past the window the outage is the answer.
  fixture->advance(2ms);
  CredentialVerdict refused = authenticate();
  ASSERT_TRUE(refused.status);
  EXPECT_EQ(*refused.status, status_of(StatusCode::unavailable, "down"));
}

// A window of 0 turns both an outage and any upstream stale answer into failures.
TEST_F(CredentialsTest, WithoutAStaleLifetimeAnOutageAndEveryStaleAnswerFail) {
  auto config = testing::backend_test_config();
  config.resilience.client_stale_if_error_secs = 0;
  rebuild(config);
  fixture->backend.get_client_info.answer(client_info("client-1"));
  ASSERT_TRUE(authenticate().client);
  fixture->advance(300s);
  fixture->backend.get_client_info.fail(status_of(StatusCode::unavailable, "down"));
  CredentialVerdict outage = authenticate();
  ASSERT_TRUE(outage.status);
  EXPECT_EQ(outage.status->message, "down");

  fixture->backend.get_client_info.answer(stale_answer(client_info("client-1"), 5));
  CredentialVerdict stale = authenticate();
  ASSERT_TRUE(stale.status);
  EXPECT_EQ(*stale.status,
            status_of(StatusCode::unavailable,
                      "upstream answered with a stale client lookup outside client_stale_if_error_secs"));
}

// An age of 0 is reported as an outage with its own message, and nothing is logged.
TEST_F(CredentialsTest, AStaleUpstreamAnswerWithoutItsAgeIsAnOutage) {
  fixture->backend.get_client_info.answer(stale_answer(client_info("client-1"), 0));
  CredentialVerdict without_own = authenticate();
  ASSERT_TRUE(without_own.status);
  EXPECT_EQ(*without_own.status,
            status_of(StatusCode::unavailable, "upstream answered a stale client lookup without its age"));
  EXPECT_THAT(log.lines(), IsEmpty());

  // Client-2's information is stored under client-1's credentials. The extra 301 s leads the next
  // check to the backend, whose answer with age -5 is set aside in favour of the edge's own stale
  // information.
  make_stale_verdict(client_info("client-2"));  // as client-1 with a verified answer
  fixture->advance(301s);
  fixture->backend.get_client_info.answer(stale_answer(client_info("client-1"), -5));
  CredentialVerdict with_own = authenticate();
  ASSERT_TRUE(with_own.client);
  EXPECT_TRUE(with_own.client->stale);
  EXPECT_EQ(with_own.client->info.id, "client-2");
  EXPECT_THAT(
      log.lines(),
      Contains("warning|Backend unavailable for client 'client-1' (Unavailable); serving its last good client info"));
}

// The default window admits an age of 60 s. The answer is logged, stored and marked stale, and the
// next check makes no call.
TEST_F(CredentialsTest, AStaleUpstreamAnswerInsideTheWindowIsServedAndStored) {
  auto info = client_info("client-1");
  fixture->backend.get_client_info.answer(stale_answer(info, 60'000));
  CredentialVerdict verdict = authenticate();
  ASSERT_TRUE(verdict.client);
  EXPECT_TRUE(verdict.client->stale);
  EXPECT_EQ(verdict.client->verified_at, now() - 60s);
  EXPECT_EQ(verdict.client->info, info);
  EXPECT_TRUE(fixture->state->signals.store_changed.marked());
  EXPECT_THAT(log.lines(), ElementsAre("info|Successfully fetched client info for: client-1",
                                       "warning|Upstream answered client 'client-1' from its stale-if-error store; "
                                       "serving it"));
  ASSERT_TRUE(authenticate().client);
  EXPECT_EQ(calls(), 1u);
}

// An age of exactly 600 000 ms is inside a 600 s window and 600 001 ms is outside. Two client ids
// keep the first verdict from answering the second check.
TEST_F(CredentialsTest, TheStaleWindowIncludesItsEdge) {
  auto config = testing::backend_test_config();
  config.resilience.client_stale_if_error_secs = 600;
  rebuild(config);
  fixture->backend.get_client_info.answer(stale_answer(client_info("client-1"), 600'000));
  CredentialVerdict at_edge = authenticate("client-1");
  ASSERT_TRUE(at_edge.client);
  EXPECT_EQ(at_edge.client->verified_at, now() - 600s);

  fixture->backend.get_client_info.answer(stale_answer(client_info("client-2"), 600'001));
  CredentialVerdict beyond = authenticate("client-2");
  ASSERT_TRUE(beyond.status);
  EXPECT_EQ(*beyond.status,
            status_of(StatusCode::unavailable,
                      "upstream answered with a stale client lookup outside client_stale_if_error_secs"));
}

// The own information is verified at T. After 400 s, an upstream age of 400 000 ms also dates it
// T, and the tie keeps the own information. An age of 100 000 ms dates it T + 300 s, which is
// newer, so the upstream answer is served.
TEST_F(CredentialsTest, TheEdgesOwnLastGoodInformationWinsUnlessTheUpstreamsIsNewer) {
  auto own = client_info("client-1");
  own.name = "own";
  fixture->backend.get_client_info.answer(own);
  const state::WallTime own_verified_at = now();
  ASSERT_TRUE(authenticate().client);
  fixture->advance(400s);

  auto upstream = client_info("client-1");
  upstream.name = "upstream";
  // Verified at the same moment: the own information is preferred.
  fixture->backend.get_client_info.answer(stale_answer(upstream, 400'000));
  CredentialVerdict same_moment = lookup();
  ASSERT_TRUE(same_moment.client);
  EXPECT_TRUE(same_moment.client->stale);
  EXPECT_EQ(same_moment.client->info.name, "own");
  EXPECT_EQ(same_moment.client->verified_at, own_verified_at);
  EXPECT_THAT(log.lines(), Contains("warning|Upstream answered client 'client-1' from its stale-if-error store; "
                                    "serving this edge's own last good client info"));

  // Verified after the own information: the upstream's answer is served.
  fixture->backend.get_client_info.answer(stale_answer(upstream, 100'000));
  CredentialVerdict newer = lookup();
  ASSERT_TRUE(newer.client);
  EXPECT_TRUE(newer.client->stale);
  EXPECT_EQ(newer.client->info.name, "upstream");
  EXPECT_EQ(newer.client->verified_at, now() - 100s);
}

// With the stream reported down, verify serves the stale verdict without calling the backend.
TEST_F(CredentialsTest, WhileTheStreamIsDownNoRecheckStarts) {
  make_stale_verdict(client_info("client-1"));
  fixture->backend.get_client_info.answer(client_info("client-1"));
  const std::size_t before = calls();
  fixture->state->signals.stream_connected.store(false);
  CredentialVerdict verdict = verify();
  ASSERT_TRUE(verdict.client);
  EXPECT_TRUE(verdict.client->stale);
  EXPECT_EQ(calls(), before);
}

// Once connected, each verify re-checks the stale verdict. An unavailable failure costs four calls
// and keeps it; a fresh answer replaces it, and the following authenticate makes no call.
TEST_F(CredentialsTest, ARecheckDecidesTheStaleVerdictOfAConnectedEdge) {
  make_stale_verdict(client_info("client-1"));
  fixture->state->signals.stream_connected.store(true);

  // A transient failure keeps the stale verdict.
  std::size_t before = calls();
  CredentialVerdict transient = verify();
  ASSERT_TRUE(transient.client);
  EXPECT_TRUE(transient.client->stale);
  EXPECT_EQ(calls(), before + 4);

  // A fresh answer replaces it, in the cache too.
  fixture->backend.get_client_info.answer(client_info("client-1"));
  CredentialVerdict fresh = verify();
  ASSERT_TRUE(fresh.client);
  EXPECT_FALSE(fresh.client->stale);
  before = calls();
  CredentialVerdict cached = authenticate();
  ASSERT_TRUE(cached.client);
  EXPECT_FALSE(cached.client->stale);
  EXPECT_EQ(calls(), before);
}

// A refusal during a re-check wins over the stale verdict and returns the backend's status.
TEST_F(CredentialsTest, ARecheckRefusalRefusesDespiteTheStaleVerdict) {
  make_stale_verdict(client_info("client-1"));
  fixture->state->signals.stream_connected.store(true);
  fixture->backend.get_client_info.fail(status_of(StatusCode::unauthenticated, "revoked"));
  CredentialVerdict verdict = verify();
  ASSERT_TRUE(verdict.status);
  EXPECT_EQ(verdict.status->code, StatusCode::unauthenticated);
  EXPECT_EQ(verdict.status->message, "revoked");
}

// An hour's recheck_wait makes the first caller wait for the gated answer, while the second finds
// the re-check running and takes the stale verdict; the backend gets one call in all.
TEST_F(CredentialsTest, ConcurrentRechecksOfOnePairAreOne) {
  make_stale_verdict(client_info("client-1"));
  fixture->state->signals.stream_connected.store(true);
  fixture->settings.recheck_wait = std::chrono::hours(1);
  auto gate = hold_client_info_answers();
  const std::size_t before = calls();

  std::promise<CredentialVerdict> first;
  auto first_verdict = first.get_future();
  auto executor = fixture->runtime.executor();
  boost::asio::co_spawn(
      executor,
      [&]() -> boost::asio::awaitable<void> {
        // The id and secret live in the coroutine frame, so they stay valid across the co_await.
        std::string_view id = "client-1";
        std::string_view secret = "secret-1";
        first.set_value(co_await verify_client_credentials(fixture->state, id, secret, fixture->settings));
      },
      boost::asio::detached);
  ASSERT_TRUE(testing::eventually([&] { return calls() == before + 1; }));

  // The second caller finds the re-check running and is served the stale verdict at once.
  CredentialVerdict second = verify();
  ASSERT_TRUE(second.client);
  EXPECT_TRUE(second.client->stale);

  gate->open();
  CredentialVerdict first_result = first_verdict.get();
  ASSERT_TRUE(first_result.client);
  EXPECT_FALSE(first_result.client->stale);
  EXPECT_EQ(calls(), before + 1);
}

// With a 1 ms recheck_wait, verify gives up waiting and serves the stale verdict. The gated
// re-check carries on in the background.
TEST_F(CredentialsTest, ASlowRecheckServesTheStaleVerdictAndFinishesInTheBackground) {
  make_stale_verdict(client_info("client-1"));
  fixture->state->signals.stream_connected.store(true);
  fixture->settings.recheck_wait = 1ms;
  auto gate = hold_client_info_answers();
  auto logger = logging::get("quennet::grpc_client");
  const auto level = logger->level();
  logger->set_level(spdlog::level::debug);

  CredentialVerdict verdict = verify();
  logger->set_level(level);
  gate->open();
  ASSERT_TRUE(verdict.client);
  EXPECT_TRUE(verdict.client->stale);
  EXPECT_THAT(log.lines(), Contains("debug|Re-check of client 'client-1' takes over 1ms; serving its stale lookup"));

  // The re-check goes on and its answer reaches the cache; then the pair is free for the next one.
  state::ClientInfoCache& clients = *fixture->state->stores.client_cache;
  const std::string key = state::credential_cache_key("client-1", "secret-1");
  ASSERT_TRUE(testing::eventually([&] {
    auto cached = clients.lookup_cached_credentials(key);
    return cached && !cached->stale;
  }));
  // begin_recheck succeeds only after the background re-check has released the pair; end_recheck
  // gives the claim back again.
  ASSERT_TRUE(testing::eventually([&] {
    if (!clients.begin_recheck(key)) return false;
    clients.end_recheck(key);
    return true;
  }));
}

// Turns the relay on. check returns a shared_ptr, so tests compare outcomes by pointer identity.
class RelayRecheckTest : public CredentialsTest {
 protected:
  RelayRecheckTest() {
    auto config = testing::backend_test_config();
    config.relay.enabled = true;
    rebuild(config);
  }
  std::shared_ptr<const CredentialVerdict> check(std::string_view id = "client-1",
                                                 std::string_view secret = "secret-1") {
    return fixture->run([&] { return check_client_credentials_cached(fixture->state, id, secret, fixture->settings); });
  }
};

// The first check waits at the gate. The other two wait on the same loading entry, which the
// waiter count of 2 shows, so all three get one outcome from one call.
TEST_F(RelayRecheckTest, ConcurrentChecksShareOneLookupKeptFor30Seconds) {
  auto gate = hold_client_info_answers();
  std::vector<std::promise<std::shared_ptr<const CredentialVerdict>>> outcomes(3);
  auto executor = fixture->runtime.executor();
  auto spawn_check = [&](std::size_t index) {
    boost::asio::co_spawn(
        executor,
        [&, index]() -> boost::asio::awaitable<void> {
          std::string_view id = "client-1";
          std::string_view secret = "secret-1";
          outcomes[index].set_value(
              co_await check_client_credentials_cached(fixture->state, id, secret, fixture->settings));
        },
        boost::asio::detached);
  };
  spawn_check(0);
  ASSERT_TRUE(testing::eventually([&] { return calls() == 1; }));
  spawn_check(1);
  spawn_check(2);
  ASSERT_TRUE(testing::eventually([&] {
    return cache::load_waiter_count(fixture->state->backend.relay->expiring_entries,
                                    credential_key("client-1", "secret-1")) == 2;
  }));
  gate->open();

  auto shared = outcomes[0].get_future().get();
  ASSERT_TRUE(shared && shared->client);
  EXPECT_FALSE(shared->client->stale);
  EXPECT_EQ(outcomes[1].get_future().get(), shared);
  EXPECT_EQ(outcomes[2].get_future().get(), shared);
  EXPECT_EQ(calls(), 1u);
  EXPECT_TRUE(fixture->state->signals.store_changed.marked());
  // The lookup was remembered as verified for the other checks.
  EXPECT_TRUE(fixture->state->stores.client_cache->lookup_cached_credentials(
      state::credential_cache_key("client-1", "secret-1")));

  // The shared outcome lasts 30 s: at 29 999 ms the same pointer returns without a call, and at 30
  // s a new lookup is made.
  fixture->advance(29'999ms);
  EXPECT_EQ(check(), shared);
  EXPECT_EQ(calls(), 1u);
  fixture->advance(1ms);
  EXPECT_NE(check(), shared);
  EXPECT_EQ(calls(), 2u);
}

// The relay refuses an upstream stale answer of any age. The refusal is kept, so a second check
// returns the same outcome without a call.
TEST_F(RelayRecheckTest, AStaleAnswerIsNeverAcceptedAndTheOutcomeIsKept) {
  fixture->backend.get_client_info.answer(stale_answer(client_info("client-1"), 1000));
  auto outcome = check();
  ASSERT_TRUE(outcome && outcome->status);
  EXPECT_EQ(*outcome->status,
            status_of(StatusCode::unavailable, "upstream answered the credential check from its stale-if-error store"));
  EXPECT_EQ(check(), outcome);
  EXPECT_EQ(calls(), 1u);
}

// The relay's refusal is also written to the client cache, so authenticate returns the remembered
// refusal without a call.
TEST_F(RelayRecheckTest, ARefusalIsRecordedForTheOtherChecks) {
  fixture->backend.get_client_info.fail(status_of(StatusCode::permission_denied, "disabled"));
  auto outcome = check();
  ASSERT_TRUE(outcome && outcome->status);
  EXPECT_EQ(outcome->status->code, StatusCode::permission_denied);
  CredentialVerdict remembered = authenticate();
  ASSERT_TRUE(remembered.status);
  EXPECT_EQ(*remembered.status, status_of(StatusCode::permission_denied, "client credentials rejected (cached)"));
  EXPECT_EQ(calls(), 1u);
}

// Covers an empty secret, a plain one and one with non-ASCII characters and colons.
TEST(CredentialKey, IsTheStoresKey) {
  for (std::string_view secret : {"", "secret-1", "ä secret with: colons"}) {
    EXPECT_EQ(credential_key("client-1", secret), state::credential_cache_key("client-1", secret));
  }
}

}  // namespace
}  // namespace quennet::grpc_client
