// The OFREP endpoints answered through a worker's route table, over a state whose backend is an
// in-process fake: the order of the checks, the bodies, the entity tag and If-None-Match, the
// headers, and what is queued.

#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "captured_log.hpp"
#include "evaluation_test_support.hpp"
#include "crypto/crypto.hpp"
#include "handlers/detail/ofrep.hpp"

namespace quennet::handlers {
namespace {

namespace http = boost::beast::http;
using testing::Answer;
using testing::sdk_client_id;
using testing::sdk_client_secret;
using testing::web_client_id;
using testing::web_client_secret;

// The single-flag path ends in a slash and takes the flag key appended. The bulk path has none and
// takes an optional query string appended.
constexpr std::string_view single_path = "/ofrep/v1/evaluate/flags/";
constexpr std::string_view bulk_path = "/ofrep/v1/evaluate/flags";

class OfrepEndpoints : public ::testing::Test {
 protected:
  // Each test gets a fresh edge whose fake backend knows two clients: the SDK client and a web
  // client of team-a with one allowed origin.
  OfrepEndpoints() {
    clients[std::string(sdk_client_id)] = {std::string(sdk_client_secret), testing::client_info(sdk_client_id)};
    auto web = testing::client_info(web_client_id, "team-a", "web");
    // Origins are compared as whole strings; the CORS test shows that the same origin with a
    // trailing slash is refused.
    web.web_origins = {"https://app.example"};
    clients[std::string(web_client_id)] = {std::string(web_client_secret), web};
    // Done in the constructor for `edge` only; a test that builds its own EvaluationTestState must
    // call answer_clients on it too.
    answer_clients(edge);
  }

  // The backend of `target` knows the clients of `clients`, and no flag unless a test says otherwise.
  void answer_clients(testing::EvaluationTestState& target) {
    // The lambda reads `clients` when it is called, so clients added later by a test are also
    // known. An unknown id or wrong secret yields unauthenticated, which the endpoints answer as
    // 401 "SDK key is invalid".
    target.backend.get_client_info.answer_with([this](const rpc::Request<corvel::GetClientInfoRequest>& request)
                                                   -> rpc::CallResult<corvel::GetClientInfoResponse> {
      auto found = clients.find(request.message.client_id);
      if (found == clients.end() || found->second.first != request.message.client_secret) {
        return rpc::CallStatus{rpc::StatusCode::unauthenticated, "unknown client", {}, {}};
      }
      return rpc::Response<corvel::GetClientInfoResponse>{found->second.second, {}};
    });
    // An empty response means the backend has no such flag, which the endpoint answers as 404
    // FLAG_NOT_FOUND.
    target.backend.get_feature_by_key.answer(corvel::GetFeatureByKeyResponse{});
  }

  // Both helpers post with the SDK client's credentials; `headers` are added to the request.
  Answer single(std::string key, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return edge.post_as(sdk_client_id, sdk_client_secret, std::string(single_path) + key, std::move(body),
                        std::move(headers));
  }
  Answer bulk(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}, std::string query = {}) {
    return edge.post_as(sdk_client_id, sdk_client_secret, std::string(bulk_path) + query, std::move(body),
                        std::move(headers));
  }

  // Maps a client id to its secret and the info the fake backend returns for it.
  std::map<std::string, std::pair<std::string, corvel::GetClientInfoResponse>> clients;
  testing::EvaluationTestState edge;
};

TEST_F(OfrepEndpoints, SingleFlagSuccessQueuesTheEventAndTheStickyAssignment) {
  edge.store(testing::make_flag("id-color", "color"));
  // `plan` is an extra attribute, used to check that attributes besides the targeting key reach
  // the event.
  Answer answer = single("color", R"({"context":{"targetingKey":"user-1","plan":"gold"}})");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"key":"color","value":"blue","reason":"TARGETING_MATCH","variant":"on"})");
  EXPECT_EQ(answer.header("content-type"), "application/json");
  // No snapshot has been loaded, so the source header reads "none" and no age header is sent.
  EXPECT_EQ(answer.header("kestrune-config-source"), "none");
  EXPECT_EQ(answer.header("kestrune-config-age"), "<absent>");
  // Single-flag answers carry no entity tag; only the bulk endpoint sends one.
  EXPECT_EQ(answer.header("etag"), "<absent>");
  EXPECT_EQ(answer.header("access-control-allow-origin"), "<absent>");
  EXPECT_EQ(answer.header("vary"), "<absent>");

  auto events = edge.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].feature_key, "color");
  EXPECT_EQ(events[0].environment_id, "env-1");
  // The targeting key is carried as "bucketingKey", first, followed by the other attributes.
  EXPECT_EQ(events[0].evaluation_context, (std::vector<corvel::Context>{{"bucketingKey", "user-1"}, {"plan", "gold"}}));
  EXPECT_EQ(events[0].user_context, "user-1");
  EXPECT_EQ(events[0].variant, "on");
  EXPECT_EQ(events[0].variant_value, "\"blue\"");
  EXPECT_TRUE(events[0].evaluation_result);
  EXPECT_FALSE(events[0].prior_assignment);
  // Single-flag events carry source 1; bulk events carry 2.
  EXPECT_EQ(events[0].source, 1);
  // The event's time is the test clock's wall time in milliseconds, so the test can compare it
  // exactly.
  EXPECT_EQ(events[0].evaluated_at_unix_ms,
            std::chrono::duration_cast<std::chrono::milliseconds>(edge.time->wall_now().time_since_epoch()).count());
  // take_rows drains the queued sticky assignments; the first evaluation for a user queues one.
  auto rows = edge.take_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].row.user_id, "user-1");
  EXPECT_EQ(rows[0].row.feature_id, "id-color");
  EXPECT_EQ(rows[0].row.environment_id, "env-1");
  EXPECT_EQ(rows[0].row.variant, "on");

  // The same user again: the stored assignment answers, no second row.
  Answer again = single("color", R"({"context":{"targetingKey":"user-1"}})");
  EXPECT_EQ(again.body, R"({"key":"color","value":"blue","reason":"TARGETING_MATCH","variant":"on"})");
  events = edge.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].prior_assignment);
  // The stored record's own text of the value is what the event carries.
  EXPECT_EQ(events[0].variant, "on");
  EXPECT_EQ(events[0].variant_value, "\"blue\"");
  EXPECT_TRUE(edge.take_rows().empty());
}

