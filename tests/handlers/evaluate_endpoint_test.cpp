// POST /evaluate through a worker's route table, on behalf of the configured client, over a state
// whose backend is an in-process fake; and the route table itself.

#include <algorithm>
#include <string>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "captured_log.hpp"
#include "evaluation_test_support.hpp"

namespace quennet::handlers {
namespace {

namespace http = boost::beast::http;
using testing::Answer;
using testing::edge_client_id;

// Each test gets a fresh state whose fake backend verifies only the configured client's id and
// secret. It has no flag unless the test stores one with edge.store or reprograms the fake. Tests
// change the client the backend reports by assigning fields of edge_client, because the fake reads
// it at call time.
class EvaluateEndpoint : public ::testing::Test {
 protected:
  EvaluateEndpoint() {
    // The fake compares both credentials and answers the current edge_client. Once client info is
    // cached, a later change to edge_client is seen only after the client cache is invalidated,
    // which is why ClientChecks clears it before switching to a web client.
    edge.backend.get_client_info.answer_with([this](const rpc::Request<corvel::GetClientInfoRequest>& request)
                                                 -> rpc::CallResult<corvel::GetClientInfoResponse> {
      // A wrong id or a wrong secret alone is enough to answer unauthenticated.
      if (request.message.client_id != edge_client_id || request.message.client_secret != testing::edge_client_secret) {
        return rpc::CallStatus{rpc::StatusCode::unauthenticated, "unknown client", {}, {}};
      }
      return rpc::Response<corvel::GetClientInfoResponse>{edge_client, {}};
    });
    // By default a fetch answers with no feature, so a key that was never stored comes out as
    // FLAG_NOT_FOUND rather than a backend failure.
    edge.backend.get_feature_by_key.answer(corvel::GetFeatureByKeyResponse{});
  }

  // The caller's headers are taken by value and the JSON content type is appended after them, so
  // every request through this helper is parsed as a JSON body.
  Answer evaluate(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("content-type", "application/json");
    return edge.request(http::verb::post, "/evaluate", std::move(body), std::move(headers));
  }

  // Declared before edge, so it is constructed before the constructor body installs the lambda
  // that reads it.
  corvel::GetClientInfoResponse edge_client = testing::client_info(edge_client_id);
  testing::EvaluationTestState edge;
};

// The first request evaluates the flag, queues one event with source 1 and no prior assignment,
// and writes one assignment row. The unknown "extra" field of the body is ignored.
TEST_F(EvaluateEndpoint, EvaluatesRecordsAndAnswersTheStoredAssignmentAfterwards) {
  edge.store(testing::make_flag("id-color", "color"));
  Answer first = evaluate(R"({"flagKey":"color","context":{"bucketingKey":"user-1","plan":"gold"},"extra":1})");
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, R"({"flagKey":"color","value":"blue","variant":"on","reason":"TARGETING_MATCH"})");
  EXPECT_EQ(first.header("content-type"), "application/json");
  EXPECT_EQ(first.header("kestrune-config-source"), "none");
  auto events = edge.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].feature_key, "color");
  EXPECT_EQ(events[0].evaluation_context, (std::vector<corvel::Context>{{"bucketingKey", "user-1"}, {"plan", "gold"}}));
  EXPECT_EQ(events[0].source, 1);
  EXPECT_FALSE(events[0].prior_assignment);
  EXPECT_EQ(edge.take_rows().size(), 1u);

  // The same bucketing key without the plan attribute gets the stored answer byte for byte. Its
  // event is marked as a prior assignment and no new row is written, so the stored assignment
  // follows the user and not the whole context.
  Answer second = evaluate(R"({"flagKey":"color","context":{"bucketingKey":"user-1"}})");
  EXPECT_EQ(second.body, first.body);
  events = edge.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].prior_assignment);
  EXPECT_TRUE(edge.take_rows().empty());
  // The configured client's team was bound by the first request.
  EXPECT_EQ(edge.state->stores.team_binding->team(), "team-a");
}

