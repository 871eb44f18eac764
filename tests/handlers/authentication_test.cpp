/*
 * Tests SDK key authentication for OFREP requests. It covers reading the key from Authorization or
 * X-API-Key, checking it with the backend's GetClientInfo call, and remembering verdicts so
 * repeated keys skip the backend. It also covers web client origin checks, recording the team of
 * the edge's own client, and the JSON error bodies. The fixture's backend stub accepts every
 * presented pair as an enabled server-side client unless answer() or fail() changes its reply.
 * authenticate_sdk_key runs as a coroutine driven by fixture.run, while
 * authenticate_sdk_key_cached is called directly against the state.
 */
#include "handlers/detail/authentication.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend_test_state.hpp"
#include "captured_log.hpp"
#include "grpc_client/credentials.hpp"

namespace quennet::handlers {
namespace {

namespace http = boost::beast::http;
using quennet::testing::BackendTestState;
using rpc::StatusCode;
using ::testing::Contains;

// A well-formed UUID. The ids in the cases below must parse as a UUID: upper case, braced,
// urn:uuid and plain hex forms pass, while "client-1" is malformed.
constexpr std::string_view client_uuid = "0b6d1f2e-4c3a-4b5d-9e8f-7a6b5c4d3e2f";

// A header is inserted only when its member holds a value, so nullopt means the header is absent
// rather than empty.
struct Headers {
  std::optional<std::string> authorization;
  std::optional<std::string> api_key;
  std::optional<std::string> origin;
};

http_server::Request request_with(const Headers& headers) {
  // A POST to a flag evaluation path over HTTP/1.1, since the version argument 11 means 1.1.
  http_server::Request request{http::verb::post, "/ofrep/v1/evaluate/flags/flag-1", 11};
  if (headers.authorization) request.insert("Authorization", *headers.authorization);
  if (headers.api_key) request.insert("X-API-Key", *headers.api_key);
  if (headers.origin) request.insert("Origin", *headers.origin);
  return request;
}

class AuthenticationTest : public ::testing::Test {
 protected:
  // The stub's reply is built from the id the request presents, and the override, once set by
  // answer(), replaces it for every later call. The mutex guards the override between answer() and
  // the stub's handler.
  AuthenticationTest() {
    // Every presented pair is a valid, enabled server-side client of team-a.
    fixture.backend.get_client_info.answer_with([this](const rpc::Request<corvel::GetClientInfoRequest>& request) {
      corvel::GetClientInfoResponse info = quennet::testing::client_info(request.message.client_id);
      std::lock_guard lock(mutex);
      if (answer_override) info = *answer_override;
      return rpc::CallResult<corvel::GetClientInfoResponse>(rpc::Response<corvel::GetClientInfoResponse>{info, {}});
    });
  }

  AuthenticationOutcome authenticate(const Headers& headers) {
    http_server::Request request = request_with(headers);
    // The request is captured by reference and must stay alive until fixture.run has driven the
    // authentication to its outcome.
    return fixture.run([&] { return authenticate_sdk_key(fixture.state, request, fixture.settings); });
  }
  // Replaces the stub's reply for all later calls with this client info.
  void answer(corvel::GetClientInfoResponse info) {
    std::lock_guard lock(mutex);
    answer_override = std::move(info);
  }

