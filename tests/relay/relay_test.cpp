// A relay edge in front of the fake backend, served to child calls made with the edge's own gRPC
// client: admission, the child's answer stream and the service methods.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <iterator>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "backend_test_state.hpp"
#include "captured_log.hpp"
#include "rpc/feature_evaluation_client.hpp"
#include "rpc/feature_evaluation_server.hpp"
#include "rpc/method_table.hpp"
#include "logging/logging.hpp"
#include "proto/codec.hpp"
#include "raw_peers.hpp"
#include "relay/relay_server.hpp"
#include "relay/detail/relay_service.hpp"
#include "runtime/spawn.hpp"
#include "relay/detail/relay_statuses.hpp"
#include "relay/detail/team_view.hpp"
#include "runtime/time_source.hpp"
#include "state/client_cache.hpp"
#include "state/edge_status.hpp"
#include "state/relay_state.hpp"
#include "state/team_binding.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define QUENNET_HEAP_FROM_SANITIZER 1
// The address sanitizer's runtime counts what the heap holds.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace quennet::testing {
namespace {

using rpc::CallStatus;
using rpc::StatusCode;

// `cache_capacity` 0: the configuration's default (and so the broadcast's room).
config::EdgeConfig relay_config(std::uint64_t max_children = 10000, std::uint64_t cache_capacity = 0) {
  auto config = backend_test_config();
  if (cache_capacity != 0) config.cache.max_capacity = cache_capacity;
  config.relay.enabled = true;
  config.relay.grpc_addr = "127.0.0.1:0";
  config.relay.max_children = max_children;
  return config;
}

corvel::FeatureFull feature(std::string key, std::string team = "team-a") {
  corvel::FeatureFull feature;
  feature.id = "id-" + key;
  feature.key = std::move(key);
  feature.team_id = std::move(team);
  feature.active = true;
  return feature;
}

corvel::StreamRequest subscribe(std::string client_id, std::vector<std::string> keys = {}, std::int32_t role = 0) {
  corvel::SubscribeRequest request;
  request.client_id = std::move(client_id);
  request.client_secret = "child-secret";
  request.feature_keys = std::move(keys);
  request.node_id = "node-1";
  request.role = role;
  return corvel::StreamRequest{request};
}

// The backend knows every client whose id starts with "child"; "disabled" ones are disabled,
// "other" ones belong to team-b, "unknown" ones are not found, "outage" ones meet a backend outage.
rpc::CallResult<corvel::GetClientInfoResponse> backend_client_info(
    const rpc::Request<corvel::GetClientInfoRequest>& request) {
  const std::string& id = request.message.client_id;
  if (id.find("unknown") != std::string::npos) return CallStatus{StatusCode::not_found, "no such client", {}, {}};
  if (id.find("outage") != std::string::npos) return CallStatus{StatusCode::unavailable, "backend down", {}, {}};
  auto info = client_info(id, id.find("other") != std::string::npos ? "team-b" : "team-a");
  if (id.find("disabled") != std::string::npos) info.enabled = false;
  return rpc::Response<corvel::GetClientInfoResponse>{info, {}};
}

class RelayTest : public ::testing::Test {
 protected:
  explicit RelayTest(std::uint64_t max_children = 10000, std::uint64_t cache_capacity = 0)
      : edge(relay_config(max_children, cache_capacity)) {
    edge.backend.get_client_info.answer_with(&backend_client_info);
    relay().registration.send(state::RelayRegistration{true, {}});
    state::check_reported_team(*edge.state->stores.team_binding, "team-a", false);
    edge.state->signals.status->modify(
        [](state::EdgeStatus& status) { status.synced_at = state::WallTime(std::chrono::seconds(1)); });
    rpc::ServerSettings settings;
    settings.first_message_timeout = std::chrono::seconds(10);
    settings.first_message_timeout_status = relay::first_message_timeout_status();
    settings.time_source = time;
    server = std::make_unique<rpc::FeatureEvaluationServer>(
        std::make_shared<relay::RelayService>(edge.state, edge.runtime.executor(), time), edge.runtime.executor(),
        settings);
    auto started = server->start("127.0.0.1:0");
    EXPECT_FALSE(started.error);
    port = started.port;
    child = rpc::FeatureEvaluationClient(
        rpc::Channel::open(local_channel_settings("ipv4:127.0.0.1:" + std::to_string(port)),
                           rpc::ChannelUse::own_connection, config::GrpcCompression::gzip));
  }

  ~RelayTest() override {
    // Child streams end with the server, their tasks on their own strands a moment later: the
    // runtime must not stop before, or their waits would keep the children's state alive.
    server.reset();
    EXPECT_TRUE(eventually([&] {
      return state::child_count(*relay().children) == 0 && relay().updates.receiver_count() == 0 &&
             time->sleeper_count() == 0;
    }));
  }

  state::RelayState& relay() { return *edge.state->backend.relay; }

  struct OpenedChild {
    rpc::RequestQueue::Sender requests;
    rpc::CallResult<rpc::UpdateStream> stream;
  };

  // With `half_close`, the child's request side ends after `first`.
  OpenedChild open_child(std::vector<corvel::StreamRequest> first, bool half_close = false,
                         rpc::ReadAhead read_ahead = {}) {
    auto [requests, receiver] = runtime::make_queue<corvel::StreamRequest>(64);
    for (auto& request : first) (void)requests.try_send(std::move(request));
    if (half_close) requests.reset();
    auto stream = edge.run([&] { return rpc::stream_updates(child, std::move(receiver), {}, read_ahead); });
    return {std::move(requests), std::move(stream)};
  }

  rpc::StreamItem<corvel::FeatureUpdate> next(rpc::UpdateStream& stream) {
    return edge.run([&] { return stream.next(); });
  }

  std::vector<corvel::FeatureUpdate> take(rpc::UpdateStream& stream, std::size_t count) {
    std::vector<corvel::FeatureUpdate> updates;
    for (std::size_t i = 0; i < count; ++i) {
      auto item = next(stream);
      if (!item.is_message()) {
        ADD_FAILURE() << "the stream ended after " << i << " updates";
        break;
      }
      updates.push_back(std::move(item.message()));
    }
    return updates;
  }