TEST_F(EvaluateEndpoint, OutcomesWithoutEvaluation) {
  auto disabled = testing::make_flag("id-off", "off-flag");
  // With the kill switch off, the flag answers STATIC before the environment is checked, so even
  // the foreign env-9 in the first case gets 200 rather than 401.
  disabled.kill_switch_enabled = false;
  edge.store(disabled);
  auto elsewhere = testing::make_flag("id-elsewhere", "elsewhere");
  // The only stage names env-2. A request without an environment attribute therefore finds no
  // stage for the client's environment, while naming env-2 explicitly is a mismatch answered with
  // 401.
  elsewhere.stages[0].environment_id = "env-2";
  edge.store(elsewhere);
  edge.store(testing::make_flag("id-color", "color"));
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"disabled flag before the environment check",
       R"({"flagKey":"off-flag","context":{"bucketingKey":"u","environment_id":"env-9"}})", 200,
       R"({"flagKey":"off-flag","value":false,"variant":null,"reason":"STATIC"})"},
      {"unknown flag", R"({"flagKey":"missing","context":{"bucketingKey":"u"}})", 200,
       R"({"flagKey":"missing","value":false,"variant":null,"reason":"DEFAULT","errorCode":"FLAG_NOT_FOUND"})"},
      {"no stage for the environment", R"({"flagKey":"elsewhere","context":{"bucketingKey":"u"}})", 200,
       R"({"flagKey":"elsewhere","value":false,"variant":null,"reason":"DEFAULT","errorCode":"ENVIRONMENT_NOT_FOUND"})"},
      {"environment mismatch", R"({"flagKey":"color","context":{"bucketingKey":"u","environment_id":"env-2"}})", 401,
       "Environment mismatch for client"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Answer answer = evaluate(test.body);
    EXPECT_EQ(answer.status, test.status);
    EXPECT_EQ(answer.body, test.answer);
    EXPECT_EQ(answer.header("kestrune-config-source"), "none");
  }
  // None of these outcomes, the 401 included, queues an event or stores an assignment row.
  EXPECT_TRUE(edge.take_events().empty());
  EXPECT_TRUE(edge.take_rows().empty());
  // The disabled answer is expected to leave id-off's assignment generation at 1.
  EXPECT_EQ(edge.state->stores.assignment_cache->assignment_generations.current("id-off"), 1u);
}

TEST_F(EvaluateEndpoint, EnvironmentAttributeEqualOrNotATextIsDropped) {
  edge.store(testing::make_flag("id-color", "color"));
  int user = 0;
  // Four values are tried: a text equal to the client's environment, a number, null and an object.
  // Each one is removed from the context recorded in the event, leaving only bucketingKey. Each
  // round uses a new user, u-1 to u-4, so a stored assignment never replaces the evaluation; the
  // second round sends {"bucketingKey":"u-2","environment_id":5}.
  for (std::string value : {R"("env-1")", "5", "null", R"({"a":1})"}) {
    SCOPED_TRACE(value);
    Answer answer = evaluate(R"({"flagKey":"color","context":{"bucketingKey":"u-)" + std::to_string(++user) +
                             R"(","environment_id":)" + value + "}}");
    EXPECT_EQ(answer.status, 200u);
    auto events = edge.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].evaluation_context,
              (std::vector<corvel::Context>{{"bucketingKey", "u-" + std::to_string(user)}}));
  }
}

TEST_F(EvaluateEndpoint, AStickyAssignmentEndsWhenTheFlagIsFoundDisabled) {
  edge.store(testing::make_flag("id-color", "color"));
  // The empty bucketing key is accepted like any other user id.
  const std::string body = R"({"flagKey":"color","context":{"bucketingKey":""}})";
  EXPECT_EQ(evaluate(body).status, 200u);
  auto disabled = testing::make_flag("id-color", "color");
  // An inactive definition of the same flag answers STATIC and ends the stored assignment, so the
  // re-enabled flag below is evaluated again instead of replaying "blue".
  disabled.active = false;
  edge.store(disabled);
  EXPECT_EQ(evaluate(body).body, R"({"flagKey":"color","value":false,"variant":null,"reason":"STATIC"})");
  edge.store(testing::make_flag("id-color", "color", "team-a", "\"green\""));
  // Drains the events and rows of the first two requests so that the counts below belong to the
  // third request alone.
  edge.take_events();
  edge.take_rows();
  // Evaluated afresh (the empty bucketing key is a user like any other) and stored anew.
  EXPECT_EQ(evaluate(body).body, R"({"flagKey":"color","value":"green","variant":"on","reason":"TARGETING_MATCH"})");
  auto events = edge.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].prior_assignment);
  EXPECT_EQ(events[0].user_context, "");
  EXPECT_EQ(edge.take_rows().size(), 1u);
}

