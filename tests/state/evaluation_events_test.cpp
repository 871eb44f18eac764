#include "state/evaluation_events.hpp"

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "close_race.hpp"
#include "evaluation_queue_test_support.hpp"
#include "evaluator/json_writer.hpp"
#include "proto/codec.hpp"
#include "state/striped_counter.hpp"
#include "turn_taking_producers.hpp"

namespace quennet::state {
namespace {

// The feature key, as the backend will read it from the encoded event.
std::string key_of(const EncodedEvaluationEvent& event) {
  auto decoded = corvel::decode<corvel::FeatureEvaluationEvent>(event.head());
  EXPECT_TRUE(decoded);
  return decoded ? decoded->feature_key : std::string();
}

QueuedEvaluationEvent event(std::string key, std::string targeting_key = "user") {
  QueuedEvaluationEvent queued;
  queued.feature_key = std::move(key);
  queued.context.targeting_key = targeting_key;
  queued.user_context = std::move(targeting_key);
  return queued;
}

TEST(EvaluationEventQueue, AnEventThatWouldPassTheByteBudgetIsRefusedAsFull) {
  const std::string huge(500'000, 'k');
  EvaluationEventQueue queue(100, 2 * quennet::testing::queued_event_bytes(event("f", huge)) + 10'000);
  EXPECT_EQ(queue.try_send(event("a", huge)), runtime::SendResult::accepted);
  EXPECT_EQ(queue.try_send(event("b", huge)), runtime::SendResult::accepted);
  QueuedEvaluationEvent refused = event("c", huge);
  EXPECT_EQ(queue.try_send(std::move(refused)), runtime::SendResult::full);
  EXPECT_EQ(refused.feature_key, "c");  // left with the caller
  EXPECT_EQ(queue.try_send(event("small")), runtime::SendResult::accepted);
  EXPECT_EQ(queue.size(), 3u);

  // Attributes weigh what they hold, nested ones included.
  QueuedEvaluationEvent nested = event("d");
  nested.context.attributes["deep"] = boost::json::parse(R"({"list":[")" + huge + R"("]})");
  EXPECT_GT(quennet::testing::queued_event_bytes(nested), huge.size());
  EXPECT_EQ(queue.try_send(std::move(nested)), runtime::SendResult::full);

  std::vector<WeighedEvent> taken;
  queue.take(taken, 100, queue.max_bytes());
  EXPECT_EQ(taken.size(), 3u);
  EXPECT_EQ(queue.bytes(), 0u);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.try_send(event("c", huge)), runtime::SendResult::accepted);
}

TEST(EvaluationEventQueue, TakingStopsAtTheGivenCountAndBytes) {
  EvaluationEventQueue queue(10);
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(queue.try_send(event(std::string("e").append(std::to_string(i)))), runtime::SendResult::accepted);
  std::vector<WeighedEvent> taken;
  queue.take(taken, 2, queue.max_bytes());
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(key_of(taken[0].item), "e0");
  EXPECT_EQ(key_of(taken[1].item), "e1");
  bool left_for_bytes = false;
  queue.take(taken, 10, taken[0].bytes, &left_for_bytes);
  EXPECT_EQ(taken.size(), 3u);
  EXPECT_EQ(key_of(taken[2].item), "e2");
  EXPECT_TRUE(left_for_bytes);
  EXPECT_EQ(queue.size(), 2u);
}

TEST(EvaluationEventQueue, ManyProducersNeverPassTheCapacityAndNothingIsLost) {
  constexpr int producers = 8;
  constexpr int per_producer = 20'000;
  EvaluationEventQueue queue(1'000);
  std::atomic<int> accepted{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < per_producer; ++i) {
        auto result = queue.try_send(event(std::to_string(p) + ":" + std::to_string(i)));
        if (result == runtime::SendResult::accepted) accepted.fetch_add(1);
        ASSERT_LE(queue.size(), queue.capacity());
      }
    });
  }
  std::set<std::string> received;
  std::vector<WeighedEvent> taken;
  std::thread consumer([&] {
    for (;;) {
      const bool finished = done.load();
      taken.clear();
      queue.take(taken, 500, queue.max_bytes());
      for (auto& entry : taken) EXPECT_TRUE(received.insert(key_of(entry.item)).second);
      if (finished && taken.empty()) break;
    }
  });
  for (auto& thread : threads) thread.join();
  done = true;
  consumer.join();
  EXPECT_EQ(received.size(), static_cast<std::size_t>(accepted.load()));
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.bytes(), 0u);
}

