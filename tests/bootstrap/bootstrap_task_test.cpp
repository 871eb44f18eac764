// The bootstrap task against files and local servers: what an applied snapshot leaves, the retry
// schedule on a manual time source, its ends, and the race with the update stream.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bootstrap/bootstrap_task.hpp"
#include "bootstrap_test_support.hpp"
#include "captured_log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "snapshot_file/local_restore.hpp"
#include "snapshot_file/snapshot_codec.hpp"
#include "state/client_cache.hpp"
#include "test_http_server.hpp"

namespace quennet::bootstrap {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Log = handlers::testing::CapturedLog;

const TestCertificates& certificates() {
  static const TestCertificates made = make_test_certificates();
  return made;
}

std::size_t count_containing(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

bool eventually_within(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool eventually(const std::function<bool()>& condition) { return eventually_within(20s, condition); }

class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quennet-bootstrap-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // A task that failed to end is stopped with the runtime rather than waited for.
    if (task_thread_.joinable() && !eventually_within(2s, [&] { return finished_.load(); })) runtime_.stop();
    if (task_thread_.joinable()) task_thread_.join();
    fs::remove_all(dir_);
  }

  void build(config::EdgeConfig config = bootstrap_test_config()) {
    config_ = std::move(config);
    state_ = bootstrap_test_state(config_, time_, runtime_.blocking_executor());
    ASSERT_TRUE(state_);
  }

  std::string write_file(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  config::SnapshotConfig snapshot(std::string source) const {
    config::SnapshotConfig snapshot = config_.snapshot;
    snapshot.bootstrap = std::move(source);
    snapshot.startup_wait_secs = 7;
    return snapshot;
  }

  BootstrapOptions options() const {
    BootstrapOptions options;
    options.time = time_;
    options.fetch.ca_pem = certificates().ca_pem;
    return options;
  }

  BootstrapOutcome load(const std::string& source) {
    BootstrapOutcome outcome{};
    runtime_.run([&]() -> boost::asio::awaitable<int> {
      outcome = co_await load_bootstrap_snapshot(state_, snapshot(source), keys_.trusted, options());
      co_return 0;
    });
    return outcome;
  }

  // Starts the task on the runtime; `finished_` turns true when it ends.
  void start_task(const std::string& source) {
    task_thread_ = std::thread([this, source] {
      try {
        runtime_.run([&]() -> boost::asio::awaitable<int> {
          co_await run_bootstrap_task(state_, snapshot(source), keys_.trusted, options());
          finished_ = true;
          co_return 0;
        });
      } catch (const std::exception&) {
        // Stopped by TearDown.
      }
    });
  }

  std::shared_ptr<runtime::ManualTimeSource> time_ =
      std::make_shared<runtime::ManualTimeSource>(runtime::SteadyTime(1h), test_epoch);
  // One worker: the manual time source cancels a sleeper's timer through its executor, and on a
  // second worker that cancel could run before the sleeper's wait has begun and be lost.
  runtime::MainRuntime runtime_{1, 2};
  TestKeys keys_;
  config::EdgeConfig config_;
  std::shared_ptr<state::AppState> state_;
  fs::path dir_;
  std::thread task_thread_;
  std::atomic<bool> finished_{false};
};

TEST_F(BootstrapTest, AppliesTheTeamsFeaturesAndClientsFromAFile) {
  build();
  // A key of the team that the document no longer lists goes; a key of another team stays.
  state_->stores.feature_cache->cache_feature(
      std::make_shared<corvel::FeatureFull>(feature("id-old", "old", "team-a")));
  state_->stores.feature_cache->cache_feature(
      std::make_shared<corvel::FeatureFull>(feature("id-x", "other", "team-x")));
  const corvel::EdgeSnapshot document = team_a_document(test_epoch);
  const std::string path = write_file("snap.bin", signed_file(document, keys_.first));
  Log log("quennet::bootstrap");

  ASSERT_EQ(load(path), BootstrapOutcome::Applied);

  EXPECT_TRUE(state_->stores.feature_cache->get_cached_feature("flag-one", "team-a"));
  EXPECT_TRUE(state_->stores.feature_cache->get_cached_feature("flag-two", "team-a"));
  EXPECT_FALSE(state_->stores.feature_cache->get_entry("foreign"));
  EXPECT_FALSE(state_->stores.feature_cache->get_entry("old"));
  EXPECT_TRUE(state_->stores.feature_cache->get_entry("other"));
  EXPECT_EQ(state_->stores.team_binding->read(), std::make_pair(std::optional<std::string>("team-a"), true));
  EXPECT_EQ(state_->signals.loaded_snapshot_generated_ms.load(), document.generated_at_unix_ms);
  EXPECT_EQ(state_->signals.last_server_time_ms.load(), document.generated_at_unix_ms);
  EXPECT_EQ(state_->signals.status->effective_config_source(), state::ConfigSource::bootstrap);
  EXPECT_EQ(state_->signals.status->config_age(), std::chrono::nanoseconds(1min));
  // The flag that was stored disabled made earlier sticky assignments stale; so did the removal.
  EXPECT_EQ(state_->stores.assignment_queue->queue_generations.current("id-2"), 1u);
  EXPECT_EQ(state_->stores.assignment_queue->queue_generations.current("id-old"), 1u);
  EXPECT_EQ(state_->stores.assignment_queue->queue_generations.current("id-1"), 0u);
  EXPECT_EQ(state_->stores.assignment_cache->assignment_generations.current("id-1"), 1u);
  // The edge's own client can be answered without the backend.
  EXPECT_TRUE(state_->stores.client_cache->cache_get_client(
      state::credential_cache_key(edge_client_id, edge_client_secret), edge_client_id, edge_client_secret));

  const auto lines = log.lines();
  EXPECT_EQ(
      count_containing(lines, "warning|Bootstrap snapshot " + path + ": skipping feature 'foreign' of another team"),
      1u);
  EXPECT_EQ(count_containing(lines, "info|Serving 2 feature(s) of team 'team-a' from bootstrap snapshot " + path +
                                        ", generated 60s ago"),
            1u);

  // The same file again is not newer.
  ASSERT_EQ(load(path), BootstrapOutcome::Rejected);
  EXPECT_EQ(count_containing(log.lines(),
                             "info|Ignoring bootstrap snapshot " + path + ": not newer than the loaded snapshot"),
            1u);
}

TEST_F(BootstrapTest, StoresWhatItAppliedAsTheLocalSnapshot) {
  config::EdgeConfig config = bootstrap_test_config();
  config.snapshot.dir = (dir_ / "local").string();
  build(config);
  corvel::EdgeSnapshot document = team_a_document(test_epoch);
  document.clients.push_back(exported("web-client", "team-a", crypto::sha256_hex("web-secret")));
  document.clients.push_back(exported("foreign-client", "team-b", crypto::sha256_hex("foreign-secret")));
  ASSERT_EQ(load(write_file("snap.bin", signed_file(document, keys_.first))), BootstrapOutcome::Applied);

  std::ifstream file(*state_->stores.snapshot_path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto envelope = snapshot_file::decode_signed_edge_snapshot(bytes);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->alg, "hmac-sha256");
  auto local = snapshot_file::decode_edge_snapshot(envelope->payload);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->source, "bootstrap");
  EXPECT_EQ(local->team_id, "team-a");
  EXPECT_EQ(local->generated_at_unix_ms, document.generated_at_unix_ms);
  ASSERT_EQ(local->features.size(), 2u);
  // The restored clients of the team, by hash.
  std::vector<std::string> hashes;
  for (const auto& client : local->clients) hashes.push_back(client.api_key_hash);
  std::vector<std::string> expected = {crypto::sha256_hex(edge_client_secret), crypto::sha256_hex("web-secret")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(hashes, expected);

  // The next start serves the same from the local copy, still as a bootstrap configuration.
  auto restarted = bootstrap_test_state(config_, time_, runtime_.blocking_executor());
  bool restored = false;
  runtime_.run([&]() -> boost::asio::awaitable<int> {
    restored = co_await snapshot_file::restore_local_snapshot(restarted, config_.snapshot.dir, 10'000);
    co_return 0;
  });
  ASSERT_TRUE(restored);
  EXPECT_EQ(restarted->signals.status->effective_config_source(), state::ConfigSource::bootstrap);
  EXPECT_TRUE(restarted->stores.feature_cache->get_cached_feature("flag-one", "team-a"));
}

TEST_F(BootstrapTest, AFailedLocalCopyLeavesTheAppliedState) {
  config::EdgeConfig config = bootstrap_test_config();
  write_file("not-a-directory", "x");
  config.snapshot.dir = (dir_ / "not-a-directory").string();
  build(config);
  Log log("quennet::bootstrap");
  ASSERT_EQ(load(write_file("snap.bin", signed_file(team_a_document(test_epoch), keys_.first))),
            BootstrapOutcome::Applied);
  EXPECT_EQ(count_containing(log.lines(), "warning|Could not write bootstrap snapshot as local snapshot " +
                                              state_->stores.snapshot_path->string() + ": "),
            1u);
  EXPECT_TRUE(state_->stores.feature_cache->get_cached_feature("flag-one", "team-a"));
  EXPECT_EQ(state_->signals.status->effective_config_source(), state::ConfigSource::bootstrap);
}

TEST_F(BootstrapTest, PublishesWhatItAppliedToRelayChildren) {
  config::EdgeConfig config = bootstrap_test_config();
  config.relay.enabled = true;
  build(config);
  state_->stores.feature_cache->cache_feature(
      std::make_shared<corvel::FeatureFull>(feature("id-old", "old", "team-a")));
  auto receiver = state_->backend.relay->updates.subscribe();
  const corvel::EdgeSnapshot document = team_a_document(test_epoch);
  ASSERT_EQ(load(write_file("snap.bin", signed_file(document, keys_.first))), BootstrapOutcome::Applied);

  std::vector<std::pair<std::int32_t, std::string>> published;
  while (auto received = receiver.try_receive()) {
    ASSERT_TRUE(received->update);
    EXPECT_EQ(received->update->server_time_unix_ms, document.generated_at_unix_ms);
    EXPECT_FALSE(received->update->message_id.empty());
    EXPECT_EQ(received->update->feature.has_value(), received->update->action == 0);
    published.emplace_back(received->update->action, received->update->feature_key);
  }
  const std::vector<std::pair<std::int32_t, std::string>> expected = {{0, "flag-one"}, {0, "flag-two"}, {1, "old"}};
  EXPECT_EQ(published, expected);
}

TEST_F(BootstrapTest, RefusalsChangeNothing) {
  build();
  const std::string path = write_file("snap.bin", signed_file(team_a_document(test_epoch), keys_.untrusted));
  Log log("quennet::bootstrap");
  ASSERT_EQ(load(path), BootstrapOutcome::Rejected);
  EXPECT_EQ(
      count_containing(log.lines(), "error|Ignoring bootstrap snapshot " + path + ": signed with an untrusted key"),
      1u);
  EXPECT_FALSE(state_->stores.feature_cache->get_entry("flag-one"));
  EXPECT_FALSE(state_->stores.team_binding->team());
  EXPECT_FALSE(state_->signals.status->has_loaded_config());

  // Another team bound by the time the file is applied.
  state::check_reported_team(*state_->stores.team_binding, "team-b", true);
  const std::string other = write_file("other.bin", signed_file(team_a_document(test_epoch), keys_.first));
  ASSERT_EQ(load(other), BootstrapOutcome::Rejected);
  EXPECT_EQ(count_containing(log.lines(), "error|Ignoring bootstrap snapshot " + other + ": belongs to another team"),
            1u);
}

TEST_F(BootstrapTest, LoadsOverHttpsWithATestAuthorityAndOverLoopbackHttp) {
  build();
  TestHttpServer tls(&certificates());
  TestHttpServer plain;
  corvel::EdgeSnapshot first = team_a_document(test_epoch);
  tls.route(
      "/snap.bin",
      TestResponse{200, "OK", {{"Content-Type", "application/octet-stream"}}, signed_file(first, keys_.first), 0, {}});
  corvel::EdgeSnapshot second = team_a_document(test_epoch + 1s);
  plain.route("/snap.bin", TestResponse{200, "OK", {}, signed_file(second, keys_.second), 0, {}});
  plain.route("/page", TestResponse{200, "OK", {{"Content-Type", "text/html; charset=utf-8"}}, "<html>", 0, {}});
  Log log("quennet::bootstrap");

  const std::string tls_url = "https://reader:secret@127.0.0.1:" + std::to_string(tls.port()) + "/snap.bin?token=t";
  ASSERT_EQ(load(tls_url), BootstrapOutcome::Applied);
  const std::string shown = tls.url("/snap.bin");
  EXPECT_EQ(count_containing(log.lines(), "from bootstrap snapshot " + shown + ", generated 60s ago"), 1u);

  ASSERT_EQ(load(plain.url("/snap.bin")), BootstrapOutcome::Applied);
  EXPECT_EQ(state_->signals.loaded_snapshot_generated_ms.load(), second.generated_at_unix_ms);

  ASSERT_EQ(load(plain.url("/page")), BootstrapOutcome::ReadFailed);
  ASSERT_EQ(load("http://127.0.0.1:" + std::to_string(plain.port()) + "/missing"), BootstrapOutcome::ReadFailed);
  const auto lines = log.lines();
  EXPECT_EQ(count_containing(lines, "error|Could not read bootstrap snapshot " + plain.url("/page") +
                                        ": the server returned text/html, not a snapshot"),
            1u);
  EXPECT_EQ(count_containing(
                lines, "error|Could not read bootstrap snapshot " + plain.url("/missing") + ": HTTP 404 Not Found"),
            1u);
  for (const std::string& line : lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(BootstrapTest, NeverAppliesOnceTheStreamHasDeliveredOrWhileItIsOpen) {
  build();
  const std::string path = write_file("snap.bin", signed_file(team_a_document(test_epoch), keys_.first));
  state_->signals.stream_connected = true;
  EXPECT_EQ(load(path), BootstrapOutcome::Deferred);
  state_->signals.team_switch->stream_snapshot_done = true;
  EXPECT_EQ(load(path), BootstrapOutcome::StreamDelivered);
  EXPECT_FALSE(state_->stores.feature_cache->get_entry("flag-one"));
}

// Stopping the task while it reads is no failed read: nothing is logged, and the read that goes on
// unobserved owns what it uses.
TEST_F(BootstrapTest, AStopDuringTheDownloadLogsNothing) {
  build();
  TestHttpServer server;
  std::promise<void> release;
  server.route(
      "/snap.bin",
      TestResponse{
          200, "OK", {}, signed_file(team_a_document(test_epoch), keys_.first), 0, release.get_future().share()});
  Log log("quennet::bootstrap");
  runtime::AbortHandle task = runtime::spawn_abortable(
      runtime_.executor(), run_bootstrap_task(state_, snapshot(server.url("/snap.bin")), keys_.trusted, options()),
      "bootstrap");
  ASSERT_TRUE(time_->wait_for_sleepers(1, 20s));
  time_->advance(7s);
  ASSERT_TRUE(server.wait_for_requests(1, 20s));
  task.abort();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  release.set_value();
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  EXPECT_FALSE(state_->signals.status->has_loaded_config());
}

TEST_F(BootstrapTest, TheStreamWinsARaceWithTheDownload) {
  build();
  TestHttpServer server;
  std::promise<void> release;
  server.route(
      "/snap.bin",
      TestResponse{
          200, "OK", {}, signed_file(team_a_document(test_epoch), keys_.first), 0, release.get_future().share()});
  Log log("quennet::bootstrap");
  start_task(server.url("/snap.bin"));
  ASSERT_TRUE(time_->wait_for_sleepers(1, 20s));
  time_->advance(7s);
  ASSERT_TRUE(server.wait_for_requests(1, 20s));
  // The stream completes its snapshot while the file is on its way.
  state_->signals.team_switch->stream_snapshot_done = true;
  release.set_value();
  ASSERT_TRUE(eventually([&] { return finished_.load(); }));
  const auto lines = log.lines();
  EXPECT_EQ(count_containing(lines, "info|Bootstrap snapshot " + server.url("/snap.bin") +
                                        " not applied: the stream delivered a snapshot"),
            1u);
  EXPECT_EQ(count_containing(lines, "info|Bootstrap snapshot not needed: the stream delivered a snapshot"), 1u);
  EXPECT_FALSE(state_->stores.feature_cache->get_entry("flag-one"));
  EXPECT_FALSE(state_->signals.status->has_loaded_config());
}

// Advances to just before the next attempt, checks that nothing happened, then to the attempt.
void step_to_next_attempt(runtime::ManualTimeSource& time, std::chrono::seconds delay, const Log& log,
                          std::size_t attempts_before) {
  time.advance(delay - 1ms);
  EXPECT_EQ(time.sleeper_count(), 1u) << "woke before " << delay.count() << " s";
  EXPECT_EQ(count_containing(log.lines(), "Could not read bootstrap snapshot"), attempts_before);
  time.advance(1ms);
  EXPECT_TRUE(
      eventually([&] { return count_containing(log.lines(), "Could not read bootstrap snapshot") > attempts_before; }));
}

TEST_F(BootstrapTest, RetriesOnScheduleWhileNothingIsServed) {
  build();
  Log log("quennet::bootstrap");
  const std::string missing = (dir_ / "missing.bin").string();
  start_task(missing);
  ASSERT_TRUE(time_->wait_for_sleepers(1, 20s));
  step_to_next_attempt(*time_, 7s, log, 0);
  std::size_t attempts = 1;
  for (std::chrono::seconds delay : {5s, 10s, 20s, 40s, 60s, 60s, 60s}) {
    ASSERT_TRUE(time_->wait_for_sleepers(1, 20s));
    step_to_next_attempt(*time_, delay, log, attempts);
    ++attempts;
  }
  EXPECT_EQ(count_containing(log.lines(),
                             "error|Could not read bootstrap snapshot " + missing + ": No such file or directory"),
            attempts);
  EXPECT_FALSE(finished_.load());
  // Once a snapshot arrives the task ends.
  write_file("missing.bin", signed_file(team_a_document(test_epoch), keys_.first));
  ASSERT_TRUE(time_->wait_for_sleepers(1, 20s));
  time_->advance(60s);
  ASSERT_TRUE(eventually([&] { return finished_.load(); }));
  EXPECT_TRUE(state_->stores.feature_cache->get_entry("flag-one"));
}

TEST_F(BootstrapTest, EndsAfterTheThirdReadFailureWhileServing) {
  build();
  state_->signals.status->set_snapshot_loaded(state::ConfigSource::local, test_epoch - 1h);
  Log log("quennet::bootstrap");
  start_task((dir_ / "missing.bin").string());
  ASSERT_TRUE(time_->wait_for_sleepers(1, 20s));
  step_to_next_attempt(*time_, 7s, log, 0);
  ASSERT_TRUE(time_->wait_for_sleepers(1, 20s));
  step_to_next_attempt(*time_, 5s, log, 1);
  ASSERT_TRUE(time_->wait_for_sleepers(1, 20s));
  step_to_next_attempt(*time_, 10s, log, 2);
  ASSERT_TRUE(eventually([&] { return finished_.load(); }));
  EXPECT_EQ(count_containing(log.lines(), "Could not read bootstrap snapshot"), 3u);
}

TEST_F(BootstrapTest, EndsOnARefusalWhileServingAndRetriesOneOtherwise) {
  build();
  const std::string path = write_file("snap.bin", "not a snapshot");
  Log log("quennet::bootstrap");
  start_task(path);
  ASSERT_TRUE(time_->wait_for_sleepers(1, 20s));
  time_->advance(7s);
  ASSERT_TRUE(eventually([&] { return count_containing(log.lines(), "not a valid snapshot file") == 1; }));
  // Nothing served: the refusal is retried.
  ASSERT_TRUE(time_->wait_for_sleepers(1, 20s));
  EXPECT_FALSE(finished_.load());
  state_->signals.status->set_snapshot_loaded(state::ConfigSource::local, test_epoch - 1h);
  time_->advance(5s);
  ASSERT_TRUE(eventually([&] { return finished_.load(); }));
  EXPECT_EQ(count_containing(log.lines(), "error|Ignoring bootstrap snapshot " + path + ": not a valid snapshot file"),
            2u);
}

TEST_F(BootstrapTest, ABlankSourceStartsNothing) {
  build();
  Log log("quennet::bootstrap");
  start_task("   ");
  ASSERT_TRUE(eventually([&] { return finished_.load(); }));
  EXPECT_EQ(time_->sleeper_count(), 0u);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace quennet::bootstrap
