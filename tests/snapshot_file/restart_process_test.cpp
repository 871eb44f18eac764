// The real binary after a restart with its backend away: it serves an evaluation from the local
// snapshot that the writer left, while every connection to the backend address is refused.

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "edge_process.hpp"
#include "snapshot_file/local_snapshot.hpp"
#include "snapshot_test_support.hpp"

namespace quennet::snapshot_file {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::write_file;

constexpr const char* edge_client = "5f0c6e1a-2b3c-4d5e-8f90-123456789abc";
constexpr const char* edge_secret = "edge-secret";
constexpr const char* sdk_client = "0b1e2d3c-4a5b-4c6d-8e7f-0123456789ab";
constexpr const char* sdk_secret = "sdk-secret";

// One HTTP/1.1 exchange; the whole answer as text, empty when the connection failed.
std::string exchange(unsigned short port, const std::string& request) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
  if (error) return {};
  asio::write(socket, asio::buffer(request), error);
  std::string answer;
  // asio::read with a dynamic buffer keeps reading until the peer closes the connection, so the
  // full response arrives only because the request asks for "Connection: close".
  asio::read(socket, asio::dynamic_buffer(answer), error);
  return answer;
}

// The flag is active in env-1, and its one criterion selects the variant "on" outright. That
// variant's JSON value "blue" is what the evaluation below must return. The "off" variant carries
// "grey", so a wrong selection shows up in the answer.
corvel::FeatureFull blue_flag() {
  corvel::FeatureFull feature;
  feature.id = "flag-1";
  feature.key = "checkout";
  feature.team_id = "team-a";
  feature.feature_type = "Multivariate";
  feature.active = true;
  feature.kill_switch_enabled = true;
  corvel::StageCriterionFull criterion;
  criterion.priority = 1;
  criterion.variant_selection_mode = "SPECIFIC_VARIANT";
  criterion.selected_variant_control = "on";
  corvel::FeatureStageFull stage;
  stage.environment_id = "env-1";
  stage.enabled = true;
  stage.criterias.push_back(criterion);
  feature.stages.push_back(stage);
  feature.variants.push_back({"on", "\"blue\""});
  feature.variants.push_back({"off", "\"grey\""});
  return feature;
}

class RestartTest : public testing::SnapshotFixture {};

TEST_F(RestartTest, ARestartedEdgeServesFromItsLocalSnapshotWithoutBackend) {
  (void)logging::init_from_text("root: {level: off}\n", "silent.yaml");
  // The edge that ran before: live on its stream, it verified an SDK client and held one flag.
  time_->set_wall(std::chrono::system_clock::now());
  auto before = build({.client_id = edge_client, .client_secret = edge_secret});
  // Binds the writer to team-a, the team named in the "Loaded ... of team 'team-a'" line the
  // restarted process must log.
  state::check_reported_team(*before->stores.team_binding, "team-a", false);
  make_live(*before);
  // This cached flag is the "1 feature(s)" counted in the restart log line.
  before->stores.feature_cache->cache_feature(std::make_shared<const corvel::FeatureFull>(blue_flag()));
  corvel::GetClientInfoResponse info;
  info.id = sdk_client;
  info.team_id = "team-a";
  info.name = "SDK client";
  info.enabled = true;
  info.client_type = "server";
  info.environment_id = "env-1";
  // The cached client info is keyed by the SDK client's id and secret. It is the "1 credential(s)"
  // the restarted process must load, and it is what later lets the bearer token pass.
  before->stores.client_cache->remember_client_info(state::credential_cache_key(sdk_client, sdk_secret), info,
                                                    time_->wall_now(), sdk_client, sdk_secret);
  before->signals.store_changed.mark();
  // The snapshot must actually be written to disk before the process starts, or the restart would
  // have nothing to load.
  ASSERT_EQ(run(write_local_snapshot_now(before)), SnapshotWriteOutcome::Written);

  // The restart: the backend's address refuses every connection.
  const fs::path home = directory_ / "home";
  fs::create_directories(home);
  write_file(home / "logging.yaml", quennet::testing::console_logging_yaml);
  // Every connection to this port is refused. With one retry attempt and a 10 ms base delay,
  // startup gives up on the backend quickly and falls back to the snapshot.
  const quennet::testing::RefusingLoopbackPort backend;
  // Port 0 for HTTP lets the system pick a free port, which wait_for_http_port learns later. The
  // snapshot directory is the one the writer above used.
  quennet::testing::EdgeProcess edge(
      QUENNET_BINARY, home,
      {"EDGE_BACKEND_GRPC=http://127.0.0.1:" + std::to_string(backend.port()),
       "EDGE_HTTP_ADDR=127.0.0.1:0", std::string("EDGE_CLIENT_ID=") + edge_client,
       std::string("EDGE_CLIENT_SECRET=") + edge_secret, "EDGE_NODE_ID=restart-node",
       "EDGE_SNAPSHOT__DIR=" + directory_.string(), "EDGE_RETRY__BASE_DELAY_MS=10", "EDGE_RETRY__MAX_ATTEMPTS=1"});
  // The expected text ends at "generated " because the timestamp that follows changes from run to
  // run. The path is the file derived from the edge client's id.
  ASSERT_TRUE(
      edge.wait_for_output("INFO quennet - Loaded 1 feature(s) and 1 credential(s) of team 'team-a' from "
                           "local snapshot " +
                           path_of(edge_client).string() + ", generated "))
      << edge.output();
  const auto http_port = edge.wait_for_http_port();
  ASSERT_TRUE(http_port) << edge.output();

  const std::string body = R"({"context":{"targetingKey":"user-1"}})";
  // The bearer token is the SDK client id and secret joined by a dot, matching the credential
  // cached before the write.
  const std::string request =
      "POST /ofrep/v1/evaluate/flags/checkout HTTP/1.1\r\nHost: edge\r\n"
      "Authorization: Bearer " +
      std::string(sdk_client) + "." + sdk_secret +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  // The listener is bound and listening once its port is logged.
  const std::string answer = exchange(*http_port, request);
  // rfind with position 0 only checks whether the answer starts with the status line.
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer << "\n" << edge.output();
  EXPECT_NE(answer.find("\"value\":\"blue\""), std::string::npos) << answer;
  // Header names are case-insensitive, so the whole answer is lowercased before the header is
  // looked up. The expected header value "local" is already lowercase.
  std::string lower = answer;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(lower.find("kestrune-config-source: local\r\n"), std::string::npos) << answer;
}

}  // namespace
}  // namespace quennet::snapshot_file