TEST_F(EvaluateEndpoint, OffResultsStoreNothing) {
  // The fourth argument is the JSON text of the value, yet a Simple flag here answers false with
  // TARGETING_MATCH.
  auto simple = testing::make_flag("id-simple", "simple", "team-a", "\"true\"");
  simple.feature_type = "Simple";
  edge.store(simple);
  // Both rounds evaluate afresh with no prior assignment, because an off result stores nothing to
  // replay.
  for (int round = 0; round < 2; ++round) {
    Answer answer = evaluate(R"({"flagKey":"simple","context":{"bucketingKey":"u"}})");
    EXPECT_EQ(answer.body, R"({"flagKey":"simple","value":false,"variant":null,"reason":"TARGETING_MATCH"})");
    auto events = edge.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].evaluation_result);
    EXPECT_FALSE(events[0].prior_assignment);
    EXPECT_EQ(events[0].variant, "");
    EXPECT_EQ(events[0].variant_value, "");
  }
  EXPECT_TRUE(edge.take_rows().empty());
}

TEST_F(EvaluateEndpoint, ClientChecks) {
  edge.store(testing::make_flag("id-color", "color"));
  // A disabled configured client still evaluates.
  edge_client.enabled = false;
  EXPECT_EQ(evaluate(R"({"flagKey":"color","context":{"bucketingKey":"u"}})").status, 200u);

  // A web client: its listed origin is echoed, any other is refused before the flag look-up.
  edge.state->stores.client_cache->credentials.invalidate_all();
  edge_client.client_type = "WEB";
  edge_client.web_origins = {"https://app.example"};
  Answer allowed =
      evaluate(R"({"flagKey":"color","context":{"bucketingKey":"u"}})", {{"origin", "https://app.example"}});
  EXPECT_EQ(allowed.status, 200u);
  EXPECT_EQ(allowed.header("access-control-allow-origin"), "https://app.example");
  EXPECT_EQ(allowed.header("access-control-expose-headers"), "ETag, Kestrune-Config-Age, Kestrune-Config-Source");
  // The unknown flag key would otherwise trigger a backend fetch. The zero fetch count below shows
  // that the origin refusal comes before the flag look-up, since "color" itself is held locally
  // and never fetched.
  Answer refused =
      evaluate(R"({"flagKey":"unknown","context":{"bucketingKey":"u"}})", {{"origin", "https://evil.example"}});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, R"({"error":"FORBIDDEN","message":"Origin is not allowed for this client"})");
  EXPECT_EQ(refused.header("vary"), "Origin");
  // No allow-origin header is expected on a refusal, only Vary: Origin.
  EXPECT_EQ(refused.header("access-control-allow-origin"), "<absent>");
  EXPECT_EQ(refused.header("kestrune-config-source"), "none");
  EXPECT_EQ(edge.backend.get_feature_by_key.calls(), 0u);

  // A client that cannot be verified, whatever the reason.
  edge.state->stores.client_cache->credentials.invalidate_all();
  edge.state->stores.client_cache->rejections.invalidate_all();
  edge.backend.get_client_info.fail(rpc::CallStatus{rpc::StatusCode::permission_denied, "no", {}, {}});
  Answer unverified = evaluate(R"({"flagKey":"color","context":{"bucketingKey":"u"}})");
  // Permission denied from the client-info call becomes a plain-text 502, not a 401 or 403.
  EXPECT_EQ(unverified.status, 502u);
  EXPECT_EQ(unverified.body, "Failed to fetch client info");
  EXPECT_EQ(unverified.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(unverified.header("kestrune-config-source"), "none");
}

TEST_F(EvaluateEndpoint, BackendFailureOfTheFlagFetch) {
  testing::CapturedLog log("quennet::handlers");
  // Every code is answered alike here, a refusal of the credentials too.
  edge.backend.get_feature_by_key.fail(rpc::CallStatus{rpc::StatusCode::permission_denied, "denied", {}, {}});
  Answer answer = evaluate(R"({"flagKey":"remote","context":{"bucketingKey":"u"}})");
  EXPECT_EQ(answer.status, 502u);
  EXPECT_EQ(answer.body, "Failed to fetch feature from backend");
  EXPECT_EQ(answer.header("kestrune-config-source"), "none");
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "error|Failed to fetch feature 'remote' from backend: code=PermissionDenied msg=denied"),
            lines.end());
  // The configured credentials asked for it.
  auto requests = edge.backend.get_feature_by_key.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].message.client_id, edge_client_id);
}

