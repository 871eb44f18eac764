/*
 * Tests how build_app_state turns an EdgeConfig into the shared application state: which settings
 * are copied, raised to a floor or turned into none by zero, and what is logged. It also checks
 * how a failing backend opener ends start-up and what relay mode adds. Further tests cover parts
 * of that state: feature key generations that make cached assignments and queued rows stale, the
 * relay broadcast's capacity rule, and the bounded evaluation queue with its byte budgets. The
 * local snapshot path and key and the broadcast, watch and pending-signal primitives are tested as
 * well. Every build uses options(), whose opener returns a client built from nullptr instead of
 * one for the configured address.
 */
#include "state/app_state.hpp"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rpc/feature_evaluation_client.hpp"
#include "runtime/runtime.hpp"
#include "state/local_snapshot_key.hpp"
#include "evaluation_queue_test_support.hpp"
#include "state_test_support.hpp"

namespace quennet::state {
namespace {

using ::testing::Contains;
using namespace std::chrono_literals;

// The smallest config the tests build from. Each test changes only what it checks.
config::EdgeConfig base_config() {
  config::EdgeConfig config;
  config.backend_grpc = "http://127.0.0.1:1";
  config.http_addr = "127.0.0.1:0";
  config.client_id = "edge-client";
  config.client_secret = "edge-secret";
  return config;
}

AppStateOptions options() {
  AppStateOptions options;
  // An opener that always succeeds, returning a client built from nullptr and an empty error.
  options.open_backend_client = [](const config::EdgeConfig&) {
    return BackendClientOpening{std::make_shared<const rpc::FeatureEvaluationClient>(nullptr), {}};
  };
  return options;
}

TEST(BuildAppState, CopiesTheSettingsWithTheirFloors) {
  testing::CapturedLog log;
  auto config = base_config();
  // Zero capacities and batch sizes are raised to a floor of one. A zero assignment flush interval
  // stays zero, and the evaluation interval, left unset, comes out as 30 s.
  config.flush.evaluation_event_queue_capacity = 0;
  config.flush.assignment_queue_capacity = 0;
  config.flush.assignment_flush_batch_size = 0;
  config.flush.evaluation_flush_batch_size = 0;
  config.flush.assignment_flush_secs = 0;
  config.resilience.ready_max_age_secs = 1;
  config.cache.assignment_time_to_idle_secs = 600;
  config.snapshot.dir = "/var/lib/edge";
  auto built = build_app_state(config, "node-7", options());
  ASSERT_FALSE(built.error) << *built.error;
  const AppState& state = *built.state;
  EXPECT_EQ(state.settings.client_id, "edge-client");
  EXPECT_EQ(state.settings.client_secret, "edge-secret");
  EXPECT_EQ(state.settings.node_id, "node-7");
  EXPECT_EQ(state.settings.evaluation_queue_capacity, 1u);
  EXPECT_EQ(built.evaluation_receiver.capacity(), 1u);
  EXPECT_EQ(state.stores.assignment_queue->capacity(), 1u);
  EXPECT_EQ(state.settings.assignment_flush_batch_size, 1u);
  EXPECT_EQ(state.settings.evaluation_flush_batch_size, 1u);
  EXPECT_EQ(state.settings.assignment_flush_interval, 0s);
  EXPECT_EQ(state.settings.evaluation_flush_interval, 30s);
  EXPECT_EQ(state.settings.ready_max_age, 1s);
  EXPECT_EQ(state.settings.retry, config.retry);
  ASSERT_TRUE(state.stores.snapshot_path);
  // The path is the snapshot directory joined with local-<client id>.ksn.
  EXPECT_EQ(*state.stores.snapshot_path, "/var/lib/edge/local-edge-client.ksn");
  EXPECT_FALSE(state.backend.relay);
  EXPECT_FALSE(state.stores.team_binding->team());
  // The client cache key is derived only from the client id and secret.
  EXPECT_EQ(state.stores.client_cache->local_key, derive_local_snapshot_key("edge-client", "edge-secret"));
  // Lines are compared in full and in order, so any extra log line during the build fails this.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "INFO quennet Initializing MappedFeatureCache with max_capacity=10000",
                "INFO quennet Initializing ClientInfoCache with TTL=300s, max_capacity=1000",
                "INFO quennet Initializing AssignmentCache with max_capacity=50000, time_to_idle=Some(600s)",
            }));
}