// A stored assignment of a boolean ("Simple") flag answers as a boolean without variant, whatever
// the record holds, and the event says so.
TEST_F(OfrepEndpoints, StoredAssignmentsOfABooleanFlagAnswerAsBooleans) {
  corvel::FeatureFull flag = testing::make_flag("id-switch", "switch");
  // "Simple" is the flag type that makes the stored answer a boolean.
  flag.feature_type = "Simple";
  edge.store(flag);
  struct Case {
    std::string user;
    state::AssignmentRecord record;
    std::string body;
    bool on;
  };
  // A stored record whose value is not a boolean answers false. A stored `true` answers true. The
  // reason is taken from the record in both cases.
  const std::vector<Case> cases = {
      {"user-string",
       {"on", boost::json::value("blue"), evaluator::EvaluationReason::TARGETING_MATCH},
       R"({"key":"switch","value":false,"reason":"TARGETING_MATCH"})",
       false},
      {"user-true",
       {"on", boost::json::value(true), evaluator::EvaluationReason::SPLIT},
       R"({"key":"switch","value":true,"reason":"SPLIT"})",
       true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.user);
    // The record goes straight into the assignment cache, so the answer can only come from it,
    // never from a fresh evaluation.
    state::put_assignment(*edge.state->stores.assignment_cache, test.user, "id-switch", "env-1", test.record);
    Answer answer = single("switch", R"({"context":{"targetingKey":")" + test.user + R"("}})");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, test.body);
    auto events = edge.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].prior_assignment);
    EXPECT_EQ(events[0].evaluation_result, test.on);
    // Boolean answers carry no variant, and the event's variant is empty to match.
    EXPECT_EQ(events[0].variant, "");
    EXPECT_TRUE(edge.take_rows().empty());
  }
}