// Producers on several threads take turns, each send following the one before it on another
// thread, while the consumer takes in small batches: the events leave in the order they were sent,
// whichever shards they went to.
TEST(EvaluationEventQueue, EventsLeaveInTheOrderTheyWereQueuedAcrossThreads) {
  constexpr int producers = 6;
  constexpr int total = 6'000;
  EvaluationEventQueue queue(total);
  quennet::testing::TurnTakingProducers senders(producers, total, [&](int i) {
    EXPECT_EQ(queue.try_send(event("t" + std::to_string(i))), runtime::SendResult::accepted);
  });
  std::vector<std::string> received;
  std::vector<WeighedEvent> taken;
  while (received.size() < static_cast<std::size_t>(total)) {
    taken.clear();
    queue.take(taken, 7, queue.max_bytes());
    for (auto& entry : taken) received.push_back(key_of(entry.item));
    if (taken.empty()) std::this_thread::yield();
  }
  senders.join();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) ASSERT_EQ(received[i], "t" + std::to_string(i)) << "at " << i;
  EXPECT_EQ(queue.size(), 0u);
}

// The drop counter as the endpoints raise it: more producer threads than the counter has cells,
// so that some share one, while a reader sums along. The total is the refusals, exactly.
TEST(StripedCounter, DropsCountedByManyProducersSumToTheirRefusals) {
  constexpr int producers = 40;
  constexpr int per_producer = 2'000;
  EvaluationEventQueue queue(1);
  ASSERT_EQ(queue.try_send(event("full")), runtime::SendResult::accepted);
  StripedCounter dropped;
  dropped = 5;  // counted before
  std::atomic<std::uint64_t> refused{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::uint64_t last = 0;
    while (!done.load()) {
      const std::uint64_t now = dropped.load();
      EXPECT_GE(now, last);
      last = now;
    }
  });
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < per_producer; ++i) {
        if (queue.try_send(event("late")) != runtime::SendResult::full) continue;
        refused.fetch_add(1);
        dropped.add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  done = true;
  reader.join();
  EXPECT_EQ(refused.load(), std::uint64_t{producers} * per_producer);
  EXPECT_EQ(dropped.load(), refused.load() + 5);
  dropped += 2;
  EXPECT_EQ(dropped.load(), refused.load() + 7);
}

TEST(EvaluationEventQueue, AskingForAWakeSeesWhatIsAlreadyThere) {
  EvaluationEventQueue queue(10);
  EXPECT_FALSE(queue.ask_wake_at(2));
  ASSERT_EQ(queue.try_send(event("a")), runtime::SendResult::accepted);
  EXPECT_FALSE(queue.ask_wake_at(2));
  EXPECT_TRUE(queue.ask_wake_at(1));
  queue.close();
  EXPECT_TRUE(queue.ask_wake_at(5));
  EXPECT_EQ(queue.try_send(event("b")), runtime::SendResult::closed);
}