// The flag key and the bucketing key stay in the request's body rather than being copied: whatever
// their length and however they were written, they reach the answer, the backend's fetch, the
// event and the assignment whole, across the waits for the client and the flag.
TEST_F(EvaluateEndpoint, TheKeysOfTheBodyReachTheAnswerAndTheEventWhole) {
  // written_* is the JSON-escaped form placed in the body and the plain member is the decoded text
  // expected everywhere else. For example, the escaped form of "flag" plus a quoted x decodes to
  // UTF-8 ä with real quote marks.
  struct Keys {
    std::string written_flag;
    std::string flag;
    std::string written_user;
    std::string user;
  };
  const std::string long_flag(200, 'f');
  const std::vector<Keys> cases = {
      {"c", "c", "u", "u"},
      {"color-of-the-day", "color-of-the-day", "5d2c8e1a-7b4f-4a6e-9c3d-1f0e2b8a6c47",
       "5d2c8e1a-7b4f-4a6e-9c3d-1f0e2b8a6c47"},
      {long_flag, long_flag, std::string(300, 'k'), std::string(300, 'k')},
      {R"(fl\u00e4g \"x\")", "fl\xc3\xa4g \"x\"", R"(caf\u00e9 \"quoted\" user of a long name)",
       "caf\xc3\xa9 \"quoted\" user of a long name"},
  };
  // Held: the flag is stored locally and no fetch happens. Fetched: the fake backend answers it.
  // Both paths must carry the keys through unchanged.
  for (bool held : {false, true}) {
    for (const Keys& keys : cases) {
      SCOPED_TRACE(keys.user + (held ? " (held)" : " (fetched)"));
      // A fresh state per case keeps assignments and events of earlier cases from producing
      // prior-assignment answers.
      testing::EvaluationTestState isolated;
      // This fake answers the client info without checking credentials.
      isolated.backend.get_client_info.answer(corvel::GetClientInfoResponse(edge_client));
      corvel::GetFeatureByKeyResponse fetched;
      fetched.feature = testing::make_flag("id-" + keys.flag, keys.flag);
      if (held) {
        isolated.store(*fetched.feature);
      } else {
        isolated.backend.get_feature_by_key.answer(fetched);
      }
      Answer answer = isolated.request(
          http::verb::post, "/evaluate",
          R"({"flagKey":")" + keys.written_flag + R"(","context":{"plan":"gold","bucketingKey":")" + keys.written_user +
              R"("}})",
          {{"content-type", "application/json"}});
      // Serialising the expected object with the same library makes escaping of quotes and
      // non-ASCII text comparable with the answer's bytes.
      boost::json::object expected{{"flagKey", keys.flag}, {"value", "blue"}, {"variant", "on"},
                                   {"reason", "TARGETING_MATCH"}};
      EXPECT_EQ(answer.body, boost::json::serialize(expected));
      // Only the fetched path sends a backend request whose key can be checked.
      if (!held) {
        auto requests = isolated.backend.get_feature_by_key.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].message.feature_key, keys.flag);
      }
      auto events = isolated.take_events();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].feature_key, keys.flag);
      EXPECT_EQ(events[0].evaluation_context,
                (std::vector<corvel::Context>{{"bucketingKey", keys.user}, {"plan", "gold"}}));
      auto rows = isolated.take_rows();
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].row.user_id, keys.user);
    }
  }
}