// A flag that is fetched for each request and never stored (a client of another team than the one
// the edge serves, or any client before a team is bound) still keeps a user's assignment: later
// answers come from it, even once the backend selects another variant.
TEST_F(OfrepEndpoints, FetchedFlagsThatAreNotStoredKeepTheirStickyAssignments) {
  constexpr std::string_view other_id = "4d3c2b1a-0f9e-4d8c-b7a6-5f4e3d2c1b0a";
  constexpr std::string_view other_secret = "other-secret";
  // Added after construction; the fake backend's lambda reads the map at call time, so this client
  // is known.
  clients[std::string(other_id)] = {std::string(other_secret), testing::client_info(other_id, "team-b")};
  // A weighted split that gives everyone `to`.
  auto weighted_flag = [](std::string team, std::string to) {
    corvel::FeatureFull flag = testing::make_flag("id-split", "split", std::move(team));
    auto& criterion = flag.stages[0].criterias[0];
    criterion.variant_selection_mode = "WEIGHTED_SPLIT";
    criterion.selected_variant_control.clear();
    // A 100/0 allocation makes the weighted split pick `to` for every user, so the test controls
    // the variant without depending on bucketing.
    criterion.variant_allocations = {{"on", to == "on" ? 100 : 0}, {"off", to == "off" ? 100 : 0}};
    return flag;
  };
  struct Case {
    const char* name;
    std::string_view client_id;
    std::string_view secret;
    std::string team;
    bool bind_team_a;
  };
  // Storing a team-a flag binds the edge to team-a, so a team-b client's flag must be fetched.
  // Storing nothing leaves no team bound, so even the SDK client's flag is fetched.
  const std::vector<Case> cases = {
      {"client of another team", other_id, other_secret, "team-b", true},
      {"before a team is bound", sdk_client_id, sdk_client_secret, "team-a", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case on an edge of its own: which team is bound is what differs.
    testing::EvaluationTestState isolated;
    answer_clients(isolated);
    if (test.bind_team_a) isolated.store(testing::make_flag("id-color", "color"));
    auto ask = [&](std::string user) {
      return isolated.post_as(test.client_id, test.secret, std::string(single_path) + "split",
                              R"({"context":{"targetingKey":")" + user + R"("}})");
    };
    corvel::GetFeatureByKeyResponse fetched;
    fetched.feature = weighted_flag(test.team, "on");
    isolated.backend.get_feature_by_key.answer(fetched);

    const std::string on_answer = R"({"key":"split","value":"blue","reason":"TARGETING_MATCH","variant":"on"})";
    std::vector<bool> prior;
    // The first round evaluates and queues one row (prior false). Rounds two and three are
    // answered from that assignment (prior true), which gives {false, true, true} and a single
    // row.
    for (int round = 0; round < 3; ++round) {
      Answer answer = ask("user-1");
      EXPECT_EQ(answer.body, on_answer);
      for (const auto& event : isolated.take_events()) prior.push_back(event.prior_assignment);
    }
    EXPECT_EQ(prior, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(isolated.take_rows().size(), 1u);
    // The fetched definition never enters the feature cache, yet the assignment made from it
    // persists.
    EXPECT_EQ(isolated.state->stores.feature_cache->get_model_by_id("id-split"), nullptr) << "fetched, not stored";

    // The backend now selects the other variant: a new user gets it, user-1 keeps the stored one.
    fetched.feature = weighted_flag(test.team, "off");
    isolated.backend.get_feature_by_key.answer(fetched);
    // user-2 has no assignment, so the new "off" allocation decides. user-1 keeps "on" from its
    // stored assignment.
    EXPECT_EQ(ask("user-2").body, R"({"key":"split","value":"grey","reason":"TARGETING_MATCH","variant":"off"})");
    EXPECT_EQ(ask("user-1").body, on_answer);
    std::map<std::string, bool> prior_by_user;
    for (const auto& event : isolated.take_events()) prior_by_user[event.user_context] = event.prior_assignment;
    EXPECT_EQ(prior_by_user, (std::map<std::string, bool>{{"user-1", true}, {"user-2", false}}));
  }
}

// The targeting key is taken out of the request's body without a copy: whatever its length and
// however it was written, it reaches the answer's evaluation, the event and the assignment whole,
// also when the flag is first fetched from the backend (the first request of a credential too).
TEST_F(OfrepEndpoints, TheTargetingKeyReachesTheEventWholeAlsoAcrossAFetch) {
  const std::vector<std::pair<std::string, std::string>> keys = {
      // As written in the body, and as read.
      {"u", "u"},
      {"0123456789abcdef", "0123456789abcdef"},
      {"5d2c8e1a-7b4f-4a6e-9c3d-1f0e2b8a6c47", "5d2c8e1a-7b4f-4a6e-9c3d-1f0e2b8a6c47"},
      {std::string(300, 'k'), std::string(300, 'k')},
      {R"(caf\u00e9 \"quoted\" user of a long name)", "caf\xc3\xa9 \"quoted\" user of a long name"},
  };
  // Runs once with the flag fetched from the backend for each request (held false) and once with
  // it stored on the edge (held true).
  for (bool held : {false, true}) {
    testing::EvaluationTestState isolated;
    answer_clients(isolated);
    corvel::GetFeatureByKeyResponse fetched;
    fetched.feature = testing::make_flag("id-color", "color");
    if (held) {
      isolated.store(*fetched.feature);
    } else {
      isolated.backend.get_feature_by_key.answer(fetched);
    }
    for (const auto& [written, read] : keys) {
      SCOPED_TRACE(read + (held ? " (held)" : " (fetched)"));
      Answer answer = isolated.post_as(sdk_client_id, sdk_client_secret, std::string(single_path) + "color",
                                       R"({"context":{"plan":"gold","targetingKey":")" + written + R"("}})");
      EXPECT_EQ(answer.body, R"({"key":"color","value":"blue","reason":"TARGETING_MATCH","variant":"on"})");
      auto events = isolated.take_events();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].user_context, read);
      EXPECT_EQ(events[0].evaluation_context, (std::vector<corvel::Context>{{"bucketingKey", read}, {"plan", "gold"}}));
      auto rows = isolated.take_rows();
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].row.user_id, read);
    }
  }
}