// A consumer that keeps taken events (the flush loop's buffer) holds them within the same budget:
// the queue and its consumer together never pass it, and weight given back makes room again.
TEST(EvaluationEventQueue, EventsTheConsumerHoldsStayInTheByteBudgetUntilReleased) {
  const std::string huge(500'000, 'k');
  const std::uint64_t weight = quennet::testing::queued_event_bytes(event("a", huge));
  EvaluationEventQueue queue(100, 2 * weight + 10'000);
  ASSERT_EQ(queue.try_send(event("a", huge)), runtime::SendResult::accepted);
  ASSERT_EQ(queue.try_send(event("b", huge)), runtime::SendResult::accepted);

  std::vector<WeighedEvent> held;
  EXPECT_EQ(queue.take_in_flight(held, 1), weight);
  EXPECT_EQ(queue.bytes(), weight);
  EXPECT_EQ(queue.in_flight_bytes(), weight);
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.in_flight_items(), 1u);
  // The held event still weighs: a third huge event does not fit beside the two.
  EXPECT_EQ(queue.try_send(event("c", huge)), runtime::SendResult::full);

  queue.release(weight, 1);
  EXPECT_EQ(queue.in_flight_bytes(), 0u);
  EXPECT_EQ(queue.in_flight_items(), 0u);
  EXPECT_EQ(queue.try_send(event("c", huge)), runtime::SendResult::accepted);

  // Taken without holding, events leave the budget at once; a release of more than is held gives
  // back only what is held.
  std::vector<WeighedEvent> taken;
  queue.take(taken, 100, queue.max_bytes());
  EXPECT_EQ(taken.size(), 2u);
  queue.release(10 * weight, 10);
  EXPECT_EQ(queue.in_flight_items(), 0u);
  EXPECT_EQ(queue.bytes(), 0u);
  EXPECT_EQ(queue.in_flight_bytes(), 0u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(queue.try_send(event("d", huge)), runtime::SendResult::accepted);
}

// Producers keep sending while the consumer closes the queue and drains it until nothing is
// counted. Every event reported accepted must be taken exactly once, and after the close every
// offer is refused as closed: an event accepted after the final drain would be lost unseen.
TEST(EvaluationEventQueue, CloseAndCountAreOneDecisionSoNoAcceptedEventIsLost) {
  quennet::testing::run_close_race<EvaluationEventQueue>(
      {[] { return std::make_unique<EvaluationEventQueue>(1'000'000); },
       [](EvaluationEventQueue& queue, const std::string& key) {
         switch (queue.try_send(event(key))) {
           case runtime::SendResult::accepted: return quennet::testing::Offered::accepted;
           case runtime::SendResult::full: return quennet::testing::Offered::full;
           case runtime::SendResult::closed: break;
         }
         return quennet::testing::Offered::closed;
       },
       [](EvaluationEventQueue& queue, std::multiset<std::string>& received) {
         std::vector<WeighedEvent> taken;
         queue.take(taken, SIZE_MAX, UINT64_MAX);
         for (const auto& entry : taken) received.insert(key_of(entry.item));
         return !taken.empty();
       }},
      300);
}

// A caller that holds the variant value's text already (a stored assignment) hands it over, and the
// event is byte for byte the one written from the value itself.
TEST(EncodedEvaluationEvent, AVariantValueTextGivenByTheCallerGivesTheSameBytes) {
  const char* values[] = {R"("blue")", R"({"size":7,"color":"blue"})", R"([1,2.5,"x",null])",
                          R"({"b":{"z":[{"y":true,"x":-1}]},"a":[]})", "18446744073709551615", "false"};
  for (const char* text : values) {
    SCOPED_TRACE(text);
    QueuedEvaluationEvent queued = event("flag-a");
    queued.context.attributes = boost::json::parse(R"({"plan":"gold","n":1.5,"o":{"k":[1]}})").as_object();
    queued.variant = "a";
    queued.variant_value = boost::json::parse(text);
    const EncodedEvaluationEvent written(view_of(queued));
    const std::string value_text = evaluator::to_json_text(*queued.variant_value);
    EvaluationEventView view = view_of(queued);
    view.variant_value_text = value_text;
    const EncodedEvaluationEvent given(view);
    EXPECT_EQ(given.head(), written.head());
    EXPECT_EQ(given.tail(), written.tail());
    auto decoded = corvel::decode<corvel::FeatureEvaluationEvent>(std::string(given.head()) + std::string(given.tail()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->variant_value, value_text);
  }
}

}  // namespace
}  // namespace quennet::state