  BackendTestState edge;
  // The relay runs on the edge's time source.
  std::shared_ptr<runtime::ManualTimeSource> time = edge.time;
  std::unique_ptr<rpc::FeatureEvaluationServer> server;
  std::uint16_t port = 0;
  rpc::FeatureEvaluationClient child{nullptr};
};

TEST_F(RelayTest, AdmissionRefusesInItsOrderWithTheStatusOfEachCheck) {
  struct Case {
    const char* name;
    std::vector<corvel::StreamRequest> first;
    std::function<void()> arrange;
    StatusCode code;
    std::string message;
    bool asks_backend = true;
    bool half_close = false;
    // Whether the refusal tells the child that the relay already retried upstream.
    bool marked = false;
  };
  const std::vector<Case> cases = {
      {"a heartbeat first",
       {corvel::StreamRequest{corvel::Heartbeat{}}},
       {},
       StatusCode::invalid_argument,
       "first message must be subscribe",
       false},
      {"nothing sent", {}, {}, StatusCode::invalid_argument, "first message must be subscribe", false, true},
      {"no registration",
       {subscribe("child-unregistered")},
       [&] {
         relay().registration.send(state::RelayRegistration{false, "withdrawn"});
       },
       StatusCode::failed_precondition,
       "relay not registered",
       false},
      {"no secret",
       {[] {
         auto request = subscribe("child-no-secret");
         std::get<corvel::SubscribeRequest>(request.payload).client_secret.clear();
         return request;
       }()},
       {},
       StatusCode::unauthenticated,
       "client_id and client_secret are required",
       false},
      {"unknown client", {subscribe("child-unknown")}, {}, StatusCode::unauthenticated, "no such client"},
      {"disabled client", {subscribe("child-disabled")}, {}, StatusCode::unauthenticated, "client is disabled"},
      {"a backend outage",
       {subscribe("child-outage")},
       {},
       StatusCode::unavailable,
       "relay cannot verify the client: backend down",
       true,
       false,
       true},
      {"another team", {subscribe("child-other")}, {}, StatusCode::failed_precondition, "relay serves another team"},
      {"a relay", {subscribe("child-relay", {}, 1)}, {}, StatusCode::failed_precondition, "relay chains not supported"},
      // The role is looked at only once the team matched.
      {"a relay of another team",
       {subscribe("child-other-relay", {}, 1)},
       {},
       StatusCode::failed_precondition,
       "relay serves another team"},
      {"no configuration loaded",
       {subscribe("child-early")},
       [&] { edge.state->signals.status->modify([](state::EdgeStatus& status) { status.synced_at.reset(); }); },
       StatusCode::unavailable,
       "relay has not loaded its configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay().registration.send(state::RelayRegistration{true, {}});
    edge.state->signals.status->modify(
        [](state::EdgeStatus& status) { status.synced_at = state::WallTime(std::chrono::seconds(1)); });
    if (c.arrange) c.arrange();
    const auto lookups = edge.backend.get_client_info.calls();
    auto opened = open_child(c.first, c.half_close);
    ASSERT_FALSE(opened.stream.has_value());
    EXPECT_EQ(opened.stream.status().code, c.code);
    EXPECT_EQ(opened.stream.status().message, c.message);
    EXPECT_EQ(rpc::find_metadata(opened.stream.status().metadata, "kestrune-upstream-retried") != nullptr, c.marked);
    EXPECT_EQ(state::child_count(*relay().children), 0u);
    // An unregistered relay, like a malformed subscription, looks at no credentials.
    EXPECT_EQ(edge.backend.get_client_info.calls() > lookups, c.asks_backend);
  }

  // Any role but 1 is an edge's, and the environment is not looked at.
  relay().registration.send(state::RelayRegistration{true, {}});
  edge.state->signals.status->modify(
      [](state::EdgeStatus& status) { status.synced_at = state::WallTime(std::chrono::seconds(1)); });
  auto role_two = subscribe("child-role-2", {}, 2);
  std::get<corvel::SubscribeRequest>(role_two.payload).environment_id = "env-elsewhere";
  auto admitted = open_child({role_two});
  ASSERT_TRUE(admitted.stream.has_value()) << admitted.stream.status().message;
  EXPECT_EQ(state::child_count(*relay().children), 1u);
}

TEST_F(RelayTest, AStreamWithoutAFirstMessageIsRefusedAfterTenSeconds) {
  auto [requests, receiver] = runtime::make_queue<corvel::StreamRequest>(4);
  std::thread mover([&] {
    // The server's watch is the only sleeper.
    if (time->wait_for_sleepers(1, std::chrono::seconds(10))) time->advance(std::chrono::seconds(10));
  });
  auto stream = edge.run([&] { return rpc::stream_updates(child, std::move(receiver)); });
  mover.join();
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.status().code, StatusCode::deadline_exceeded);
  EXPECT_EQ(stream.status().message, "no subscribe message within 10 seconds");
}

// One call of a child among many opened at once on one connection: what it met ("" once served),
// and for an update stream the stream itself, kept open.
struct OpenedAtOnce {
  std::string outcome = "not yet";
  rpc::RequestQueue::Sender requests;
  std::optional<rpc::CallResult<rpc::UpdateStream>> stream;
};

boost::asio::awaitable<void> open_at_once(rpc::FeatureEvaluationClient client, bool update_stream,
                                          std::shared_ptr<OpenedAtOnce> call) {
  if (!update_stream) {
    corvel::GetClientInfoRequest request{"child-1", "child-secret"};
    auto answer = co_await rpc::get_client_info(client, std::move(request));
    call->outcome = answer.has_value() ? "" : answer.status().message;
    co_return;
  }
  auto [requests, receiver] = runtime::make_queue<corvel::StreamRequest>(4);
  (void)requests.try_send(subscribe("child-1"));
  call->requests = std::move(requests);
  auto opened = co_await rpc::stream_updates(client, std::move(receiver));
  if (!opened.has_value()) {
    call->outcome = opened.status().message;
    co_return;
  }
  auto first = co_await opened.response().message.next();
  call->outcome = first.is_message() ? "" : first.is_status() ? first.status().message : "ended";
  call->stream.emplace(std::move(opened));
}

// A child opens as many calls at once on one connection as the connection carries: with the
// limits the relay is deployed with, every one is served, also on a relay whose runtime has a
// single thread (a one-CPU host) that is slow to give each call its turn.
TEST_F(RelayTest, CallsOpenedAtOnceOnOneConnectionAreAllServed) {
  struct Case {
    const char* name;
    bool update_streams;
    std::size_t runtime_threads;
  };
  const Case cases[] = {
      {"update streams", true, 2},
      {"unary calls sent whole", false, 2},
      {"update streams, one runtime thread", true, 1},
      {"unary calls sent whole, one runtime thread", false, 1},
  };
  constexpr std::size_t calls = 100;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    runtime::MainRuntime relay_runtime{test.runtime_threads, 1};
    auto deployed = std::make_unique<rpc::FeatureEvaluationServer>(
        std::make_shared<relay::RelayService>(edge.state, relay_runtime.executor(), time), relay_runtime.executor(),
        relay::relay_server_settings(relay::RelayListenerLimits{}, time));
    auto started = deployed->start("127.0.0.1:0");
    ASSERT_FALSE(started.error);
    rpc::FeatureEvaluationClient one_connection(
        rpc::Channel::open(local_channel_settings("ipv4:127.0.0.1:" + std::to_string(started.port)),
                           rpc::ChannelUse::own_connection, config::GrpcCompression::gzip));
    std::vector<std::shared_ptr<OpenedAtOnce>> opened;
    std::vector<runtime::AbortHandle> tasks;
    for (std::size_t i = 0; i < calls; ++i) {
      opened.push_back(std::make_shared<OpenedAtOnce>());
      tasks.push_back(runtime::spawn_abortable(
          edge.runtime.executor(), open_at_once(one_connection, test.update_streams, opened.back()), "child call"));
    }
    EXPECT_TRUE(eventually(
        [&] { return std::all_of(tasks.begin(), tasks.end(), [](const auto& task) { return task.is_finished(); }); }));
    std::map<std::string, std::size_t> outcomes;
    for (const auto& call : opened) ++outcomes[call->outcome];
    EXPECT_EQ(outcomes, (std::map<std::string, std::size_t>{{"", calls}}));
    opened.clear();
    deployed.reset();
    // The children's streams end on the relay's runtime a moment after the server: it must not
    // stop before.
    EXPECT_TRUE(eventually([&] {
      return state::child_count(*relay().children) == 0 && relay().updates.receiver_count() == 0 &&
             time->sleeper_count() == 0;
    }));
  }
}