// The order of the single-flag checks: the SDK key, the targeting key, the flag, the environment.
TEST_F(OfrepEndpoints, SingleFlagChecksComeInTheirOrder) {
  edge.store(testing::make_flag("id-color", "color"));
  struct Case {
    const char* name;
    std::string key;
    std::string body;
    bool with_key;
    unsigned status;
    std::string answer;
  };
  const std::string environment_refusal =
      R"({"errorCode":"UNAUTHORIZED","errorDetails":"environment_id does not match the client's environment"})";
  // The cases pin down the order of the checks. An empty key is refused (400) even for an unknown
  // flag. An unknown flag is 404 even with a wrong environment. A held flag with a wrong
  // environment is 401. A blank key is accepted, and an environment_id given as a number is not
  // treated as a mismatch.
  const std::vector<Case> cases = {
      {"no SDK key", "color", R"({"context":{"targetingKey":"u"}})", false, 401,
       R"({"errorCode":"UNAUTHORIZED","errorDetails":"Missing SDK key: send Authorization: Bearer <clientId>.<apiKey> or X-API-Key"})"},
      {"empty targeting key before the flag look-up", "missing", R"({"context":{"targetingKey":""}})", true, 400,
       R"({"key":"missing","errorCode":"TARGETING_KEY_MISSING","errorDetails":"targetingKey is required and cannot be empty"})"},
      {"flag look-up before the environment check", "missing",
       R"({"context":{"targetingKey":"u","environment_id":"env-2"}})", true, 404,
       R"({"key":"missing","errorCode":"FLAG_NOT_FOUND","errorDetails":"The requested feature flag does not exist"})"},
      {"environment check on a held flag", "color", R"({"context":{"targetingKey":"u","environment_id":"env-2"}})",
       true, 401, environment_refusal},
      {"white space is a targeting key", "color", R"({"context":{"targetingKey":" ","environment_id":5}})", true, 200,
       R"({"key":"color","value":"blue","reason":"TARGETING_MATCH","variant":"on"})"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Without `with_key` the request carries no credentials at all.
    Answer answer = test.with_key ? single(test.key, test.body)
                                  : edge.request(http::verb::post, std::string(single_path) + test.key, test.body);
    EXPECT_EQ(answer.status, test.status);
    EXPECT_EQ(answer.body, test.answer);
    EXPECT_EQ(answer.header("content-type"), "application/json");
    // Every answer of the endpoint itself carries the configuration source.
    EXPECT_EQ(answer.header("kestrune-config-source"), "none");
  }
  // Only the unknown flag was asked for, once (then it is in the negative cache).
  EXPECT_EQ(edge.backend.get_feature_by_key.calls(), 1u);
}

TEST_F(OfrepEndpoints, BackendFailuresOfTheFlagFetchAreMapped) {
  struct Case {
    rpc::StatusCode code;
    unsigned status;
    std::string body;
  };
  // unauthenticated and invalid_argument both become 401, and permission_denied becomes 403. Any
  // other code becomes 502 with a plain-text body instead of JSON.
  const std::vector<Case> cases = {
      {rpc::StatusCode::unauthenticated, 401, R"({"errorCode":"UNAUTHORIZED","errorDetails":"SDK key is invalid"})"},
      {rpc::StatusCode::invalid_argument, 401, R"({"errorCode":"UNAUTHORIZED","errorDetails":"SDK key is invalid"})"},
      {rpc::StatusCode::permission_denied, 403,
       R"({"errorCode":"FORBIDDEN","errorDetails":"Client is disabled or not permitted to evaluate flags"})"},
      {rpc::StatusCode::unavailable, 502, "Failed to fetch feature from backend"},
      {rpc::StatusCode::internal, 502, "Failed to fetch feature from backend"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(rpc::status_code_name(test.code)));
    // Captures the handlers' log lines for this iteration only, so each 502 case looks for its own
    // line.
    testing::CapturedLog log("quennet::handlers");
    edge.backend.get_feature_by_key.fail(rpc::CallStatus{test.code, "backend says no", {}, {}});
    // Every iteration reaches the backend again and gets its own status, so a failed fetch leaves
    // nothing cached that would answer the next case.
    Answer answer = single("remote-flag", R"({"context":{"targetingKey":"u"}})");
    EXPECT_EQ(answer.status, test.status);
    EXPECT_EQ(answer.body, test.body);
    EXPECT_EQ(answer.header("kestrune-config-source"), "none");
    if (test.status == 502) {
      EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
      // The logged line names the flag key, the status code name and the backend's message.
      const std::string line =
          "error|OFREP fetch failed for 'remote-flag': code=" + std::string(rpc::status_code_name(test.code)) +
          " msg=backend says no";
      const auto lines = log.lines();
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
  }
  // The fetch asked with the client's own credentials.
  auto requests = edge.backend.get_feature_by_key.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().message.client_id, sdk_client_id);
  EXPECT_EQ(requests.back().message.client_secret, sdk_client_secret);
  EXPECT_TRUE(edge.take_events().empty());
}

TEST_F(OfrepEndpoints, DisabledFlagsAndMissingStagesAnswerDisabledAndQueueNothing) {
  auto disabled = testing::make_flag("id-off", "off-flag");
  // A false kill switch makes the flag answer DISABLED.
  disabled.kill_switch_enabled = false;
  edge.store(disabled);
  auto elsewhere = testing::make_flag("id-elsewhere", "elsewhere");
  // The only stage is for env-2 while the client is in env-1, so no stage applies and the flag
  // answers DISABLED as well.
  elsewhere.stages[0].environment_id = "env-2";
  edge.store(elsewhere);
  EXPECT_EQ(single("off-flag", R"({"context":{"targetingKey":"u"}})").body,
            R"({"key":"off-flag","value":false,"reason":"DISABLED"})");
  EXPECT_EQ(single("elsewhere", R"({"context":{"targetingKey":"u"}})").body,
            R"({"key":"elsewhere","value":false,"reason":"DISABLED"})");
  EXPECT_TRUE(edge.take_events().empty());
  EXPECT_TRUE(edge.take_rows().empty());
  // The disabled flag's generation moved on.
  EXPECT_EQ(edge.state->stores.assignment_cache->assignment_generations.current("id-off"), 1u);
  // A flag with no stage for this environment leaves its generation at 0; only the disabled flag's
  // generation was bumped.
  EXPECT_EQ(edge.state->stores.assignment_cache->assignment_generations.current("id-elsewhere"), 0u);
}

TEST_F(OfrepEndpoints, WebClientsGetCorsHeadersAndRefusalsOnlyVary) {
  edge.store(testing::make_flag("id-color", "color"));
  const std::string path = std::string(single_path) + "color";
  Answer allowed = edge.post_as(web_client_id, web_client_secret, path, R"({"context":{"targetingKey":"u"}})",
                                {{"origin", "https://app.example"}});
  EXPECT_EQ(allowed.status, 200u);
  EXPECT_EQ(allowed.header("access-control-allow-origin"), "https://app.example");
  // The exposed headers let browser code read the entity tag and the two configuration headers.
  EXPECT_EQ(allowed.header("access-control-expose-headers"), "ETag, Kestrune-Config-Age, Kestrune-Config-Source");
  EXPECT_EQ(allowed.header("vary"), "Origin");
  EXPECT_EQ(allowed.header("kestrune-config-source"), "none");

  // An answer after authentication carries them too, a refusal of the environment included.
  Answer mismatch =
      edge.post_as(web_client_id, web_client_secret, path,
                   R"({"context":{"targetingKey":"u","environment_id":"env-9"}})", {{"origin", "https://app.example"}});
  // The environment refusal comes after authentication, so it still carries the CORS headers.
  EXPECT_EQ(mismatch.status, 401u);
  EXPECT_EQ(mismatch.header("access-control-allow-origin"), "https://app.example");

  Answer refused = edge.post_as(web_client_id, web_client_secret, path, R"({"context":{"targetingKey":"u"}})",
                                {{"origin", "https://app.example/"}});
  // The origin with a trailing slash does not equal the allowed one, so the request is refused. It
  // gets Vary but none of the allow headers.
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, R"({"errorCode":"FORBIDDEN","errorDetails":"Origin is not allowed for this client"})");
  EXPECT_EQ(refused.header("vary"), "Origin");
  EXPECT_EQ(refused.header("access-control-allow-origin"), "<absent>");
  EXPECT_EQ(refused.header("access-control-expose-headers"), "<absent>");
  EXPECT_EQ(refused.header("kestrune-config-source"), "none");

  // A server client's Origin is ignored.
  Answer server = single("color", R"({"context":{"targetingKey":"u"}})", {{"origin", "https://app.example"}});
  EXPECT_EQ(server.status, 200u);
  EXPECT_EQ(server.header("access-control-allow-origin"), "<absent>");
  EXPECT_EQ(server.header("vary"), "<absent>");
}