  BackendTestState fixture;
  std::mutex mutex;
  std::optional<corvel::GetClientInfoResponse> answer_override;
};

// The header forms end to end: which credentials reach the backend, or which refusal comes back.
TEST_F(AuthenticationTest, SdkKeyHeaderForms) {
  const std::string id(client_uuid);
  struct Case {
    std::string name;
    Headers headers;
    std::optional<std::pair<std::string, std::string>> credentials;  // admitted with these
    std::string refusal;                                             // else this errorDetails
  };
  // These texts must match the errorDetails of the responses exactly, since the bodies are
  // compared whole.
  const std::string missing = "Missing SDK key: send Authorization: Bearer <clientId>.<apiKey> or X-API-Key";
  const std::string malformed = "Malformed SDK key: expected <clientId>.<apiKey>";
  // The rules these cases pin down: a Bearer scheme in any case, followed by one or more spaces,
  // is accepted, and surrounding whitespace is trimmed. A non-Bearer Authorization, or a Bearer
  // value with unreadable bytes, is passed over for X-API-Key. A tab after Bearer does not count
  // as a separator. Authorization takes precedence over X-API-Key. The key splits at its first
  // dot, so "part.two" stays whole. An empty part, a missing dot, an id that is not a UUID, or an
  // unreadable X-API-Key is malformed.
  const std::vector<Case> cases = {
      {"bearer", {"Bearer " + id + ".key-1", {}, {}}, std::pair{id, std::string("key-1")}, ""},
      {"lower-case scheme, two spaces, trailing space",
       {"bearer  " + id + ".key-2 ", {}, {}},
       std::pair{id, std::string("key-2")},
       ""},
      {"Basic with X-API-Key",
       {"Basic dXNlcjpwYXNz", " " + id + ".key-3\t", {}},
       std::pair{id, std::string("key-3")},
       ""},
      {"Basic alone", {"Basic dXNlcjpwYXNz", {}, {}}, std::nullopt, missing},
      {"tab after Bearer", {"Bearer\t" + id + ".key-4", {}, {}}, std::nullopt, missing},
      {"nothing", {{}, {}, {}}, std::nullopt, missing},
      {"Authorization wins",
       {"Bearer " + id + ".from-auth", id + ".from-header", {}},
       std::pair{id, std::string("from-auth")},
       ""},
      {"unreadable Authorization falls back",
       {"Bearer " + id + ".k\x80", id + ".key-5", {}},
       std::pair{id, std::string("key-5")},
       ""},
      {"upper-case id",
       {"Bearer 0B6D1F2E-4C3A-4B5D-9E8F-7A6B5C4D3E2F.key-6", {}, {}},
       std::pair{std::string("0B6D1F2E-4C3A-4B5D-9E8F-7A6B5C4D3E2F"), std::string("key-6")},
       ""},
      {"braced id", {{}, "{" + id + "}.key-7", {}}, std::pair{"{" + id + "}", std::string("key-7")}, ""},
      {"urn id", {{}, "urn:uuid:" + id + ".key-8", {}}, std::pair{"urn:uuid:" + id, std::string("key-8")}, ""},
      {"plain hex id",
       {{}, "0b6d1f2e4c3a4b5d9e8f7a6b5c4d3e2f.key-9", {}},
       std::pair{std::string("0b6d1f2e4c3a4b5d9e8f7a6b5c4d3e2f"), std::string("key-9")},
       ""},
      {"dotted api key", {{}, id + ".part.two", {}}, std::pair{id, std::string("part.two")}, ""},
      {"empty api key", {{}, id + ".", {}}, std::nullopt, malformed},
      {"empty id", {"Bearer .key", {}, {}}, std::nullopt, malformed},
      {"no dot", {{}, id, {}}, std::nullopt, malformed},
      {"id not a UUID", {{}, "client-1.key", {}}, std::nullopt, malformed},
      {"unreadable X-API-Key", {{}, id + ".k\x80y", {}}, std::nullopt, malformed},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The call count is taken before each case, so an admission must add exactly one backend call
    // and a refusal must add none.
    const std::size_t before = fixture.backend.get_client_info.calls();
    AuthenticationOutcome outcome = authenticate(test.headers);
    if (test.credentials) {
      ASSERT_TRUE(std::holds_alternative<AuthenticatedClient>(outcome));
      ASSERT_EQ(fixture.backend.get_client_info.calls(), before + 1);
      const auto sent = fixture.backend.get_client_info.requests().back().message;
      EXPECT_EQ(sent.client_id, test.credentials->first);
      EXPECT_EQ(sent.client_secret, test.credentials->second);
      EXPECT_EQ(std::get<AuthenticatedClient>(outcome).client.id, test.credentials->first);
      // A server-side client is admitted with no allowed origin.
      EXPECT_FALSE(std::get<AuthenticatedClient>(outcome).allowed_origin);
    } else {
      ASSERT_TRUE(std::holds_alternative<http_server::Response>(outcome));
      const auto& response = std::get<http_server::Response>(outcome);
      EXPECT_EQ(response.result_int(), 401u);
      EXPECT_EQ(response["content-type"], "application/json");
      // The expected body comes from the same helper, so this compares the status and the message.
      // The JSON layout itself is checked in WriteOfrepAuthError.
      EXPECT_EQ(response.body(), ofrep_auth_error_body(401, test.refusal));
      EXPECT_EQ(fixture.backend.get_client_info.calls(), before);
    }
  }
}

TEST_F(AuthenticationTest, RequestSdkKeyReadsTheKeyAsAuthenticationDoes) {
  http_server::Request request = request_with({"Bearer " + std::string(client_uuid) + ".a.b", "ignored", {}});
  auto key = request_sdk_key(request);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->client_id, client_uuid);
  EXPECT_EQ(key->api_key, "a.b");
  EXPECT_FALSE(request_sdk_key(request_with({{}, "not-a-key", {}})));
}

// The verdicts of the backend as answers: refusals, permission denied, and no answer at all.
TEST_F(AuthenticationTest, BackendVerdictsMapToTheirAnswers) {
  struct Case {
    StatusCode code;
    unsigned status;
    std::string content_type;
    std::string body;
  };
  // invalid_argument, not_found and unauthenticated all give 401 with this body. permission_denied
  // gives 403, and every other code gives a 502 plain-text reply.
  const std::string invalid = ofrep_auth_error_body(401, "SDK key is invalid");
  const std::string forbidden = ofrep_auth_error_body(403, "Client is disabled or not permitted to evaluate flags");
  const std::vector<Case> cases = {
      {StatusCode::invalid_argument, 401, "application/json", invalid},
      {StatusCode::not_found, 401, "application/json", invalid},
      {StatusCode::unauthenticated, 401, "application/json", invalid},
      {StatusCode::permission_denied, 403, "application/json", forbidden},
      {StatusCode::unavailable, 502, "text/plain; charset=utf-8", "Failed to fetch client info"},
      {StatusCode::unimplemented, 502, "text/plain; charset=utf-8", "Failed to fetch client info"},
      {StatusCode::cancelled, 502, "text/plain; charset=utf-8", "Failed to fetch client info"},
  };
  // Each case uses a fresh key, so a verdict remembered for an earlier case cannot answer this
  // one.
  int round = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(rpc::status_code_name(test.code)));
    // Every backend call from now on fails with this status, until the next case sets another.
    fixture.backend.get_client_info.fail(rpc::CallStatus{test.code, "no", {}, {}});
    const std::string key = std::string(client_uuid) + ".key-" + std::to_string(round++);
    // The second answer comes from the remembered refusal, or from a new outage.
    for (int attempt = 0; attempt < 2; ++attempt) {
      AuthenticationOutcome outcome = authenticate({{}, key, {}});
      ASSERT_TRUE(std::holds_alternative<http_server::Response>(outcome));
      const auto& response = std::get<http_server::Response>(outcome);
      EXPECT_EQ(response.result_int(), test.status);
      EXPECT_EQ(response["content-type"], test.content_type);
      EXPECT_EQ(response.body(), test.body);
      // None of these answers carries a Vary header, unlike the origin refusals further down.
      EXPECT_EQ(response.count("vary"), 0u);
    }
  }
}