TEST(BuildAppState, ZeroMeansNoneWhereItShould) {
  testing::CapturedLog log;
  auto config = base_config();
  // Zero turns each of these off: no readiness age, no stale lifetime or stale store, a zero
  // client TTL and an idle time of None.
  config.resilience.ready_max_age_secs = 0;
  config.resilience.client_stale_if_error_secs = 0;
  config.cache.assignment_time_to_idle_secs = 0;
  config.cache.client_ttl_secs = 0;
  auto built = build_app_state(config, "node", options());
  ASSERT_TRUE(built.state);
  EXPECT_FALSE(built.state->settings.ready_max_age);
  EXPECT_FALSE(built.state->stores.snapshot_path);
  EXPECT_FALSE(built.state->stores.client_cache->stale_lifetime);
  EXPECT_FALSE(built.state->stores.client_cache->stale_store);
  EXPECT_EQ(built.state->stores.client_cache->ttl, 0s);
  EXPECT_THAT(log.lines(),
              Contains("INFO quennet Initializing AssignmentCache with max_capacity=50000, time_to_idle=None"));
}

TEST(BuildAppState, AnEndpointThatCannotBeBuiltEndsStartUp) {
  auto failing = options();
  failing.open_backend_client = [](const config::EdgeConfig&) {
    // An opener that fails with a message. build_app_state adds its own prefix and returns no
    // state.
    return BackendClientOpening{nullptr, "cannot read [grpc] tls_ca_file /gone.pem: No such file or directory"};
  };
  auto built = build_app_state(base_config(), "node", std::move(failing));
  EXPECT_FALSE(built.state);
  EXPECT_EQ(built.error,
            "invalid gRPC endpoint configuration: cannot read [grpc] tls_ca_file /gone.pem: No such file or directory");
}

TEST(BuildAppState, RelayModeBuildsTheRelayState) {
  auto config = base_config();
  config.relay.enabled = true;
  config.relay.grpc_addr = "0.0.0.0:50099";
  config.relay.max_children = 12;
  config.relay.serve_http = false;
  auto built = build_app_state(config, "node", options());
  ASSERT_TRUE(built.state && built.state->backend.relay);
  const RelayState& relay = *built.state->backend.relay;
  // 32768 is relay_broadcast_capacity of the default max_capacity 10000: twice that is 20000,
  // rounded up to the next power of two.
  EXPECT_EQ(relay.updates.capacity(), 32768u);
  // No child has subscribed yet.
  EXPECT_EQ(relay.updates.receiver_count(), 0u);
  EXPECT_EQ(relay.listen, "0.0.0.0:50099");
  EXPECT_EQ(relay.max_children, 12u);
  EXPECT_FALSE(relay.serve_http);
  EXPECT_EQ(relay.recheck_interval, 60s);
  EXPECT_EQ(relay.report_first_delay, 60s);
  EXPECT_EQ(relay.report_part_interval, 15s);
  EXPECT_EQ(relay.report_part_max_children, 10000u);
  EXPECT_EQ(relay.report_part_max_bytes, 2097152u);
  EXPECT_EQ(relay.registration.borrow(), RelayRegistration{});
  EXPECT_EQ(relay.team_changed.borrow(), 0u);
  EXPECT_EQ(relay.children->next_id.load(), 0u);
  EXPECT_FALSE(relay.report_cursor.after);
}