// Every line of the answers a web client gets, in the order they go out.
TEST_F(OfrepEndpoints, AnswersCarryTheirLinesInOrder) {
  edge.store(testing::make_flag("id-color", "color"));
  // Marks a local snapshot generated 7 seconds before the test clock's now, which the
  // configuration headers then report.
  edge.state->signals.status->set_snapshot_loaded(state::ConfigSource::local,
                                                  edge.time->wall_now() - std::chrono::seconds(7));
  const std::vector<std::pair<std::string, std::string>> origin = {{"origin", "https://app.example"}};
  const std::string body = R"({"context":{"targetingKey":"u"}})";
  using Lines = std::vector<std::pair<std::string, std::string>>;
  const Lines cors = {{"access-control-allow-origin", "https://app.example"},
                      {"access-control-expose-headers", "ETag, Kestrune-Config-Age, Kestrune-Config-Source"},
                      {"vary", "Origin"}};
  const Lines config = {{"kestrune-config-source", "local"}, {"kestrune-config-age", "7"}};
  // Concatenates header groups in order, so each expectation reads as the group order: content
  // type, tag, CORS, configuration.
  auto lines = [](std::initializer_list<Lines> parts) {
    Lines joined;
    for (const Lines& part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
  };

  Answer single = edge.post_as(web_client_id, web_client_secret, std::string(single_path) + "color", body, origin);
  EXPECT_EQ(single.status, 200u);
  EXPECT_EQ(single.headers, lines({{{"content-type", "application/json"}}, cors, config}));

  Answer bulk = edge.post_as(web_client_id, web_client_secret, std::string(bulk_path), body, origin);
  EXPECT_EQ(bulk.status, 200u);
  const std::string tag = bulk.header("etag");
  // The bulk answer puts the entity tag right after the content type.
  EXPECT_EQ(bulk.headers, lines({{{"content-type", "application/json"}, {"etag", tag}}, cors, config}));

  Lines matching = origin;
  matching.emplace_back("if-none-match", tag);
  Answer unchanged = edge.post_as(web_client_id, web_client_secret, std::string(bulk_path), body, matching);
  EXPECT_EQ(unchanged.status, 304u);
  // A 304 carries the tag but no content type.
  EXPECT_EQ(unchanged.headers, lines({{{"etag", tag}}, cors, config}));

  // A request without credentials gets no CORS headers because no client is known, but it still
  // carries the configuration headers.
  Answer refused = edge.request(http::verb::post, std::string(single_path) + "color", body);
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.headers, lines({{{"content-type", "application/json"}}, config}));
}