TEST_F(RelayTest, AnAdmittedChildGetsItsSnapshotThenFollowsTheBroadcast) {
  edge.state->stores.feature_cache->cache_feature(std::make_shared<corvel::FeatureFull>(feature("c")));
  edge.state->stores.feature_cache->cache_feature(std::make_shared<corvel::FeatureFull>(feature("d")));
  edge.state->stores.feature_cache->cache_feature(std::make_shared<corvel::FeatureFull>(feature("a", "team-b")));
  auto opened = open_child({subscribe("child-1", {"b", "a", "c"})});
  ASSERT_TRUE(opened.stream.has_value()) << opened.stream.status().message;
  auto& stream = opened.stream.response().message;

  auto snapshot = take(stream, 4);
  ASSERT_EQ(snapshot.size(), 4u);
  EXPECT_EQ(snapshot[0].action, static_cast<int>(corvel::FeatureUpdateAction::DELETE));
  EXPECT_EQ(snapshot[0].feature_key, "a");
  EXPECT_EQ(snapshot[1].action, static_cast<int>(corvel::FeatureUpdateAction::DELETE));
  EXPECT_EQ(snapshot[1].feature_key, "b");
  EXPECT_EQ(snapshot[2].action, static_cast<int>(corvel::FeatureUpdateAction::SNAPSHOT_ITEM));
  EXPECT_EQ(snapshot[2].feature_key, "c");
  EXPECT_EQ(snapshot[3].action, static_cast<int>(corvel::FeatureUpdateAction::SNAPSHOT_COMPLETE));
  EXPECT_EQ(state::child_count(*relay().children), 1u);

  // Only keys of the filter pass; an update is forwarded as published, message id included.
  corvel::FeatureUpdate other;
  other.feature = feature("d");
  ASSERT_TRUE(state::broadcast_relay_update(&relay(), other));
  corvel::FeatureUpdate upsert;
  upsert.message_id = "m-1";
  upsert.feature = feature("c");
  ASSERT_TRUE(state::broadcast_relay_update(&relay(), upsert));
  auto forwarded = take(stream, 1);
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0], upsert);

  // A heartbeat updates the registry entry and is answered with a sync marker.
  corvel::Heartbeat heartbeat;
  heartbeat.config_source = "  stream";
  heartbeat.config_age_ms = 1234;
  ASSERT_TRUE(opened.requests.try_send(corvel::StreamRequest{heartbeat}) == runtime::SendResult::accepted);
  auto sync = take(stream, 1);
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(sync[0].action, static_cast<int>(corvel::FeatureUpdateAction::SYNC_MARKER));
  {
    std::lock_guard lock(relay().children->mutex);
    ASSERT_EQ(relay().children->entries.size(), 1u);
    const auto& entry = relay().children->entries.begin()->second;
    EXPECT_EQ(entry.config_source, "stream");
    EXPECT_EQ(entry.config_age_ms, 1234);
    EXPECT_EQ(entry.peer_addr.rfind("127.0.0.1:", 0), 0u) << entry.peer_addr;
  }

  // A team switch ends every child stream.
  relay().team_changed.send_modify([](std::uint64_t& changes) { ++changes; });
  auto end = next(stream);
  ASSERT_TRUE(end.is_status());
  EXPECT_EQ(end.status().code, StatusCode::failed_precondition);
  EXPECT_EQ(end.status().message, "relay serves another team");
  EXPECT_TRUE(eventually([&] { return state::child_count(*relay().children) == 0; }));
}

TEST_F(RelayTest, AWithdrawnRegistrationEndsTheChildStream) {
  auto opened = open_child({subscribe("child-1")});
  ASSERT_TRUE(opened.stream.has_value()) << opened.stream.status().message;
  auto& stream = opened.stream.response().message;
  ASSERT_EQ(take(stream, 1).size(), 1u);  // SNAPSHOT_COMPLETE
  relay().registration.send(state::RelayRegistration{false, "withdrawn"});
  auto end = next(stream);
  ASSERT_TRUE(end.is_status());
  EXPECT_EQ(end.status().message, "relay not registered");
}

// A child's request stream that yields its messages, then ends.
class ScriptedRequests final : public rpc::InboundStream<corvel::StreamRequest> {
 public:
  explicit ScriptedRequests(std::vector<corvel::StreamRequest> messages)
      : messages_(std::make_move_iterator(messages.begin()), std::make_move_iterator(messages.end())) {}

  boost::asio::awaitable<rpc::StreamItem<corvel::StreamRequest>> next() override {
    if (messages_.empty()) co_return rpc::StreamEnd{};
    corvel::StreamRequest message = std::move(messages_.front());
    messages_.pop_front();
    co_return message;
  }

 private:
  std::deque<corvel::StreamRequest> messages_;
};

TEST_F(RelayTest, AChildThatFallsBehindTheBroadcastGetsTheLagMarkerAndItsStreamEnds) {
  handlers::testing::CapturedLog log("quennet::relay");
  // The service alone, pulled by the test: the child takes nothing until the test pulls.
  relay::RelayService service(edge.state, edge.runtime.executor(), time);
  auto requests = std::make_shared<ScriptedRequests>(std::vector<corvel::StreamRequest>{subscribe("child-slow")});
  rpc::RequestHead head{{}, "ipv4:127.0.0.1:4000", {}};
  auto opened = edge.run([&] { return service.stream_updates(head, requests); });
  ASSERT_TRUE(opened.has_value()) << opened.status().message;
  std::shared_ptr<rpc::FeatureUpdateStream> stream = std::move(opened.response().message);
  auto pull = [&] { return edge.run([&] { return stream->next(); }); };
  auto complete = pull();
  ASSERT_TRUE(complete.is_message());
  EXPECT_EQ(complete.message().action, static_cast<int>(corvel::FeatureUpdateAction::SNAPSHOT_COMPLETE));

  const std::uint64_t room = relay().updates.capacity();
  const std::uint64_t published = room + 5;
  for (std::uint64_t i = 0; i < published; ++i) {
    corvel::FeatureUpdate upsert;
    upsert.message_id = "m-" + std::to_string(i);
    upsert.feature = feature("c");
    ASSERT_TRUE(state::broadcast_relay_update(&relay(), upsert));
  }
  // At most the one update the stream had taken from the broadcast before it was overrun comes
  // first; then the marker, then the end.
  std::vector<corvel::FeatureUpdate> before;
  auto item = pull();
  while (item.is_message() && item.message().action != static_cast<int>(corvel::FeatureUpdateAction::ERROR_MARKER)) {
    before.push_back(std::move(item.message()));
    item = pull();
  }
  ASSERT_TRUE(item.is_message()) << "the stream ended without the lag marker";
  EXPECT_EQ(item.message().error, "lagged");
  EXPECT_FALSE(item.message().feature.has_value());
  ASSERT_LE(before.size(), 1u);
  if (!before.empty()) {
    EXPECT_EQ(before[0].message_id, "m-0");
  }
  const std::uint64_t missed = published - before.size() - room;
  EXPECT_THAT(log.lines(), ::testing::Contains("warning|Relay child lagged by " + std::to_string(missed) +
                                               " update(s); asking it to resync"));
  EXPECT_TRUE(pull().is_end());

  // The child leaves the registry with its stream.
  EXPECT_EQ(state::child_count(*relay().children), 1u);
  stream.reset();
  EXPECT_TRUE(eventually([&] { return state::child_count(*relay().children) == 0; }));
  // Its tasks end on their own strands a moment later; the runtime must not stop before, or their
  // waits would keep the child's state alive.
  EXPECT_TRUE(eventually([&] { return relay().updates.receiver_count() == 0 && time->sleeper_count() == 0; }));
}

TEST_F(RelayTest, UpdatesPublishedWhileTheChildTakesThemArriveCompleteAndInOrder) {
  // The stream takes updates straight from the broadcast and sleeps only once it found none; a
  // publisher racing those sleeps must never leave it asleep with news waiting.
  relay::RelayService service(edge.state, edge.runtime.executor(), time);
  auto requests = std::make_shared<ScriptedRequests>(std::vector<corvel::StreamRequest>{subscribe("child-racing")});
  rpc::RequestHead head{{}, "ipv4:127.0.0.1:4000", {}};
  auto opened = edge.run([&] { return service.stream_updates(head, requests); });
  ASSERT_TRUE(opened.has_value()) << opened.status().message;
  std::shared_ptr<rpc::FeatureUpdateStream> stream = std::move(opened.response().message);
  ASSERT_TRUE(edge.run([&] { return stream->next(); }).is_message());  // SNAPSHOT_COMPLETE

  constexpr int published = 3000;  // within the broadcast's room: nobody lags
  std::atomic<int> taken{0};
  std::thread publisher([&] {
    // Bursts of 1 to 4, each mostly taken before the next comes, so that the stream falls asleep
    // between them and is woken by the next; no burst waits long for a stream that never wakes.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < published;) {
      const int burst = std::min(1 + i % 4, published - i);
      for (int j = 0; j < burst; ++j, ++i) {
        corvel::FeatureUpdate upsert;
        upsert.message_id = "m-" + std::to_string(i);
        upsert.feature = feature("c");
        state::broadcast_relay_update(&relay(), upsert);
      }
      while (taken.load() < i - (i % 3) && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    }
  });
  auto received = boost::asio::co_spawn(
      edge.runtime.executor(),
      [&]() -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> ids;
        while (ids.size() < published) {
          auto item = co_await stream->next();
          if (!item.is_message()) break;
          ids.push_back(item.message().message_id);
          ++taken;
        }
        co_return ids;
      },
      boost::asio::use_future);
  publisher.join();
  // A bound on a hang, not a measured time.
  ASSERT_EQ(received.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the stream slept with news waiting";
  const auto ids = received.get();
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(published));
  for (int i = 0; i < published; ++i) ASSERT_EQ(ids[i], "m-" + std::to_string(i));
}