TEST_F(AuthenticationTest, AVerifiedKeyIsServedFromTheCache) {
  const Headers headers{"Bearer " + std::string(client_uuid) + ".key", {}, {}};
  ASSERT_TRUE(std::holds_alternative<AuthenticatedClient>(authenticate(headers)));
  ASSERT_TRUE(std::holds_alternative<AuthenticatedClient>(authenticate(headers)));
  // The second authentication with the same header is answered without calling the backend.
  EXPECT_EQ(fixture.backend.get_client_info.calls(), 1u);
}

TEST_F(AuthenticationTest, ADisabledClientIsForbiddenEvenWhenTheBackendAcceptsIt) {
  auto info = quennet::testing::client_info(std::string(client_uuid));
  // The backend call succeeds, but enabled = false alone must still yield 403.
  info.enabled = false;
  answer(info);
  AuthenticationOutcome outcome = authenticate({{}, std::string(client_uuid) + ".key", {}});
  ASSERT_TRUE(std::holds_alternative<http_server::Response>(outcome));
  const auto& response = std::get<http_server::Response>(outcome);
  EXPECT_EQ(response.result_int(), 403u);
  EXPECT_EQ(response.body(), ofrep_auth_error_body(403, "Client is disabled or not permitted to evaluate flags"));
}