TEST_F(OfrepEndpoints, ConfigurationHeadersFollowTheStatusRecord) {
  edge.store(testing::make_flag("id-color", "color"));
  // 59.9 seconds old is reported as "59": the age header truncates to whole seconds.
  const state::WallTime generated = edge.time->wall_now() - std::chrono::milliseconds(59'900);
  edge.state->signals.status->set_snapshot_loaded(state::ConfigSource::local, generated);
  Answer answer = single("color", R"({"context":{"targetingKey":"u"}})");
  EXPECT_EQ(answer.header("kestrune-config-source"), "local");
  EXPECT_EQ(answer.header("kestrune-config-age"), "59");
  // A refusal by the authentication carries them as well.
  Answer refusal =
      edge.request(http::verb::post, std::string(single_path) + "color", R"({"context":{"targetingKey":"u"}})");
  EXPECT_EQ(refusal.status, 401u);
  EXPECT_EQ(refusal.header("kestrune-config-source"), "local");
  EXPECT_EQ(refusal.header("kestrune-config-age"), "59");
}

TEST_F(OfrepEndpoints, FrameworkRefusalsComeFirstAndCarryNoHeadersOfTheEndpoint) {
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    std::string content_type;
    std::string answer_prefix;
  };
  // Each case fails in request parsing before the endpoint runs: a wrong type or missing field, an
  // unreadable body, a non-JSON content type, or a repeated query parameter. A numeric
  // targetingKey is refused here, unlike the numeric environment_id accepted earlier.
  const std::vector<Case> cases = {
      {"targeting key given as a number", std::string(single_path) + "color", R"({"context":{"targetingKey":5}})",
       "application/json", "Json deserialize error: invalid type: integer `5`, expected a string"},
      {"bulk targeting key given as a number", std::string(bulk_path), R"({"context":{"targetingKey":5}})",
       "application/json", "Json deserialize error: invalid type: integer `5`, expected a string"},
      {"unreadable body", std::string(bulk_path), R"({"context":)", "application/json", "Json deserialize error: "},
      {"missing context", std::string(single_path) + "color", R"({})", "application/json",
       "Json deserialize error: missing field `context`"},
      {"text content type", std::string(single_path) + "color", R"({"context":{"targetingKey":"u"}})", "text/plain",
       "Content type error"},
      {"repeated flagConfigEtag", std::string(bulk_path) + "?flagConfigEtag=a&flagConfigEtag=b",
       R"({"context":{"targetingKey":"u"}})", "application/json",
       "Query deserialize error: duplicate field `flagConfigEtag`"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // No SDK key: the framework's refusal still comes first.
    Answer answer = edge.request(http::verb::post, test.target, test.body, {{"content-type", test.content_type}});
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(answer.body.substr(0, test.answer_prefix.size()), test.answer_prefix) << answer.body;
    // No configuration header: these refusals never reach the endpoint's own answer path.
    EXPECT_EQ(answer.header("kestrune-config-source"), "<absent>");
  }
  // No backend call shows that credentials were never checked.
  EXPECT_EQ(edge.backend.get_client_info.calls(), 0u);
}

// The entity tag as the four length-prefixed parts give it, computed here on its own.
std::string expected_tag(std::string_view h1, std::string_view environment, std::string_view targeting_key,
                         std::string_view attributes) {
  // Each of the four parts is prefixed with its length as eight bytes, most significant first; for
  // "u" that is seven zero bytes, then 1, then 'u'. The prefixes keep part boundaries apart, so
  // ("ab", "c") and ("a", "bc") hash differently. The SHA-256 digest is returned as lowercase hex.
  std::string input;
  for (std::string_view part : {h1, environment, targeting_key, attributes}) {
    for (int shift = 56; shift >= 0; shift -= 8) input += static_cast<char>((part.size() >> shift) & 0xFF);
    input += part;
  }
  return digest_to_lower_hex(crypto::sha256(std::string_view(input)));
}

TEST_F(OfrepEndpoints, BulkOfATeamWithoutFlags) {
  Answer answer = bulk(R"({"context":{"targetingKey":"u","b":2,"a":"x"}})");
  EXPECT_EQ(answer.status, 200u);
  const std::string empty_h1 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // The attributes part is the context without targetingKey, with keys sorted into compact JSON:
  // {"b":2,"a":"x"} becomes {"a":"x","b":2}.
  const std::string tag = expected_tag(empty_h1, "env-1", "u", R"({"a":"x","b":2})");
  EXPECT_EQ(answer.header("etag"), tag);
  // The metadata version is the same string as the entity tag.
  EXPECT_EQ(answer.body, R"({"flags":[],"metadata":{"version":")" + tag + R"("}})");
  EXPECT_TRUE(edge.take_events().empty());
}

TEST_F(OfrepEndpoints, BulkListsTheTeamsFlagsInByteOrderAndQueuesTheirEvents) {
  edge.store(testing::make_flag("id-a", "a"));
  // The fifth argument makes this flag's "on" value the number 7.
  edge.store(testing::make_flag("id-B", "B", "team-a", "7"));
  auto disabled = testing::make_flag("id-z", "z");
  // An inactive flag is listed as DISABLED but queues neither an event nor a row. The team-b flag
  // is left out because the client is of team-a.
  disabled.active = false;
  edge.store(disabled);
  edge.store(testing::make_flag("id-other", "other", "team-b"));
  Answer answer = bulk(R"({"context":{"targetingKey":"u"}})", {}, "?flagConfigEtag=abc");
  EXPECT_EQ(answer.status, 200u);
  const std::string tag = answer.header("etag");
  ASSERT_EQ(tag.size(), 64u);
  // Keys are ordered by byte, so "B" (upper case) comes before "a".
  EXPECT_EQ(answer.body, R"({"flags":[{"key":"B","value":7,"reason":"TARGETING_MATCH","variant":"on"},)"
                         R"({"key":"a","value":"blue","reason":"TARGETING_MATCH","variant":"on"},)"
                         R"({"key":"z","value":false,"reason":"DISABLED"}],"metadata":{"version":")" +
                             tag + R"("}})");
  auto events = edge.take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].feature_key, "B");
  EXPECT_EQ(events[1].feature_key, "a");
  EXPECT_EQ(events[0].source, 2);
  EXPECT_EQ(events[1].source, 2);
  // The clock is read once for the whole answer.
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(edge.time->wall_now().time_since_epoch()).count();
  EXPECT_EQ(events[0].evaluated_at_unix_ms, now_ms);
  EXPECT_EQ(events[1].evaluated_at_unix_ms, now_ms);
  EXPECT_EQ(edge.take_rows().size(), 2u);
}