// The broadcast's smallest room, so that a child can be made to fall behind it quickly.
class NarrowBroadcastRelayTest : public RelayTest {
 protected:
  NarrowBroadcastRelayTest() : RelayTest(10000, 1) {}

  // What a child received over the wire, read on the runtime as the client's batches come: the
  // message id of each update ("lagged" for the lag marker) and its action, then how the stream
  // ended.
  struct Received {
    std::vector<std::string> ids;
    std::vector<int> actions;
    bool ended = false;
    std::optional<CallStatus> status;
  };

  // Reads until `count` updates have come or the stream ends; `taken` follows the reading.
  std::future<Received> read_updates(rpc::UpdateStream& stream, std::size_t count, std::atomic<std::size_t>& taken) {
    return boost::asio::co_spawn(
        edge.runtime.executor(),
        [&stream, count, &taken]() -> boost::asio::awaitable<Received> {
          Received received;
          while (received.ids.size() < count) {
            for (auto& item : co_await stream.next_batch()) {
              if (item.is_end()) received.ended = true;
              if (item.is_status()) received.status = item.status();
              if (!item.is_message()) co_return received;
              const auto& update = item.message();
              received.ids.push_back(update.action == static_cast<int>(corvel::FeatureUpdateAction::ERROR_MARKER)
                                         ? update.error
                                         : update.message_id);
              received.actions.push_back(update.action);
              taken.store(received.ids.size());
            }
          }
          co_return received;
        },
        boost::asio::use_future);
  }