TEST(TrackFeatureKey, MakesCachedAssignmentsAndQueuedRowsStale) {
  auto built = build_app_state(base_config(), "node", options());
  AppState& state = *built.state;
  put_assignment(*state.stores.assignment_cache, "user", "f", "env", AssignmentRecord{});
  push_assignment_row(*state.stores.assignment_queue, AssignmentRow{"user", "f", "env", std::nullopt, true});
  // An upsert of an enabled flag bumps the cache's generation only: the row is still pushed.
  increment_key_counter(state.stores.assignment_cache->assignment_generations, "f");
  // The cache generation bump alone hides the cached assignment. The queue generation is still
  // zero, so the pushed row stays current.
  EXPECT_FALSE(get_assignment(*state.stores.assignment_cache, "user", "f", "env"));
  EXPECT_EQ(state.stores.assignment_queue->queue_generations.current("f"), 0u);
  // A removal, a disabled upsert or a disabled evaluation bumps both.
  put_assignment(*state.stores.assignment_cache, "user", "f", "env", AssignmentRecord{});
  // Bumps both counters: the cache generation goes from 1 to 2 and the queue generation from 0 to
  // 1.
  track_feature_key(state, "f");
  EXPECT_FALSE(get_assignment(*state.stores.assignment_cache, "user", "f", "env"));
  auto row = pop_assignment_row(*state.stores.assignment_queue);
  ASSERT_TRUE(row);
  // The row was stamped under queue generation 0 and the current one is 1, so the row can be told
  // apart as stale.
  EXPECT_NE(row->stamp, state.stores.assignment_queue->queue_generations.current("f"));
  EXPECT_EQ(state.stores.assignment_queue->dropped.load(), 0u);  // stale rows are not drops
  EXPECT_EQ(state.stores.assignment_cache->assignment_generations.current("f"), 2u);
  EXPECT_EQ(state.stores.assignment_queue->queue_generations.current("f"), 1u);
}

TEST(RelayBroadcastCapacity, RoundsTwiceTheCacheUpToAPowerOfTwo) {
  struct Case {
    std::uint64_t max_capacity;
    std::optional<std::uint64_t> capacity;
  } cases[] = {
      {0, 8192},
      {4096, 8192},
      {4097, 16384},
      {10000, 32768},
      {(std::uint64_t{1} << 62) - 1, std::uint64_t{1} << 63},
      {std::uint64_t{1} << 62, std::nullopt},
      {UINT64_MAX, std::nullopt},
  };
  // Twice the cache size is rounded up to a power of two, with 8192 as the floor. So 0 and 4096
  // give 8192, 4097 gives 8194, rounded to 16384, and 2^62 − 1 gives 2^63. From 2^62 on there is
  // no capacity.
  for (const auto& c : cases) EXPECT_EQ(relay_broadcast_capacity(c.max_capacity), c.capacity) << c.max_capacity;
}

TEST(EvaluationEvents, TheQueueIsBoundedAndClosesWithItsReceiver) {
  auto config = base_config();
  config.flush.evaluation_event_queue_capacity = 2;
  auto built = build_app_state(config, "node", options());
  ASSERT_TRUE(built.state);
  auto& sender = *built.state->backend.evaluation_events;
  // With capacity 2, the first two sends are accepted and the third finds the queue full.
  EXPECT_EQ(sender.try_send(QueuedEvaluationEvent{}), runtime::SendResult::accepted);
  EXPECT_EQ(sender.try_send(QueuedEvaluationEvent{}), runtime::SendResult::accepted);
  QueuedEvaluationEvent kept;
  kept.feature_key = "kept";
  EXPECT_EQ(sender.try_send(std::move(kept)), runtime::SendResult::full);
  EXPECT_EQ(kept.feature_key, "kept");  // a refused event stays with the caller
  EXPECT_EQ(sender.free_slots(), 0u);
  EXPECT_EQ(quennet::testing::take_queued_events(built.evaluation_receiver.queue(), 10).size(), 2u);
  { auto receiver = std::move(built.evaluation_receiver); }
  // The receiver was moved into the block above and destroyed there. The queue is now closed, so a
  // send reports closed, not full.
  EXPECT_EQ(sender.try_send(QueuedEvaluationEvent{}), runtime::SendResult::closed);
}

TEST(AppState, ByteBudgetsComeFromTheSettings) {
  auto config = base_config();
  config.flush.evaluation_event_queue_max_bytes = 1000;
  config.flush.assignment_queue_max_bytes = 2000;
  auto built = build_app_state(config, "node", options());
  ASSERT_TRUE(built.state);
  EXPECT_EQ(built.state->backend.evaluation_events->max_bytes(), 1000u);
  EXPECT_EQ(built.state->stores.assignment_queue->max_bytes(), 2000u);
  QueuedEvaluationEvent large;
  // An event whose targeting key alone is 1000 bytes does not fit the 1000-byte budget. It is
  // refused as full even though slots are free.
  large.context.targeting_key = std::string(1000, 'k');
  EXPECT_EQ(built.state->backend.evaluation_events->try_send(std::move(large)), runtime::SendResult::full);
}