TEST_F(EvaluateEndpoint, FullEventQueueCountsTheDropAndKeepsTheAnswer) {
  edge.store(testing::make_flag("id-color", "color"));
  // Fills the event queue to its capacity with default events, each of which must be accepted, so
  // that the next evaluation finds it full.
  const auto capacity = edge.events.capacity();
  for (std::size_t index = 0; index < capacity; ++index) {
    state::QueuedEvaluationEvent filler;
    ASSERT_EQ(edge.state->backend.evaluation_events->try_send(std::move(filler)), runtime::SendResult::accepted);
  }
  const std::string body = R"({"flagKey":"color","context":{"bucketingKey":"u"}})";
  EXPECT_EQ(evaluate(body).status, 200u);
  EXPECT_EQ(evaluate(body).status, 200u);
  // Each of the two evaluations drops its event and counts it, while the answers stay 200.
  EXPECT_EQ(edge.state->counters.evaluation_events_dropped.load(), 2u);

  // A closed queue drops with a WARN line and counts nothing.
  testing::CapturedLog log("quennet::handlers");
  // Replacing the test's receiver leaves the state's sender with a closed queue. The drop is then
  // logged at warning level and the counter stays at 2.
  edge.events = state::EvaluationEventReceiver();
  EXPECT_EQ(evaluate(body).status, 200u);
  EXPECT_EQ(edge.state->counters.evaluation_events_dropped.load(), 2u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning|Evaluation event channel closed; dropping event"});
}

TEST_F(EvaluateEndpoint, FrameworkRefusals) {
  struct Case {
    const char* name;
    std::string body;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"missing bucketingKey", R"({"flagKey":"a","context":{}})",
       "Json deserialize error: missing field `bucketingKey`"},
      {"bucketingKey not a string", R"({"flagKey":"a","context":{"bucketingKey":null}})",
       "Json deserialize error: invalid type: null, expected a string"},
      {"duplicate flagKey", R"({"flagKey":"a","flagKey":"b","context":{"bucketingKey":"u"}})",
       "Json deserialize error: duplicate field `flagKey`"},
      {"context not an object", R"({"flagKey":"a","context":[]})", "Json deserialize error: invalid type: sequence"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Answer answer = evaluate(test.body);
    EXPECT_EQ(answer.status, 400u);
    // Only the prefix is compared, so the rest of the deserializer's message may vary. The body is
    // streamed on failure for diagnosis.
    EXPECT_EQ(answer.body.substr(0, test.prefix.size()), test.prefix) << answer.body;
    // The config-source header is absent here, unlike the handler's own refusals, because these
    // bodies are refused before the handler runs.
    EXPECT_EQ(answer.header("kestrune-config-source"), "<absent>");
  }
}

// The route table: every route with serve_http, only health and metrics without it.
TEST(RouteTable, ServedRoutesFollowServeHttp) {
  struct Route {
    http::verb method;
    std::string target;
  };
  const std::vector<Route> evaluation_routes = {
      {http::verb::post, "/evaluate"},
      {http::verb::options, "/evaluate"},
      {http::verb::post, "/ofrep/v1/evaluate/flags"},
      {http::verb::options, "/ofrep/v1/evaluate/flags"},
      {http::verb::post, "/ofrep/v1/evaluate/flags/some-key"},
      {http::verb::options, "/ofrep/v1/evaluate/flags/some-key"},
      {http::verb::get, "/docs/"},
      {http::verb::get, "/api-doc/openapi.json"},
  };
  const std::vector<std::string> health_routes = {"/health", "/health/ready", "/health/live", "/health/detail",
                                                  "/metrics"};
  // The same table is checked with HTTP serving on and off.
  for (bool serve_http : {true, false}) {
    SCOPED_TRACE(serve_http);
    testing::EvaluationTestState edge(testing::evaluation_test_config(), serve_http);
    for (const auto& target : health_routes) {
      // Health and metrics routes exist in both modes; any status but 404 counts.
      EXPECT_NE(edge.request(http::verb::get, target, {}, {}).status, 404u) << target;
    }
    for (const auto& route : evaluation_routes) {
      Answer answer = edge.request(route.method, route.target, {}, {});
      if (serve_http) {
        EXPECT_NE(answer.status, 404u) << route.target;
      } else {
        EXPECT_EQ(answer.status, 404u) << route.target;
        // A route that is not served answers 404 with an empty body.
        EXPECT_EQ(answer.body, "");
      }
    }
    // Never 405, never a normalised path.
    for (const auto& route : std::vector<Route>{{http::verb::get, "/evaluate"},
                                                {http::verb::put, "/ofrep/v1/evaluate/flags"},
                                                {http::verb::options, "/health"},
                                                {http::verb::post, "/evaluate/"},
                                                {http::verb::post, "/ofrep/v1/evaluate/flags/"},
                                                // A flag key that does not decode to UTF-8.
                                                {http::verb::post, "/ofrep/v1/evaluate/flags/%FF"}}) {
      Answer answer = edge.request(route.method, route.target, {}, {});
      EXPECT_EQ(answer.status, 404u) << route.target;
      EXPECT_EQ(answer.body, "");
    }
  }
}

}  // namespace
}  // namespace quennet::handlers