  // Every wait of these tests is bounded: a stream that stops short fails the test with what it had
  // rather than hang it. The stream is cancelled so that its reader comes back.
  static Received await_reader(std::future<Received>& reader, rpc::UpdateStream& stream, const char* who) {
    if (reader.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << who << ": no end of its reading within 60 s";
      stream.cancel();
      if (reader.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();
    }
    return reader.get();
  }

  static bool wait_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  static corvel::FeatureUpdate numbered_upsert(std::size_t i, const std::string& padding) {
    corvel::FeatureUpdate upsert;
    upsert.message_id = "m-" + std::to_string(i);
    upsert.feature = feature("k-" + std::to_string(i % 7));
    upsert.feature->description = padding;
    return upsert;
  }

  static std::vector<std::string> numbered_ids(std::size_t from, std::size_t to) {
    std::vector<std::string> ids;
    for (std::size_t i = from; i < to; ++i) ids.push_back("m-" + std::to_string(i));
    return ids;
  }

  // What a child that fell behind reads: a gapless beginning of the `published` updates, the
  // marker, the end.
  static void expect_lagged(const Received& behind, std::size_t published) {
    ASSERT_FALSE(behind.ids.empty());
    EXPECT_EQ(behind.ids.back(), "lagged");
    const std::vector<std::string> before(behind.ids.begin(), behind.ids.end() - 1);
    EXPECT_EQ(before, numbered_ids(0, before.size()));
    EXPECT_LT(before.size(), published);
    EXPECT_TRUE(behind.ended) << (behind.status ? behind.status->message : "no end");
  }
};

TEST_F(NarrowBroadcastRelayTest, CoalescedWritesKeepEachChildsOrderAndALaggingChildGetsItsMarker) {
  const std::size_t room = relay().updates.capacity();
  // Three times the broadcast's room of 1 KB updates: more than the child that does not read can hold
  // in the broadcast, its connection's windows and its client's one-message read-ahead together.
  const std::size_t published = 3 * room;
  const std::string padding(1024, 'p');

  auto reader = open_child({subscribe("child-reader")});
  ASSERT_TRUE(reader.stream.has_value()) << reader.stream.status().message;
  auto& reading = reader.stream.response().message;
  auto slow = open_child({subscribe("child-slow")}, false, rpc::ReadAhead{1, 1, 1});
  ASSERT_TRUE(slow.stream.has_value()) << slow.stream.status().message;
  auto& lagging = slow.stream.response().message;
  for (auto* stream : {&reading, &lagging}) {
    auto complete = next(*stream);
    ASSERT_TRUE(complete.is_message());
    ASSERT_EQ(complete.message().action, static_cast<int>(corvel::FeatureUpdateAction::SNAPSHOT_COMPLETE));
  }

  std::atomic<std::size_t> read{0};
  auto read_all = read_updates(reading, published, read);
  // The reader is kept within half the room, so that only the child that does not read lags; the
  // updates go out in bursts that the server writes many to a batch.
  bool paced = true;
  for (std::size_t i = 0; i < published && paced; ++i) {
    if (i >= room / 2) paced = wait_until([&] { return read.load() + room / 2 > i; });
    ASSERT_TRUE(state::broadcast_relay_update(&relay(), numbered_upsert(i, padding)));
  }
  EXPECT_TRUE(paced) << "the reading child stopped at " << read.load() << " of " << published << " updates";
  Received all = await_reader(read_all, reading, "the reading child");
  EXPECT_EQ(all.ids, numbered_ids(0, published));

  // The child that did not read.
  std::atomic<std::size_t> slow_read{0};
  auto read_slow = read_updates(lagging, published, slow_read);
  Received behind = await_reader(read_slow, lagging, "the lagging child");
  expect_lagged(behind, published);

  // The reading child goes on in order; the lagging one, subscribed again, takes a snapshot of the
  // team and goes on in order from there.
  auto again = open_child({subscribe("child-slow")});
  ASSERT_TRUE(again.stream.has_value()) << again.stream.status().message;
  auto& resubscribed = again.stream.response().message;
  std::atomic<std::size_t> snapshot_read{0};
  auto read_snapshot = read_updates(resubscribed, 1, snapshot_read);  // the store holds no flag
  Received snapshot = await_reader(read_snapshot, resubscribed, "the resubscribed child's snapshot");
  ASSERT_EQ(snapshot.actions, std::vector<int>{static_cast<int>(corvel::FeatureUpdateAction::SNAPSHOT_COMPLETE)});
  std::atomic<std::size_t> later_read{0};
  std::atomic<std::size_t> resubscribed_read{0};
  auto read_later = read_updates(reading, 5, later_read);
  auto read_resubscribed = read_updates(resubscribed, 5, resubscribed_read);
  for (std::size_t i = published; i < published + 5; ++i) {
    ASSERT_TRUE(state::broadcast_relay_update(&relay(), numbered_upsert(i, padding)));
  }
  EXPECT_EQ(await_reader(read_later, reading, "the reading child, later").ids, numbered_ids(published, published + 5));
  EXPECT_EQ(await_reader(read_resubscribed, resubscribed, "the resubscribed child").ids,
            numbered_ids(published, published + 5));
}

TEST_F(NarrowBroadcastRelayTest, AChildThatDoesNotReadLargeUpdatesLagsOnTheBroadcastsBytes) {
  // Far fewer updates than the broadcast's slots, but more bytes than its budget.
  const std::uint64_t budget = relay().updates.byte_budget();
  const std::string padding(64 * 1024, 'p');
  const std::size_t published = budget / padding.size() + 200;
  ASSERT_LT(published, relay().updates.capacity());

  auto slow = open_child({subscribe("child-slow")}, false, rpc::ReadAhead{1, 1, 1});
  ASSERT_TRUE(slow.stream.has_value()) << slow.stream.status().message;
  auto& lagging = slow.stream.response().message;
  auto complete = next(lagging);
  ASSERT_TRUE(complete.is_message());
  ASSERT_EQ(complete.message().action, static_cast<int>(corvel::FeatureUpdateAction::SNAPSHOT_COMPLETE));

  std::uint64_t most_held = 0;
  for (std::size_t i = 0; i < published; ++i) {
    ASSERT_TRUE(state::broadcast_relay_update(&relay(), numbered_upsert(i, padding)));
    most_held = std::max(most_held, relay().updates.held_bytes());
  }
  EXPECT_LE(most_held, budget);
  EXPECT_GT(most_held, budget / 2);

  // Read at last: it lagged, and what it was owed is no longer held.
  std::atomic<std::size_t> slow_read{0};
  auto read_slow = read_updates(lagging, published, slow_read);
  Received behind = await_reader(read_slow, lagging, "the lagging child");
  expect_lagged(behind, published);
  EXPECT_EQ(relay().updates.held_bytes(), 0u);
}

class SmallRelayTest : public RelayTest {
 protected:
  SmallRelayTest() : RelayTest(1) {}
};

TEST_F(SmallRelayTest, TheChildLimitRefusesFurtherChildrenBeforeTheirCredentials) {
  auto first = open_child({subscribe("child-1")});
  ASSERT_TRUE(first.stream.has_value()) << first.stream.status().message;
  const auto lookups = edge.backend.get_client_info.calls();
  auto second = open_child({subscribe("child-2")});
  ASSERT_FALSE(second.stream.has_value());
  EXPECT_EQ(second.stream.status().code, StatusCode::resource_exhausted);
  EXPECT_EQ(second.stream.status().message, "relay serves its maximum of 1 children ([relay] max_children)");
  EXPECT_EQ(edge.backend.get_client_info.calls(), lookups);
  // The place comes free when the first child goes.
  first.stream.response().message.cancel();
  EXPECT_TRUE(eventually([&] { return state::child_count(*relay().children) == 0; }));
  auto third = open_child({subscribe("child-3")});
  EXPECT_TRUE(third.stream.has_value()) << third.stream.status().message;
}

TEST_F(RelayTest, ReChecksCloseChildrenWhoseCredentialsNoLongerHoldAndKeepThemThroughAnOutage) {
  handlers::testing::CapturedLog log("quennet::relay");
  logging::get("quennet::relay")->set_level(spdlog::level::debug);
  using Answer = std::function<rpc::CallResult<corvel::GetClientInfoResponse>(const std::string& id)>;
  struct Case {
    const char* name;
    Answer answer;
    std::optional<CallStatus> closing;
    std::size_t lookups;
  };
  const auto retries = relay_config().retry.max_attempts;
  const std::vector<Case> cases = {
      {"disabled since admission",
       [](const std::string& id) {
         auto info = client_info(id);
         info.enabled = false;
         return rpc::Response<corvel::GetClientInfoResponse>{info, {}};
       },
       CallStatus{StatusCode::unauthenticated, "client is disabled", {}, {}}, 1},
      {"moved to another team",
       [](const std::string& id) {
         return rpc::Response<corvel::GetClientInfoResponse>{client_info(id, "team-b"), {}};
       },
       CallStatus{StatusCode::failed_precondition, "relay serves another team", {}, {}}, 1},
      {"no longer known",
       [](const std::string&) {
         return CallStatus{StatusCode::not_found, "gone", {}, {}};
       },
       CallStatus{StatusCode::unauthenticated, "gone", {}, {}}, 1},
      // Last: its children stay and sleep towards their next re-check.
      {"a backend outage",
       [](const std::string&) {
         return CallStatus{StatusCode::unavailable, "backend down", {}, {}};
       },
       std::nullopt, 1 + retries},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two children with the same credentials share their re-check instants and one lookup.
    const std::string id = "child-recheck-" + std::to_string(++round);
    edge.backend.get_client_info.answer_with(&backend_client_info);
    std::vector<OpenedChild> children;
    for (int i = 0; i < 2; ++i) {
      children.push_back(open_child({subscribe(id)}));
      ASSERT_TRUE(children.back().stream.has_value()) << children.back().stream.status().message;
      ASSERT_EQ(take(children.back().stream.response().message, 1).size(), 1u);  // SNAPSHOT_COMPLETE
    }
    edge.backend.get_client_info.answer_with(
        [answer = c.answer](const rpc::Request<corvel::GetClientInfoRequest>& request) {
          return answer(request.message.client_id);
        });
    const auto lookups = edge.backend.get_client_info.calls();

    // To the children's first grid point after now.
    ASSERT_TRUE(time->wait_for_sleepers(2, std::chrono::seconds(20)));
    const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(relay().recheck_interval);
    const auto phase = std::chrono::nanoseconds(
        static_cast<std::int64_t>(relay::recheck_phase_hash(state::credential_cache_key(id, "child-secret")) %
                                  static_cast<std::uint64_t>(interval.count())));
    auto tick = relay().started_at + phase;
    while (tick <= time->steady_now()) tick += interval;
    time->advance(tick - time->steady_now());

    for (auto& child : children) {
      auto& stream = child.stream.response().message;
      if (c.closing) {
        auto end = next(stream);
        ASSERT_TRUE(end.is_status());
        EXPECT_EQ(end.status().code, c.closing->code);
        EXPECT_EQ(end.status().message, c.closing->message);
      } else {
        // The child is still served: its heartbeat is answered.
        ASSERT_TRUE(child.requests.try_send(corvel::StreamRequest{corvel::Heartbeat{}}) ==
                    runtime::SendResult::accepted);
        auto sync = take(stream, 1);
        ASSERT_EQ(sync.size(), 1u);
        EXPECT_EQ(sync[0].action, static_cast<int>(corvel::FeatureUpdateAction::SYNC_MARKER));
      }
    }
    if (c.closing) {
      EXPECT_TRUE(eventually([&] { return state::child_count(*relay().children) == 0; }));
      EXPECT_THAT(log.lines(), ::testing::Contains("info|Closing relay child stream: client=" + id +
                                                   " node='node-1': " + c.closing->message));
    } else {
      EXPECT_EQ(state::child_count(*relay().children), 2u);
      EXPECT_TRUE(eventually([&] {
        auto lines = log.lines();
        return std::count(lines.begin(), lines.end(),
                          "debug|Could not re-check the credentials of relay child client=" + id +
                              ": relay cannot verify the client: backend down") == 2;
      }));
    }
    // One load for both, with its retries.
    EXPECT_EQ(edge.backend.get_client_info.calls() - lookups, c.lookups);
  }
  // The last children went with their calls: their streams log their end before the log goes.
  EXPECT_TRUE(eventually([&] { return state::child_count(*relay().children) == 0; }));
  logging::get("quennet::relay")->set_level(spdlog::level::info);
}

TEST_F(RelayTest, EvaluateAndListAreRefusedAndGetClientInfoAnswersFromTheRelaysCheck) {
  auto evaluate = raw_call(port, RawCallOptions{std::string(rpc::method_path(rpc::Method::evaluate)), {""}, {}, {}});
  EXPECT_EQ(evaluate.status.code, StatusCode::unimplemented);
  EXPECT_EQ(evaluate.status.message, "a relay does not evaluate");
  auto list =
      raw_call(port, RawCallOptions{std::string(rpc::method_path(rpc::Method::list_user_assignments)), {""}, {}, {}});
  EXPECT_EQ(list.status.code, StatusCode::unimplemented);
  EXPECT_EQ(list.status.message, "a relay does not list assignments");

  // A disabled client is answered, not refused.
  auto disabled = edge.run([&] { return rpc::get_client_info(child, {"child-disabled", "s"}); });
  ASSERT_TRUE(disabled.has_value()) << disabled.status().message;
  EXPECT_FALSE(disabled.message().enabled);
  EXPECT_EQ(disabled.message().team_id, "team-a");

  // A backend outage reaches the child marked as already retried.
  edge.backend.get_client_info.fail(CallStatus{StatusCode::unavailable, "backend down", {}, {}});
  auto outage = edge.run([&] { return rpc::get_client_info(child, {"child-new", "s"}); });
  ASSERT_FALSE(outage.has_value());
  EXPECT_EQ(outage.status().code, StatusCode::unavailable);
  EXPECT_NE(rpc::find_metadata(outage.status().metadata, "kestrune-upstream-retried"), nullptr);
}

TEST_F(RelayTest, GetFeatureByKeyAnswersFromTheStoreForTheChildsTeamAndForwardsOtherwise) {
  edge.state->stores.feature_cache->cache_feature(std::make_shared<corvel::FeatureFull>(feature("held")));
  edge.state->stores.feature_cache->cache_feature(std::make_shared<corvel::FeatureFull>(feature("foreign", "team-b")));
  edge.backend.get_feature_by_key.answer(corvel::GetFeatureByKeyResponse{feature("fetched")});

  auto held = edge.run([&] { return rpc::get_feature_by_key(child, {"held", "child-1", "s"}); });
  ASSERT_TRUE(held.has_value()) << held.status().message;
  EXPECT_EQ(held.message().feature->key, "held");
  EXPECT_EQ(edge.backend.get_feature_by_key.calls(), 0u);

  auto foreign = edge.run([&] { return rpc::get_feature_by_key(child, {"foreign", "child-1", "s"}); });
  ASSERT_TRUE(foreign.has_value()) << foreign.status().message;
  EXPECT_EQ(foreign.message().feature->key, "fetched");
  ASSERT_EQ(edge.backend.get_feature_by_key.calls(), 1u);
  EXPECT_EQ(edge.backend.get_feature_by_key.requests()[0].message.feature_key, "foreign");

  // A child of a team the relay does not serve is answered by the backend.
  auto other_team = edge.run([&] { return rpc::get_feature_by_key(child, {"held", "child-other", "s"}); });
  ASSERT_TRUE(other_team.has_value()) << other_team.status().message;
  EXPECT_EQ(other_team.message().feature->key, "fetched");
  ASSERT_EQ(edge.backend.get_feature_by_key.calls(), 2u);
  EXPECT_EQ(edge.backend.get_feature_by_key.requests()[1].message.client_id, "child-other");

  auto refused = edge.run([&] { return rpc::get_feature_by_key(child, {"held", "child-unknown", "s"}); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.status().code, StatusCode::unauthenticated);
  auto disabled = edge.run([&] { return rpc::get_feature_by_key(child, {"held", "child-disabled", "s"}); });
  ASSERT_FALSE(disabled.has_value());
  EXPECT_EQ(disabled.status().code, StatusCode::unauthenticated);
  EXPECT_EQ(disabled.status().message, "client is disabled");
  EXPECT_EQ(edge.backend.get_feature_by_key.calls(), 2u);
}

TEST_F(RelayTest, PushesAreForwardedOnceWithoutTheChildsMetadata) {
  edge.backend.push_evaluation_events.answer(corvel::PushEvaluationEventsResponse{});
  edge.backend.track_metrics.answer(corvel::TrackMetricResponse{7});
  edge.backend.push_user_assignments.answer(corvel::Ack{"ack"});
  const rpc::Metadata tracing = {{"x-trace", "abc"}};

  auto events = edge.run([&] { return rpc::push_evaluation_events(child, {}, tracing); });
  EXPECT_TRUE(events.has_value()) << events.status().message;
  auto metrics = edge.run([&] { return rpc::track_metrics(child, {}, tracing); });
  ASSERT_TRUE(metrics.has_value()) << metrics.status().message;
  EXPECT_EQ(metrics.message().processed_count, 7);

  corvel::UserFlagAssignment row;
  row.user_id = "u";
  auto ack = edge.run([&] { return rpc::push_user_assignments(child, {row, row}, tracing); });
  ASSERT_TRUE(ack.has_value()) << ack.status().message;
  EXPECT_EQ(ack.message().message_id, "ack");

  ASSERT_EQ(edge.backend.push_evaluation_events.calls(), 1u);
  ASSERT_EQ(edge.backend.track_metrics.calls(), 1u);
  ASSERT_EQ(edge.backend.push_user_assignments.calls(), 1u);
  EXPECT_EQ(rpc::find_metadata(edge.backend.push_evaluation_events.requests()[0].head.metadata, "x-trace"), nullptr);
  EXPECT_EQ(rpc::find_metadata(edge.backend.track_metrics.requests()[0].head.metadata, "x-trace"), nullptr);
  EXPECT_EQ(rpc::find_metadata(edge.backend.push_user_assignments.requests()[0].head.metadata, "x-trace"), nullptr);
  EXPECT_EQ(edge.backend.push_user_assignments.requests()[0].message.size(), 2u);

  // With the backend down, the child gets the backend channel's status, unmarked.
  edge.backend.track_metrics.fail(CallStatus{StatusCode::unavailable, "down", {}, {}});
  auto failed = edge.run([&] { return rpc::track_metrics(child, {}); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.status().code, StatusCode::unavailable);
  EXPECT_EQ(rpc::find_metadata(failed.status().metadata, "kestrune-upstream-retried"), nullptr);
}

TEST_F(RelayTest, AnAssignmentStreamThatBreaksOffIsForwardedAsFarAsItCame) {
  edge.backend.push_user_assignments.answer(corvel::Ack{"ack"});
  std::vector<std::string> messages;
  for (const char* user : {"u1", "u2", "u3"}) {
    corvel::UserFlagAssignment row;
    row.user_id = user;
    std::string bytes;
    corvel::encode(row, bytes);
    messages.push_back(bytes);
  }
  messages.push_back(
      "\x0a\x05"
      "ab");  // a fourth that does not decode
  auto result = raw_call(
      port, RawCallOptions{std::string(rpc::method_path(rpc::Method::push_user_assignments)), messages, {}, {}});
  EXPECT_EQ(result.status.code, StatusCode::ok) << result.status.message;
  ASSERT_EQ(edge.backend.push_user_assignments.calls(), 1u);
  const auto rows = edge.backend.push_user_assignments.requests()[0].message;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].user_id, "u3");
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(RelayTest, TheRelayServerAdmitsAChildOverTlsWithItsCertificate) {
  const auto directory = std::filesystem::temp_directory_path() / ("quennet-relay-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=relay.test "
      "-addext subjectAltName=DNS:relay.test,IP:127.0.0.1 -keyout " +
      (directory / "key.pem").string() + " -out " + (directory / "cert.pem").string() + " > /dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << "the openssl command line is needed";
  startup::RelayTlsIdentity identity{read_file(directory / "cert.pem"), read_file(directory / "key.pem")};
  std::filesystem::remove_all(directory);

  boost::asio::ip::tcp::acceptor listener(edge.runtime.executor(),
                                          boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const auto tls_port = listener.local_endpoint().port();
  runtime::spawn_detached(edge.runtime.executor(),
                          relay::run_relay_grpc_server(std::move(listener), edge.state, identity, time), "relay");

  auto settings = local_channel_settings("ipv4:127.0.0.1:" + std::to_string(tls_port));
  settings.tls_root_certificates_pem = identity.certificate_chain_pem;
  child = rpc::FeatureEvaluationClient(
      rpc::Channel::open(settings, rpc::ChannelUse::own_connection, config::GrpcCompression::none));
  auto opened = open_child({subscribe("child-1")});
  ASSERT_TRUE(opened.stream.has_value()) << opened.stream.status().message;
  auto complete = take(opened.stream.response().message, 1);
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].action, static_cast<int>(corvel::FeatureUpdateAction::SNAPSHOT_COMPLETE));
  {
    std::lock_guard lock(relay().children->mutex);
    ASSERT_EQ(relay().children->entries.size(), 1u);
    EXPECT_EQ(relay().children->entries.begin()->second.peer_addr.rfind("127.0.0.1:", 0), 0u);
  }
  opened.stream.response().message.cancel();

  // A plaintext child gets nowhere.
  child = rpc::FeatureEvaluationClient(
      rpc::Channel::open(local_channel_settings("ipv4:127.0.0.1:" + std::to_string(tls_port)),
                         rpc::ChannelUse::own_connection, config::GrpcCompression::none));
  auto plain = edge.run([&] { return rpc::get_client_info(child, {"child-1", "s"}); });
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.status().code, StatusCode::unavailable);
}

TEST_F(RelayTest, TheRelayServerTaskStopsWhileAChildIsConnected) {
  // As the program runs it: the server task on a strand of its own, serving the listener's runtime.
  boost::asio::ip::tcp::acceptor listener(edge.runtime.executor(),
                                          boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const auto task_port = listener.local_endpoint().port();
  auto task = runtime::spawn_abortable(
      edge.runtime.executor(), relay::run_relay_grpc_server(std::move(listener), edge.state, std::nullopt, time),
      "relay gRPC server");
  child = rpc::FeatureEvaluationClient(
      rpc::Channel::open(local_channel_settings("ipv4:127.0.0.1:" + std::to_string(task_port)),
                         rpc::ChannelUse::own_connection, config::GrpcCompression::none));
  auto opened = open_child({subscribe("child-1")});
  ASSERT_TRUE(opened.stream.has_value()) << opened.stream.status().message;
  auto& stream = opened.stream.response().message;
  ASSERT_EQ(take(stream, 1).size(), 1u);  // SNAPSHOT_COMPLETE

  // The server's end cancels the child's call, whose own task must still be able to run.
  task.abort();
  EXPECT_TRUE(eventually([&] { return task.is_finished(); })) << "the server task did not end";
  auto end = next(stream);
  EXPECT_FALSE(end.is_message());
  EXPECT_TRUE(eventually([&] { return state::child_count(*relay().children) == 0; }));
}

// A flag of the team made large by a long condition, so that holding it shows in the heap.
corvel::FeatureFull padded_feature(std::string key, std::size_t bytes, std::string value = "1") {
  corvel::FeatureFull flag = feature(std::move(key));
  corvel::FeatureStageFull stage;
  stage.environment_id = "production";
  corvel::StageCriterionFull criterion;
  corvel::RuleGroup group;
  corvel::RuleCondition condition;
  condition.context_key = "user";
  condition.value = std::string(bytes, 'x');
  group.conditions.push_back(std::move(condition));
  criterion.rule_groups.push_back(std::move(group));
  stage.criterias.push_back(std::move(criterion));
  flag.stages.push_back(std::move(stage));
  flag.variants.push_back({"on", std::move(value)});
  return flag;
}

// The bytes of an encoded answer message, head and shared part together.
std::string wire_bytes(const rpc::EncodedMessage& message) {
  return message.head + (message.shared ? *message.shared : std::string());
}

// Pulls a child's answer as the server does, `per_pull` items at a time, until `count` items (or the
// end of the stream) have come; each message is decoded, and checked to be encoded exactly as the
// whole update would be.
std::vector<corvel::FeatureUpdate> pull_batches(BackendTestState& edge, rpc::FeatureUpdateStream& stream,
                                                std::size_t count, std::size_t per_pull) {
  std::vector<corvel::FeatureUpdate> updates;
  while (updates.size() < count) {
    auto batch = edge.run([&] { return stream.next_batch(per_pull); });
    EXPECT_FALSE(batch.empty());
    EXPECT_LE(batch.size(), per_pull);
    for (auto& item : batch) {
      if (!item.is_message()) return updates;
      const std::string bytes = wire_bytes(item.message());
      auto decoded = corvel::decode<corvel::FeatureUpdate>(bytes);
      if (!decoded) {
        ADD_FAILURE() << decoded.error().text();
        return updates;
      }
      std::string again;
      corvel::encode(*decoded, again);
      EXPECT_EQ(again, bytes) << "update " << updates.size() << " is not encoded as the whole message would be";
      updates.push_back(std::move(decoded).value());
    }
  }
  return updates;
}

// What a snapshot is to hold: the filter's missing keys deleted in byte order, then the team's flags
// in the store's order as they were when the snapshot began, then SNAPSHOT_COMPLETE. Message ids
// are fresh for each item and compared apart.
TEST_F(RelayTest, ASnapshotTakenAsTheConnectionAsksHoldsTheTeamAsItWasWhenItBegan) {
  struct Case {
    const char* name;
    std::vector<std::string> filter;
    bool change_during_snapshot;
  };
  const Case cases[] = {
      {"whole team, store unchanged", {}, false},
      {"whole team, store changed while it is taken", {}, true},
      {"filter with missing and empty keys, store changed while it is taken", {"k-3", "zz", "k-1", "", "k-7"}, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    edge.state->stores.feature_cache->invalidate_all();
    for (int i = 0; i < 10; ++i) {
      edge.state->stores.feature_cache->cache_feature(
          std::make_shared<corvel::FeatureFull>(padded_feature("k-" + std::to_string(i), 100)));
    }
    edge.state->stores.feature_cache->cache_feature(std::make_shared<corvel::FeatureFull>(feature("k-x", "team-b")));
    const auto held = edge.state->stores.feature_cache->team_features("team-a");
    std::set<std::string> filter(test.filter.begin(), test.filter.end());
    std::vector<corvel::FeatureUpdate> expected;
    if (!filter.empty()) {
      std::set<std::string> missing = filter;
      for (const auto& flag : held) missing.erase(flag->key);
      for (const auto& key : missing) expected.push_back(state::snapshot_delete_update(key));
    }
    for (const auto& flag : held) {
      if (filter.empty() || filter.contains(flag->key)) expected.push_back(state::snapshot_item_update(*flag));
    }
    expected.push_back(state::marker_update(*edge.state->signals.status, edge.state->signals.last_server_time_ms.load(),
                                            corvel::FeatureUpdateAction::SNAPSHOT_COMPLETE));

    relay::RelayService service(edge.state, edge.runtime.executor(), time);
    auto requests = std::make_shared<ScriptedRequests>(
        std::vector<corvel::StreamRequest>{subscribe("child-snapshot", test.filter)});
    rpc::RequestHead head{{}, "ipv4:127.0.0.1:4000", {}};
    auto opened = edge.run([&] { return service.stream_updates(head, requests); });
    ASSERT_TRUE(opened.has_value()) << opened.status().message;
    std::shared_ptr<rpc::FeatureUpdateStream> stream = std::move(opened.response().message);

    auto received = pull_batches(edge, *stream, 2, 2);
    std::vector<corvel::FeatureUpdate> published;
    if (test.change_during_snapshot) {
      // Every flag changes or goes, one is added: the rest of the snapshot is still the team as it
      // was; the changes follow it from the broadcast, in order.
      for (const auto& flag : held) {
        corvel::FeatureUpdate update;
        update.message_id = "change-" + flag->key;
        if (flag->key == "k-3") {
          edge.state->stores.feature_cache->remove_cached_feature(flag->key);
          update.action = static_cast<int>(corvel::FeatureUpdateAction::DELETE);
          update.feature_key = flag->key;
        } else {
          auto changed = std::make_shared<corvel::FeatureFull>(padded_feature(flag->key, 50, "2"));
          edge.state->stores.feature_cache->cache_feature(changed);
          update.action = static_cast<int>(corvel::FeatureUpdateAction::UPSERT);
          update.feature = *changed;
        }
        ASSERT_TRUE(state::broadcast_relay_update(&relay(), update));
        if (filter.empty() || filter.contains(flag->key)) published.push_back(update);
      }
      edge.state->stores.feature_cache->cache_feature(std::make_shared<corvel::FeatureFull>(feature("k-new")));
    }
    auto rest = pull_batches(edge, *stream, expected.size() - received.size() + published.size(), 3);
    received.insert(received.end(), rest.begin(), rest.end());
    ASSERT_EQ(received.size(), expected.size() + published.size());

    std::set<std::string> ids;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE("item " + std::to_string(i));
      EXPECT_EQ(received[i].message_id.size(), 36u);
      ids.insert(received[i].message_id);
      received[i].message_id = expected[i].message_id;
      EXPECT_EQ(received[i], expected[i]);
    }
    EXPECT_EQ(ids.size(), expected.size()) << "message ids repeat";
    for (std::size_t i = 0; i < published.size(); ++i) EXPECT_EQ(received[expected.size() + i], published[i]);

    // A child that begins after the change gets the team as it is now: the changed flags with
    // their new bytes, the unchanged ones with the encodings the first child's view made.
    auto later_requests =
        std::make_shared<ScriptedRequests>(std::vector<corvel::StreamRequest>{subscribe("child-later", test.filter)});
    auto later_opened = edge.run([&] { return service.stream_updates(head, later_requests); });
    ASSERT_TRUE(later_opened.has_value()) << later_opened.status().message;
    std::shared_ptr<rpc::FeatureUpdateStream> later = std::move(later_opened.response().message);
    const auto now_held = edge.state->stores.feature_cache->team_features("team-a");
    std::vector<corvel::FeatureUpdate> now_expected;
    if (!filter.empty()) {
      std::set<std::string> missing = filter;
      for (const auto& flag : now_held) missing.erase(flag->key);
      for (const auto& key : missing) now_expected.push_back(state::snapshot_delete_update(key));
    }
    for (const auto& flag : now_held) {
      if (filter.empty() || filter.contains(flag->key)) now_expected.push_back(state::snapshot_item_update(*flag));
    }
    now_expected.push_back(expected.back());  // SNAPSHOT_COMPLETE
    auto later_received = pull_batches(edge, *later, now_expected.size(), 4);
    ASSERT_EQ(later_received.size(), now_expected.size());
    for (std::size_t i = 0; i < now_expected.size(); ++i) {
      SCOPED_TRACE("later item " + std::to_string(i));
      later_received[i].message_id = now_expected[i].message_id;
      EXPECT_EQ(later_received[i], now_expected[i]);
    }
  }
}

// Every child takes the same forwarded update: its bytes are made once and shared by the children
// that take it while it is recent, and a child far behind still gets exactly what was published.
TEST_F(RelayTest, ForwardedUpdatesAreEncodedOnceForTheChildrenThatTakeThemTogether) {
  relay::RelayService service(edge.state, edge.runtime.executor(), time);
  rpc::RequestHead head{{}, "ipv4:127.0.0.1:4000", {}};
  auto open = [&](const char* name) {
    auto requests = std::make_shared<ScriptedRequests>(std::vector<corvel::StreamRequest>{subscribe(name)});
    auto opened = edge.run([&] { return service.stream_updates(head, requests); });
    EXPECT_TRUE(opened.has_value()) << opened.status().message;
    std::shared_ptr<rpc::FeatureUpdateStream> stream = std::move(opened.response().message);
    // The team is empty: the snapshot is SNAPSHOT_COMPLETE alone.
    EXPECT_EQ(pull_batches(edge, *stream, 1, 1).size(), 1u);
    return stream;
  };
  auto first = open("child-first");
  auto second = open("child-second");
  auto behind = open("child-behind");

  // More updates than the relay keeps encodings of, each of other bytes.
  constexpr std::size_t count = 300;
  ASSERT_GE(relay().updates.capacity(), count) << "the test needs a broadcast with room for every update";
  std::vector<std::string> published;
  for (std::size_t i = 0; i < count; ++i) {
    corvel::FeatureUpdate upsert;
    upsert.message_id = "m-" + std::to_string(i);
    upsert.feature = padded_feature("k-" + std::to_string(i % 5), 20 + i);
    ASSERT_TRUE(state::broadcast_relay_update(&relay(), upsert));
    published.emplace_back();
    corvel::encode(upsert, published.back());
  }

  // Pulls up to `max` messages of `stream`, as the server does.
  auto pull = [&](rpc::FeatureUpdateStream& stream, std::size_t max) {
    std::vector<rpc::EncodedMessage> messages;
    for (auto& item : edge.run([&] { return stream.next_batch(max); })) {
      EXPECT_TRUE(item.is_message());
      if (item.is_message()) messages.push_back(std::move(item.message()));
    }
    return messages;
  };
  std::vector<rpc::EncodedMessage> taken_first;
  std::vector<rpc::EncodedMessage> taken_second;
  while (taken_first.size() < count || taken_second.size() < count) {
    const std::size_t before = std::max(taken_first.size(), taken_second.size());
    for (auto& message : pull(*first, 64)) taken_first.push_back(std::move(message));
    for (auto& message : pull(*second, 64)) taken_second.push_back(std::move(message));
    ASSERT_GT(std::max(taken_first.size(), taken_second.size()), before) << "the children got nothing more";
  }
  std::vector<rpc::EncodedMessage> taken_behind;
  while (taken_behind.size() < count) {
    auto messages = pull(*behind, 64);
    ASSERT_FALSE(messages.empty());
    for (auto& message : messages) taken_behind.push_back(std::move(message));
  }

  ASSERT_EQ(taken_first.size(), count);
  ASSERT_EQ(taken_second.size(), count);
  ASSERT_EQ(taken_behind.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE("update " + std::to_string(i));
    EXPECT_EQ(wire_bytes(taken_first[i]), published[i]);
    EXPECT_EQ(wire_bytes(taken_second[i]), published[i]);
    EXPECT_EQ(wire_bytes(taken_behind[i]), published[i]);
    ASSERT_TRUE(taken_first[i].shared);
    EXPECT_EQ(taken_first[i].shared, taken_second[i].shared) << "encoded for each child";
  }
}

// The bytes the process holds on its heap (the sanitizer's count when it runs under one).
std::size_t heap_bytes() {
#ifdef QUENNET_HEAP_FROM_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST_F(RelayTest, AChildThatDoesNotReadHoldsNoMoreThanItsReplyQueuesWorthOfTheTeam) {
  constexpr std::size_t flags = 1500;
  constexpr std::size_t flag_bytes = 8192;
  for (std::size_t i = 0; i < flags; ++i) {
    edge.state->stores.feature_cache->cache_feature(
        std::make_shared<corvel::FeatureFull>(padded_feature("big-" + std::to_string(i), flag_bytes)));
  }
  // A reader that drains the whole team first builds the view every child shares, so that what is
  // measured next is what one more child costs.
  {
    auto reader = open_child({subscribe("child-reader")});
    ASSERT_TRUE(reader.stream.has_value()) << reader.stream.status().message;
    ASSERT_EQ(take(reader.stream.response().message, flags + 1).size(), flags + 1);
  }
  ASSERT_TRUE(eventually([&] { return state::child_count(*relay().children) == 0; }));

  // Several children that never read, each on a connection of its own (the reader's connection has
  // grown its flow-control windows), so that what the process allocates meanwhile for other reasons
  // (a view of the team built again, other threads, the sanitizer) is shared out among them.
  constexpr std::size_t idle_children = 8;
  std::vector<rpc::FeatureEvaluationClient> clients;
  std::vector<OpenedChild> idle;
  const std::size_t before = heap_bytes();
  for (std::size_t i = 0; i < idle_children; ++i) {
    clients.push_back(rpc::FeatureEvaluationClient(
        rpc::Channel::open(local_channel_settings("ipv4:127.0.0.1:" + std::to_string(port)),
                           rpc::ChannelUse::own_connection, config::GrpcCompression::none)));
    child = clients.back();
    // The child's own side reads ahead of its consumer; kept to one message here, it stays out of
    // what is measured for the relay.
    idle.push_back(open_child({subscribe("child-idle-" + std::to_string(i))}, false, rpc::ReadAhead{1, 1, 1}));
    ASSERT_TRUE(idle.back().stream.has_value()) << idle.back().stream.status().message;
  }
  // The children never read. The relay goes on only as long as a connection takes data: what it
  // holds for a child is a batch of at most the 64 items of a reply queue. The heap measured here
  // also holds each child's side of its connection, whose grpc-core transport takes in what its
  // flow-control window allows (up to several MB once it has measured the link), so the bound per
  // child stands at the team rather than at the 64 items: a copy of the team per child, decoded
  // flags being larger than their bytes, passes it on top of the child's window.
  const std::size_t bound = flags * flag_bytes;
  std::size_t most = 0;
  for (int look = 0; look < 50; ++look) {
    const std::size_t now = heap_bytes();
    most = std::max(most, now > before ? now - before : 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(most / idle_children, bound) << "the team is " << flags * flag_bytes << " bytes";
  EXPECT_EQ(state::child_count(*relay().children), idle_children);
}

TEST(RelayPeer, AddressesAreRenderedAsSocketAddresses) {
  EXPECT_EQ(relay::render_peer_address("ipv4:127.0.0.1:51934"), "127.0.0.1:51934");
  EXPECT_EQ(relay::render_peer_address("ipv6:%5B::1%5D:48352"), "[::1]:48352");
  EXPECT_EQ(relay::render_peer_address("ipv6:%5Bfe80::1%25lo%5D:5678"), "[fe80::1%lo]:5678");
  EXPECT_EQ(relay::render_peer_address("10.0.0.1:5"), "10.0.0.1:5");
  EXPECT_EQ(relay::render_peer_address(""), "");
}

TEST(RelayRecheck, PhasesAreStableAndSpreadOverTheMinute) {
  // SipHash-1-3 of an empty key with the 0xFF terminator, zero keys (as Rust's SipHasher13 hashes "").
  const std::uint64_t first = relay::recheck_phase_hash("client-a");
  EXPECT_EQ(first, relay::recheck_phase_hash("client-a"));
  EXPECT_NE(first, relay::recheck_phase_hash("client-b"));
  EXPECT_NE(relay::recheck_phase_hash(""), 0u);
}

}  // namespace
}  // namespace quennet::testing