TEST_F(OfrepEndpoints, BulkEntityTagAndIfNoneMatch) {
  edge.store(testing::make_flag("id-a", "a"));
  edge.store(testing::make_flag("id-b", "b"));
  const std::string body = R"({"context":{"targetingKey":"u","plan":"gold","seats":3}})";
  const std::string tag = bulk(body).header("etag");
  // The tag is 64 characters, the length of a lowercase hex SHA-256 digest.
  ASSERT_EQ(tag.size(), 64u);
  EXPECT_EQ(bulk(body).header("etag"), tag);
  // Drains the events queued by the two bulk calls above, so each case below counts only its own.
  edge.take_events();

  struct Case {
    std::string if_none_match;
    bool matches;
  };
  // A match is the bare or quoted tag, alone or as one item of a comma-separated list with any
  // spaces around it. A weak tag, "*", or a partial tag does not match and gets a full 200 answer.
  const std::vector<Case> cases = {
      {tag, true},
      {"\"" + tag + "\"", true},
      {"\"other\", \"" + tag + "\"", true},
      {"other ,  " + tag + "  , more", true},
      {"W/\"" + tag + "\"", false},
      {"*", false},
      {tag.substr(1), false},
      {"\"other\"", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.if_none_match);
    Answer answer = bulk(body, {{"if-none-match", test.if_none_match}});
    EXPECT_EQ(answer.header("etag"), tag);
    // A 304 has no body and no content type, and queues no events.
    if (test.matches) {
      EXPECT_EQ(answer.status, 304u);
      EXPECT_EQ(answer.body, "");
      EXPECT_EQ(answer.header("content-type"), "<absent>");
      EXPECT_EQ(answer.header("kestrune-config-source"), "none");
      EXPECT_TRUE(edge.take_events().empty());
    } else {
      EXPECT_EQ(answer.status, 200u);
      EXPECT_EQ(edge.take_events().size(), 2u);
    }
  }
  // A value with a byte outside visible ASCII counts as absent.
  EXPECT_EQ(bulk(body, {{"if-none-match", tag + "\x01"}}).status, 200u);
  // The header's name in any letter case.
  EXPECT_EQ(bulk(body, {{"IF-NONE-MATCH", tag}}).status, 304u);
  EXPECT_EQ(bulk(body, {{"If-None-Match", tag}}).status, 304u);

  // What the tag depends on, and what it does not.
  EXPECT_EQ(bulk(R"({"context":{"seats":3,"plan":"gold","targetingKey":"u"}})").header("etag"), tag);
  EXPECT_EQ(bulk(R"({"context":{"targetingKey":"u","plan":"gold","seats":3,"environment_id":"env-1"}})").header("etag"),
            tag);
  EXPECT_EQ(bulk(body, {}, "?flagConfigEtag=x&flagConfigLastModified=y").header("etag"), tag);
  EXPECT_NE(bulk(R"({"context":{"targetingKey":"u","plan":"gold","seats":4}})").header("etag"), tag);
  EXPECT_NE(bulk(R"({"context":{"targetingKey":"v","plan":"gold","seats":3}})").header("etag"), tag);
  EXPECT_NE(bulk(R"({"context":{"targetingKey":"u","plan":"gold"}})").header("etag"), tag);

  // A changed, added or removed flag changes it.
  auto changed = testing::make_flag("id-b", "b", "team-a", "\"green\"");
  edge.store(changed);
  const std::string after_change = bulk(body).header("etag");
  EXPECT_NE(after_change, tag);
  edge.store(testing::make_flag("id-c", "c"));
  const std::string after_add = bulk(body).header("etag");
  EXPECT_NE(after_add, after_change);
  (void)edge.state->stores.feature_cache->remove_cached_feature("c");
  // Removing the added flag brings back the earlier tag: the tag depends only on the flags
  // currently held.
  EXPECT_EQ(bulk(body).header("etag"), after_change);
}

TEST_F(OfrepEndpoints, BulkEntityTagFollowsTheDependenciesOfItsFlags) {
  auto dependant = testing::make_flag("id-a", "a");
  // The dependency is named by id, and the test stores it later.
  dependant.dependencies.push_back({"id-a", "id-dep"});
  edge.store(dependant);
  const std::string body = R"({"context":{"targetingKey":"u"}})";
  const std::string without_dependency = bulk(body).header("etag");
  EXPECT_EQ(bulk(body).header("etag"), without_dependency);
  // The dependency arrives (from another team: the owner plays no part), then changes: the stored
  // dependant is the same definition each time, its resolved tree is not.
  edge.state->stores.feature_cache->cache_feature(
      std::make_shared<const corvel::FeatureFull>(testing::make_flag("id-dep", "dep", "team-b", "true")));
  const std::string with_dependency = bulk(body).header("etag");
  EXPECT_NE(with_dependency, without_dependency);
  EXPECT_EQ(bulk(body).header("etag"), with_dependency);
  edge.state->stores.feature_cache->cache_feature(
      std::make_shared<const corvel::FeatureFull>(testing::make_flag("id-dep", "dep", "team-b", "false")));
  const std::string changed_dependency = bulk(body).header("etag");
  EXPECT_NE(changed_dependency, with_dependency);
  // The newest tag matches, so If-None-Match follows the dependency's latest version.
  EXPECT_EQ(bulk(body, {{"if-none-match", changed_dependency}}).status, 304u);
}