TEST_F(AuthenticationTest, AWebClientNeedsOneOfItsOriginsByteForByte) {
  auto info = quennet::testing::client_info(std::string(client_uuid));
  info.client_type = "Web";
  info.name = "Shop";
  // The presented origin must equal one of these strings exactly.
  info.web_origins = {"https://other.example", "https://app.example"};
  answer(info);
  testing::CapturedLog log("quennet::handlers");
  const std::string key = std::string(client_uuid) + ".key";

  AuthenticationOutcome listed = authenticate({{}, key, "https://app.example"});
  ASSERT_TRUE(std::holds_alternative<AuthenticatedClient>(listed));
  EXPECT_EQ(std::get<AuthenticatedClient>(listed).allowed_origin, "https://app.example");

  // A trailing slash, a different letter case, a missing header and a non-UTF-8 byte are each
  // refused.
  for (const std::optional<std::string>& origin : std::vector<std::optional<std::string>>{
           "https://app.example/", "https://APP.example", std::nullopt, std::string("https://app.example\x80")}) {
    SCOPED_TRACE(origin.value_or("(none)"));
    AuthenticationOutcome refused = authenticate({{}, key, origin});
    ASSERT_TRUE(std::holds_alternative<http_server::Response>(refused));
    const auto& response = std::get<http_server::Response>(refused);
    EXPECT_EQ(response.result_int(), 403u);
    EXPECT_EQ(response.body(), ofrep_auth_error_body(403, "Origin is not allowed for this client"));
    // Refusals that depend on the origin carry Vary: Origin.
    EXPECT_EQ(response["vary"], "Origin");
  }
  // One warning per refusal, in request order, naming the client by its name and quoting the
  // origin when it is readable.
  EXPECT_THAT(log.lines(),
              ::testing::ElementsAre("warning|Origin 'https://app.example/' not allowed for web client 'Shop'",
                                     "warning|Origin 'https://APP.example' not allowed for web client 'Shop'",
                                     "warning|Missing Origin header for web client 'Shop'",
                                     "warning|Unreadable Origin header for web client 'Shop'"));
}

TEST_F(AuthenticationTest, AServerSideClientSendingAnOriginIsAdmittedWithoutOne) {
  // The stub's default client is server-side, so the origin is ignored and no allowed origin is
  // returned.
  AuthenticationOutcome outcome = authenticate({{}, std::string(client_uuid) + ".key", "https://anything.example"});
  ASSERT_TRUE(std::holds_alternative<AuthenticatedClient>(outcome));
  EXPECT_FALSE(std::get<AuthenticatedClient>(outcome).allowed_origin);
}

TEST_F(AuthenticationTest, TheEdgesOwnClientReportsItsTeam) {
  // Another client's team is not reported.
  ASSERT_TRUE(std::holds_alternative<AuthenticatedClient>(authenticate({{}, std::string(client_uuid) + ".key", {}})));
  // Admitting a client other than the edge's own leaves the team binding empty.
  EXPECT_FALSE(fixture.state->stores.team_binding->team());

  // The edge's own client id with any secret. The stub accepts it and reports team-a, which is
  // then bound but marked provisional.
  const std::string own = fixture.state->settings.client_id + ".other-secret";
  ASSERT_TRUE(std::holds_alternative<AuthenticatedClient>(authenticate({{}, own, {}})));
  EXPECT_EQ(fixture.state->stores.team_binding->team(), "team-a");
  EXPECT_TRUE(fixture.state->stores.team_binding->provisional());

  // A report of another team does not change the answer nor the binding.
  auto moved = quennet::testing::client_info(fixture.state->settings.client_id, "team-b");
  answer(moved);
  ASSERT_TRUE(std::holds_alternative<AuthenticatedClient>(
      authenticate({{}, fixture.state->settings.client_id + ".third", {}})));
  EXPECT_EQ(fixture.state->stores.team_binding->team(), "team-a");
}

