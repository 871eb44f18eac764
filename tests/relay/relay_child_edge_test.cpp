// A child edge whose backend is a relay edge, which in turn follows the in-process fake backend:
// both edges wired as the program wires them, the child answering over its HTTP application.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_certificates.hpp"
#include "wired_edge.hpp"

namespace quennet::testing {
namespace {

using boost::beast::http::verb;
using handlers::testing::make_flag;
using ::testing::HasSubstr;

// The backend's client-info answer below knows these two ids and the SDK client's id, and answers
// any other id with not_found.
constexpr std::string_view relay_client_id = "6f1c2b7e-3d4a-4f5b-8c9d-0e1f2a3b4c5d";
constexpr std::string_view relay_client_secret = "relay-secret";
constexpr std::string_view child_client_id = "7a2d3c8f-4e5b-4a6c-9d0e-1f2a3b4c5d6e";
constexpr std::string_view child_client_secret = "child-secret";
constexpr std::string_view sdk_client_id = handlers::testing::sdk_client_id;
constexpr std::string_view sdk_client_secret = handlers::testing::sdk_client_secret;

// Starts from the evaluation test configuration and points it at `backend_grpc`, so one builder
// makes both the relay, aimed at the fake backend, and the child, aimed at the relay's address.
config::EdgeConfig edge_config(std::string backend_grpc, std::string_view client_id, std::string_view secret) {
  config::EdgeConfig config = handlers::testing::evaluation_test_config();
  config.backend_grpc = std::move(backend_grpc);
  config.client_id = std::string(client_id);
  config.client_secret = std::string(secret);
  return config;
}

corvel::FeatureUpdate update_of(corvel::FeatureUpdateAction action, std::optional<corvel::FeatureFull> feature = {}) {
  corvel::FeatureUpdate update;
  update.action = static_cast<std::int32_t>(action);
  // The key is read before `feature` is moved into the update, since the moved-from feature's key
  // need not keep its value.
  if (feature) update.feature_key = feature->key;
  update.feature = std::move(feature);
  return update;
}

// A RELAY_STATUS update whose status holds true; start_relay pushes it before any snapshot item.
corvel::FeatureUpdate registered() {
  auto update = update_of(corvel::FeatureUpdateAction::RELAY_STATUS);
  update.relay_status = corvel::RelayStatus{true, {}};
  return update;
}

// The value of a one-flag OFREP answer, or its HTTP status when it is not 200.
std::string value_of(const handlers::testing::Answer& answer) {
  // Any status other than 200 comes back as its number, such as "404" or "401", which the tests
  // compare against directly.
  if (answer.status != 200) return std::to_string(answer.status);
  const auto value = answer.body.find("\"value\":");
  if (value == std::string::npos) return answer.body;
  // For a body holding "value":"blue", then a comma, the substring starts 8 characters past the
  // match, just after the colon, and ends at that comma, giving "blue" with its quotes; with no
  // comma after it, find returns npos and the substring runs to the body's end.
  return answer.body.substr(value + 8, answer.body.find(',', value) - value - 8);
}

class RelayChildEdgeTest : public ::testing::Test {
 protected:
  RelayChildEdgeTest() {
    // The backend knows the relay's, the child's and an SDK client, all of team-a.
    backend.get_client_info.answer_with([](const rpc::Request<corvel::GetClientInfoRequest>& request)
                                            -> rpc::CallResult<corvel::GetClientInfoResponse> {
      const auto& id = request.message.client_id;
      if (id != relay_client_id && id != child_client_id && id != sdk_client_id) {
        return rpc::CallStatus{rpc::StatusCode::not_found, "no such client", {}, {}};
      }
      return rpc::Response<corvel::GetClientInfoResponse>{handlers::testing::client_info(id), {}};
    });
    auto config = edge_config(backend.address(), relay_client_id, relay_client_secret);
    // Port 0 lets the system choose a free port; allow_insecure lets the relay serve without TLS,
    // as the first test's child connects without it.
    config.relay.enabled = true;
    config.relay.grpc_addr = "127.0.0.1:0";
    config.relay.allow_insecure = true;
    relay.emplace(config);
  }

  // The relay's stream from the backend, registered and loaded with the team's snapshot.
  std::shared_ptr<FakeStreamSession> start_relay(std::vector<corvel::FeatureFull> flags) {
    // The order matters: the stream is opened, its first request awaited, then registration, each
    // snapshot item and the snapshot's end are pushed before readiness is polled; nullptr means no
    // stream or no request arrived, and callers assert on it.
    relay->start_update_stream();
    auto session = backend.wait_for_stream(0);
    if (session == nullptr || !session->wait_for_requests(1)) return nullptr;
    EXPECT_TRUE(session->push(registered()));
    for (auto& flag : flags) EXPECT_TRUE(session->push(update_of(corvel::FeatureUpdateAction::SNAPSHOT_ITEM, flag)));
    EXPECT_TRUE(session->push(update_of(corvel::FeatureUpdateAction::SNAPSHOT_COMPLETE)));
    EXPECT_TRUE(eventually([&] { return relay->request(verb::get, "/health/ready").status == 200; }));
    return session;
  }

  std::string relay_detail() { return relay->request(verb::get, "/health/detail").body; }