TEST(LocalSnapshotKey, PathAndKeyDependOnTheClientOnly) {
  EXPECT_EQ(local_snapshot_path("/data", "edge-1.a_b"), "/data/local-edge-1.a_b.ksn");
  // Letters, digits, '.', '-' and '_' are kept. The slash, space, é, colon and the invalid byte
  // each become one underscore, and the directory's trailing slash is not doubled.
  EXPECT_EQ(local_snapshot_path("/data/", "a/b c\u00e9:\xff"), "/data/local-a_b_c___.ksn");
  // An empty client id still yields a file name.
  EXPECT_EQ(local_snapshot_path("rel", ""), "rel/local-.ksn");
  EXPECT_EQ(derive_local_snapshot_key("c", "s"), derive_local_snapshot_key("c", "s"));
  EXPECT_NE(derive_local_snapshot_key("c", "s"), derive_local_snapshot_key("c", "t"));
  EXPECT_NE(derive_local_snapshot_key("c", "s"), derive_local_snapshot_key("d", "s"));
}

TEST(Signals, BroadcastTellsALaggingReceiverHowManyItMissed) {
  UpdateBroadcast broadcast(3, relay_broadcast_byte_budget(0));
  // Asked for 3 slots, the broadcast reports a capacity of 4.
  EXPECT_EQ(broadcast.capacity(), 4u);
  auto update = [](std::string id) {
    auto message = std::make_shared<corvel::FeatureUpdate>();
    message->message_id = std::move(id);
    return message;
  };
  EXPECT_EQ(broadcast.publish(update("before")), 0u);  // nobody listens: dropped
  auto receiver = broadcast.subscribe();
  EXPECT_FALSE(receiver.try_receive());
  // Six updates go into four slots, so the two oldest are overwritten. The first receive therefore
  // reports missed = 2 with no update, and the next four deliver 2 to 5.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(broadcast.publish(update(std::to_string(i))), 1u);
  auto lagged = receiver.try_receive();
  ASSERT_TRUE(lagged);
  EXPECT_EQ(lagged->update, nullptr);
  EXPECT_EQ(lagged->missed, 2u);
  for (int i = 2; i < 6; ++i) EXPECT_EQ(receiver.try_receive()->update->message_id, std::to_string(i));
  EXPECT_FALSE(receiver.try_receive());
  {
    // A subscription counts as a receiver until it is destroyed at the end of this block.
    auto second = broadcast.subscribe();
    EXPECT_EQ(broadcast.receiver_count(), 2u);
  }
  EXPECT_EQ(broadcast.receiver_count(), 1u);
}

TEST(Signals, WaitersWakeOnPublishChangeAndNotification) {
  runtime::MainRuntime runtime(2, 1);
  UpdateBroadcast broadcast(8, relay_broadcast_byte_budget(0));
  WatchValue<std::uint64_t> watch(0);
  runtime::PendingSignal notification;
  notification.notify();
  notification.notify();  // one pending signal at most
  int result = runtime.run([&]() -> boost::asio::awaitable<int> {
    auto receiver = broadcast.subscribe();
    auto watcher = watch.subscribe();
    // Publishing from another thread checks that both waiters are woken from outside the runtime.
    std::thread publisher([&] {
      broadcast.publish(std::make_shared<corvel::FeatureUpdate>());
      watch.send_modify([](std::uint64_t& value) { ++value; });
    });
    auto received = co_await receiver.receive();
    co_await watcher.changed();
    // The notification was raised before the run, so this wait returns at once and takes it,
    // leaving nothing for try_take.
    co_await notification.wait();
    publisher.join();
    EXPECT_FALSE(notification.try_take());
    // borrow_and_update reads the 1 set by the publisher's increment.
    co_return received.update&& watcher.borrow_and_update() == 1 ? 1 : 0;
  });
  EXPECT_EQ(result, 1);
}

}  // namespace
}  // namespace quennet::state