// The request path remembers Bearer values by their bytes: values that differ only in their head
// (same length, same last bytes) must each stay their own client, and a value never verified must
// still go to the backend.
TEST_F(AuthenticationTest, TheCachedCheckKeepsApartBearerValuesThatShareTheirTail) {
  // Three ids of equal length sharing one secret tail. The first two are verified through the
  // backend, while the last one never is.
  const std::vector<std::string> ids = {std::string(client_uuid), "1c7e2f3a-5d4b-4c6e-8f9a-8b7c6d5e4f3a",
                                        "2d8f3a4b-6e5c-4d7f-9a0b-9c8d7e6f5a4b"};
  const std::string secret = ".one-shared-secret-tail";
  for (std::size_t index = 0; index + 1 < ids.size(); ++index) {
    ASSERT_TRUE(std::holds_alternative<AuthenticatedClient>(authenticate({"Bearer " + ids[index] + secret, {}, {}})));
  }
  for (int round = 0; round < 3; ++round) {
    for (std::size_t index = 0; index < ids.size(); ++index) {
      SCOPED_TRACE(ids[index]);
      const http_server::Request request = request_with({"Bearer " + ids[index] + secret, {}, {}});
      // authenticate_sdk_key_cached returns nullopt when nothing is remembered for this exact
      // header value, which leaves the backend call to the caller.
      std::optional<AuthenticationOutcome> outcome = authenticate_sdk_key_cached(*fixture.state, request);
      if (index + 1 == ids.size()) {
        EXPECT_FALSE(outcome);  // never verified: the backend must be asked
        continue;
      }
      ASSERT_TRUE(outcome && std::holds_alternative<AuthenticatedClient>(*outcome));
      const AuthenticatedClient& client = std::get<AuthenticatedClient>(*outcome);
      EXPECT_EQ(client.client.id, ids[index]);
      EXPECT_EQ(client.key.client_id, ids[index]);
      EXPECT_EQ(client.key.api_key, secret.substr(1));
      // The key's views point into this request's own header value.
      const std::string_view value = request["authorization"];
      EXPECT_GE(client.key.api_key.data(), value.data());
      EXPECT_LE(client.key.api_key.data() + client.key.api_key.size(), value.data() + value.size());
    }
  }
  // Only the two verified ids ever reached the backend; all cached lookups added no calls.
  EXPECT_EQ(fixture.backend.get_client_info.calls(), ids.size() - 1);
}

// Headers as a client sends them, read by Beast's parser: the name's letter case does not matter,
// and of two Authorization lines the first counts, on the backend path and on the cached one.
TEST_F(AuthenticationTest, TheFirstAuthorizationLineCountsWhateverTheCaseOfItsName) {
  const std::string id(client_uuid);
  // The same header name in four letter cases. Each request also carries a second, lower-priority
  // Authorization line.
  for (const std::string name : {"Authorization", "AUTHORIZATION", "authorization", "aUtHoRiZaTiOn"}) {
    SCOPED_TRACE(name);
    const std::string secret = "first-" + name;
    const std::string text =
        "POST /ofrep/v1/evaluate/flags/flag-1 HTTP/1.1\r\nHost: edge\r\nContent-Type: text/plain\r\n" + name +
        ": Bearer " + id + "." + secret + "\r\nAuthorization: Bearer " + id + ".second\r\nContent-Length: 0\r\n\r\n";
    // The parser uses the request fields' allocator, so the released message has the
    // http_server::Request type.
    http::request_parser<http::string_body, http_server::RequestFields::allocator_type> parser;
    boost::beast::error_code error;
    parser.put(boost::asio::buffer(text), error);
    ASSERT_FALSE(error) << error.message();
    // With Content-Length 0, the parser is done once the header block ends.
    ASSERT_TRUE(parser.is_done());
    const http_server::Request request = parser.release();

    const auto key = request_sdk_key(request);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->api_key, secret);
    const AuthenticationOutcome checked =
        fixture.run([&] { return authenticate_sdk_key(fixture.state, request, fixture.settings); });
    ASSERT_TRUE(std::holds_alternative<AuthenticatedClient>(checked));
    // The backend was sent the first line's secret, not "second".
    EXPECT_EQ(fixture.backend.get_client_info.requests().back().message.client_secret, secret);
    for (int round = 0; round < 2; ++round) {  // the second round reads the remembered value
      std::optional<AuthenticationOutcome> cached = authenticate_sdk_key_cached(*fixture.state, request);
      ASSERT_TRUE(cached && std::holds_alternative<AuthenticatedClient>(*cached));
      EXPECT_EQ(std::get<AuthenticatedClient>(*cached).key.api_key, secret);
    }
  }
}

// 403 maps to the FORBIDDEN code and 401 to UNAUTHORIZED. Quotes inside the details are escaped in
// the JSON string.
TEST(WriteOfrepAuthError, WritesTheErrorBody) {
  http_server::Response forbidden = write_ofrep_auth_error(403, "Origin is not allowed for this client");
  EXPECT_EQ(forbidden.result_int(), 403u);
  EXPECT_EQ(forbidden["content-type"], "application/json");
  EXPECT_EQ(forbidden.body(), R"({"errorCode":"FORBIDDEN","errorDetails":"Origin is not allowed for this client"})");
  http_server::Response unauthorized = write_ofrep_auth_error(401, "say \"no\"");
  EXPECT_EQ(unauthorized.body(), R"({"errorCode":"UNAUTHORIZED","errorDetails":"say \"no\""})");
}

}  // namespace
}  // namespace quennet::handlers