  FakeBackend backend;
  // Both edges are optional so each test builds its child late, after the relay's address is
  // known, and can destroy it with reset().
  std::optional<WiredEdge> relay;
  std::optional<WiredEdge> child;
};

TEST_F(RelayChildEdgeTest, AChildEdgeServesTheTeamFromTheRelayAndFollowsItsUpdates) {
  auto session = start_relay({make_flag("id-a", "flag-a"), make_flag("id-b", "flag-b", "team-a", "\"green\"")});
  ASSERT_NE(session, nullptr);
  // The first request on the relay's stream is its subscription, whose role field the test expects
  // to be 1.
  const auto subscription = std::get<corvel::SubscribeRequest>(session->received().front().payload);
  EXPECT_EQ(subscription.role, 1) << "the relay subscribes as a relay";
  // The returned address is what the child takes as its backend.
  const std::string relay_address = relay->start_relay_server();

  child.emplace(edge_config(relay_address, child_client_id, child_client_secret));
  child->start_update_stream();
  ASSERT_TRUE(eventually([&] { return child->request(verb::get, "/health/ready").status == 200; }))
      << child->request(verb::get, "/health/detail").body;
  // Once the child is ready the relay counts it in both its health detail and its metrics.
  EXPECT_THAT(relay_detail(), HasSubstr("\"relay\":{\"children\":1,"));
  EXPECT_THAT(relay->request(verb::get, "/metrics").body, HasSubstr("kestrune_edge_relay_children 1"));

  // The child holds the relay's flags: it answers them without fetching any, its SDK key verified
  // through the relay.
  EXPECT_EQ(value_of(child->evaluate_flag(sdk_client_id, sdk_client_secret, "flag-a")), "\"blue\"");
  EXPECT_EQ(value_of(child->evaluate_flag(sdk_client_id, sdk_client_secret, "flag-b")), "\"green\"");
  // No fetch reaches the backend because the child answers from the flags the relay streamed to
  // it.
  EXPECT_EQ(backend.get_feature_by_key.calls(), 0u);
  // An unknown client id with a wrong secret is rejected with 401.
  EXPECT_EQ(value_of(child->evaluate_flag("0b6f7c1d-0000-4b5c-9d8e-7f6a5b4c3d2e", "wrong", "flag-a")), "401");

  // An upsert and a delete that the backend streams to the relay reach the child.
  ASSERT_TRUE(
      session->push(update_of(corvel::FeatureUpdateAction::UPSERT, make_flag("id-a", "flag-a", "team-a", "\"red\""))));
  EXPECT_TRUE(eventually(
      [&] { return value_of(child->evaluate_flag(sdk_client_id, sdk_client_secret, "flag-a")) == "\"red\""; }));
  auto removal = update_of(corvel::FeatureUpdateAction::DELETE);
  removal.feature_key = "flag-b";
  ASSERT_TRUE(session->push(removal));
  EXPECT_TRUE(
      eventually([&] { return value_of(child->evaluate_flag(sdk_client_id, sdk_client_secret, "flag-b")) == "404"; }));

  // A flag that neither edge holds is fetched through the relay, which asks the backend once.
  backend.get_feature_by_key.answer(corvel::GetFeatureByKeyResponse{make_flag("id-c", "flag-c", "team-a", "\"cyan\"")});
  // The count is taken before the evaluation so the assertion below checks for exactly one more
  // fetch.
  const auto fetches = backend.get_feature_by_key.calls();
  EXPECT_EQ(value_of(child->evaluate_flag(sdk_client_id, sdk_client_secret, "flag-c")), "\"cyan\"");
  ASSERT_EQ(backend.get_feature_by_key.calls(), fetches + 1);
  EXPECT_EQ(backend.get_feature_by_key.requests().back().message.feature_key, "flag-c");

  // The child leaves the registry when its edge goes.
  child.reset();
  // Destroying the child closes its connection, after which the relay's child count drops back to
  // 0.
  EXPECT_TRUE(eventually([&] { return relay_detail().find("\"relay\":{\"children\":0,") != std::string::npos; }))
      << relay_detail();
}

TEST_F(RelayChildEdgeTest, AChildEdgeReachesARelayOverTlsWithTheCaFileOfItsConfiguration) {
  const auto certificates = bootstrap::testing::make_test_certificates();
  const auto ca_file =
      std::filesystem::temp_directory_path() / ("quennet-relay-ca-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(ca_file) << certificates.ca_pem;
  auto session = start_relay({make_flag("id-a", "flag-a")});
  ASSERT_NE(session, nullptr);
  const std::string relay_address = relay->start_relay_server(
      startup::RelayTlsIdentity{certificates.server_certificate_pem, certificates.server_key_pem});
  // rfind from position 0 only matches at the start, so this checks that the address begins with
  // https.
  ASSERT_EQ(relay_address.rfind("https://", 0), 0u);

  auto config = edge_config(relay_address, child_client_id, child_client_secret);
  // The child trusts the relay's test certificate only through this CA file.
  config.grpc.tls_ca_file = ca_file.string();
  child.emplace(config);
  child->start_update_stream();
  const bool ready = eventually([&] { return child->request(verb::get, "/health/ready").status == 200; });
  // The file is removed before the assertion, since a failed ASSERT returns at once and would
  // leave it behind.
  std::filesystem::remove(ca_file);
  ASSERT_TRUE(ready) << child->request(verb::get, "/health/detail").body;
  EXPECT_EQ(value_of(child->evaluate_flag(sdk_client_id, sdk_client_secret, "flag-a")), "\"blue\"");
  ASSERT_TRUE(
      session->push(update_of(corvel::FeatureUpdateAction::UPSERT, make_flag("id-a", "flag-a", "team-a", "\"red\""))));
  EXPECT_TRUE(eventually(
      [&] { return value_of(child->evaluate_flag(sdk_client_id, sdk_client_secret, "flag-a")) == "\"red\""; }));

  child.reset();
  EXPECT_TRUE(eventually([&] { return relay_detail().find("\"relay\":{\"children\":0,") != std::string::npos; }))
      << relay_detail();
}

}  // namespace
}  // namespace quennet::testing