TEST_F(OfrepEndpoints, AnswersFollowEveryChangeOfADependency) {
  auto dependant = testing::make_flag("id-a", "a");
  dependant.dependencies.push_back({"id-a", "id-dep"});
  edge.store(dependant);
  auto put_dependency = [&](std::string on_value) {
    edge.state->stores.feature_cache->cache_feature(std::make_shared<const corvel::FeatureFull>(
        testing::make_flag("id-dep", "dep", "team-b", std::move(on_value))));
  };
  struct Step {
    std::string name;
    std::function<void()> change;
    bool served;  // whether the dependant serves its variant
  };
  // The dependant serves its variant only while the dependency exists and has the value "true"; a
  // missing, deleted or "false" dependency makes it not serve.
  const std::vector<Step> steps = {
      {"the dependency missing", [] {}, false},
      {"the dependency arrived", [&] { put_dependency("true"); }, true},
      {"the dependency deleted", [&] { (void)edge.state->stores.feature_cache->remove_cached_feature("dep"); }, false},
      {"the dependency back", [&] { put_dependency("true"); }, true},
      {"the dependency changed", [&] { put_dependency("false"); }, false},
  };
  // Incremented before every request, so each request is from a new user and no stored assignment
  // masks the dependency's effect.
  int user = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // Each step asks twice per endpoint (the second answer may come from memory), for users not
    // seen before, whose answers no sticky assignment decides.
    for (int round = 0; round < 2; ++round) {
      const std::string body = R"({"context":{"targetingKey":"user-)" + std::to_string(++user) + R"("}})";
      const std::string one = single("a", body).body;
      // A single answer counts as served when it carries the "on" variant.
      EXPECT_EQ(one.find(R"("variant":"on")") != std::string::npos, step.served) << one;
      const std::string body_for_bulk = R"({"context":{"targetingKey":"user-)" + std::to_string(++user) + R"("}})";
      const std::string all = bulk(body_for_bulk).body;
      EXPECT_EQ(
          all.find(R"({"key":"a","value":"blue","reason":"TARGETING_MATCH","variant":"on"})") != std::string::npos,
          step.served)
          << all;
    }
  }
}

TEST_F(OfrepEndpoints, BulkRefusals) {
  Answer empty_key = bulk(R"({"context":{"targetingKey":""}})");
  EXPECT_EQ(empty_key.status, 400u);
  // Unlike the single-flag refusal, the bulk body has no "key" field.
  EXPECT_EQ(empty_key.body,
            R"({"errorCode":"TARGETING_KEY_MISSING","errorDetails":"targetingKey is required and cannot be empty"})");
  EXPECT_EQ(empty_key.header("kestrune-config-source"), "none");
  Answer mismatch = bulk(R"({"context":{"targetingKey":"u","environment_id":"env-2"}})");
  EXPECT_EQ(mismatch.status, 401u);
  EXPECT_EQ(mismatch.body,
            R"({"errorCode":"UNAUTHORIZED","errorDetails":"environment_id does not match the client's environment"})");
  Answer wrong_secret =
      edge.post_as(sdk_client_id, "wrong", std::string(bulk_path), R"({"context":{"targetingKey":"u"}})");
  EXPECT_EQ(wrong_secret.status, 401u);
  EXPECT_EQ(wrong_secret.body, R"({"errorCode":"UNAUTHORIZED","errorDetails":"SDK key is invalid"})");
  EXPECT_EQ(wrong_secret.header("kestrune-config-source"), "none");
}

TEST_F(OfrepEndpoints, PreflightsOfTheEvaluationPaths) {
  // Preflights are checked for both evaluation paths and also for "/evaluate".
  for (std::string path : {std::string(single_path) + "color", std::string(bulk_path), std::string("/evaluate")}) {
    SCOPED_TRACE(path);
    // Any origin is echoed back; a preflight carries no credentials, so no client's origins are
    // checked.
    Answer with_origin = edge.request(http::verb::options, path, {}, {{"origin", "https://anywhere.example"}});
    EXPECT_EQ(with_origin.status, 204u);
    EXPECT_EQ(with_origin.body, "");
    EXPECT_EQ(with_origin.headers,
              (std::vector<std::pair<std::string, std::string>>{
                  {"access-control-allow-origin", "https://anywhere.example"},
                  {"access-control-allow-methods", "POST, OPTIONS"},
                  {"access-control-allow-headers", "Authorization, X-API-Key, Content-Type, If-None-Match"},
                  {"access-control-max-age", "600"},
                  {"vary", "Origin"},
              }));
    // Without an Origin the preflight still answers 204 and sends Vary: Origin, but no
    // allow-origin header.
    Answer without_origin = edge.request(http::verb::options, path, {}, {});
    EXPECT_EQ(without_origin.status, 204u);
    EXPECT_EQ(without_origin.header("access-control-allow-origin"), "<absent>");
    EXPECT_EQ(without_origin.header("vary"), "Origin");
  }
}

}  // namespace
}  // namespace quennet::handlers
