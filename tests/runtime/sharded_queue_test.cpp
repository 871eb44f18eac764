#include "runtime/sharded_queue.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "close_race.hpp"
#include "turn_taking_producers.hpp"

namespace quennet::runtime {
namespace {

using Queue = ShardedQueue<std::string>;
using Entry = Queue::Entry;

std::vector<std::string> items_of(const std::vector<Entry>& entries) {
  std::vector<std::string> items;
  for (const Entry& entry : entries) items.push_back(entry.item);
  return items;
}

// Producers on several threads take turns, each push following the one before it on another thread,
// while the consumer takes in batches of the case's size: the items leave in the order they were
// pushed, whichever shards they went to, also to a consumer that takes one at a time and so keeps
// taking from what it staged at an earlier look at the shards.
TEST(ShardedQueue, ItemsLeaveInTheOrderTheyWereQueuedAcrossThreads) {
  struct Case {
    const char* name;
    // 0: one at a time with try_take.
    std::size_t batch;
  };
  const Case cases[] = {{"one at a time", 0}, {"in sevens", 7}, {"all there is", SIZE_MAX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int producers = 6;
    constexpr int total = 3'000;
    Queue queue(total, UINT64_MAX);
    ::quennet::testing::TurnTakingProducers senders(
        producers, total, [&](int i) { EXPECT_EQ(queue.try_push(std::to_string(i), 1), PushResult::accepted); });
    std::vector<std::string> received;
    std::vector<Entry> taken;
    while (received.size() < static_cast<std::size_t>(total)) {
      const std::size_t before = received.size();
      if (c.batch == 0) {
        if (std::optional<std::string> one = queue.try_take()) received.push_back(std::move(*one));
      } else {
        taken.clear();
        queue.take(taken, c.batch, UINT64_MAX);
        for (Entry& entry : taken) received.push_back(std::move(entry.item));
      }
      if (received.size() == before) std::this_thread::yield();
    }
    senders.join();
    for (int i = 0; i < total; ++i) ASSERT_EQ(received[i], std::to_string(i)) << "at " << i;
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.bytes(), 0u);
    EXPECT_FALSE(queue.try_take());
  }
}

// Offers of the given bytes, one after the other, against the count and the byte budget; whatever
// was refused never got in, and taking everything gives all the room back: the same offers meet the
// same answers again.
struct Offer {
  std::uint64_t bytes;
  PushResult expected;
};
struct BoundsCase {
  const char* name;
  std::size_t capacity;
  std::uint64_t max_bytes;
  std::vector<Offer> offers;
};

TEST(ShardedQueue, BoundsByCountAndBytesAndTakenItemsGiveTheirRoomBack) {
  constexpr auto accepted = PushResult::accepted;
  constexpr auto full = PushResult::full;
  constexpr auto over_bytes = PushResult::over_bytes;
  const BoundsCase cases[] = {
      {"count", 2, 1'000, {{10, accepted}, {10, accepted}, {10, full}, {1, full}}},
      {"a capacity of 0 counts as 1", 0, 1'000, {{10, accepted}, {10, full}}},
      {"bytes", 10, 100, {{60, accepted}, {50, over_bytes}, {40, accepted}, {1, over_bytes}}},
      {"an item heavier than the whole budget", 10, 100, {{101, over_bytes}, {100, accepted}}},
      {"a byte budget of 0 counts as 1", 10, 0, {{1, accepted}, {1, over_bytes}}},
      {"the count is looked at first", 1, 10, {{5, accepted}, {50, full}}},
  };
  for (const BoundsCase& c : cases) {
    SCOPED_TRACE(c.name);
    Queue queue(c.capacity, c.max_bytes);
    for (int round = 0; round < 2; ++round) {
      std::vector<std::string> kept;
      std::uint64_t kept_bytes = 0;
      for (std::size_t i = 0; i < c.offers.size(); ++i) {
        std::string item = "item " + std::to_string(i);
        const PushResult result = queue.try_push(std::move(item), c.offers[i].bytes);
        EXPECT_EQ(result, c.offers[i].expected) << "offer " << i << ", round " << round;
        if (result != PushResult::accepted) {
          EXPECT_EQ(item, "item " + std::to_string(i)) << "a refused item stays with its producer";
          continue;
        }
        kept.push_back("item " + std::to_string(i));
        kept_bytes += c.offers[i].bytes;
      }
      EXPECT_EQ(queue.size(), kept.size());
      EXPECT_EQ(queue.bytes(), kept_bytes);
      EXPECT_LE(queue.size(), queue.capacity());
      EXPECT_LE(queue.bytes(), queue.max_bytes());
      std::vector<Entry> taken;
      EXPECT_EQ(queue.take(taken, SIZE_MAX, UINT64_MAX), kept_bytes);
      EXPECT_EQ(items_of(taken), kept);
      EXPECT_EQ(queue.size(), 0u);
      EXPECT_EQ(queue.bytes(), 0u);
    }
  }
}

// A take stops at its count and bytes, before the first item that does not fit (no later one goes
// before it); items taken in flight stay in the budget until released, and a release gives back no
// more than is held.
TEST(ShardedQueue, TakingStopsAtItsLimitsAndItemsHeldInFlightStayInTheBudget) {
  Queue queue(10, 100);
  ASSERT_EQ(queue.try_push("a", 40), PushResult::accepted);
  ASSERT_EQ(queue.try_push("b", 40), PushResult::accepted);
  ASSERT_EQ(queue.try_push("c", 10), PushResult::accepted);

  std::vector<Entry> taken;
  EXPECT_EQ(queue.take(taken, 1, UINT64_MAX), 40u);
  bool left_for_bytes = false;
  EXPECT_EQ(queue.take(taken, 10, 39, &left_for_bytes), 0u);
  EXPECT_TRUE(left_for_bytes);
  EXPECT_EQ(items_of(taken), std::vector<std::string>{"a"});

  std::vector<Entry> held;
  EXPECT_EQ(queue.take_in_flight(held, 1), 40u);
  EXPECT_EQ(items_of(held), std::vector<std::string>{"b"});
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.bytes(), 10u);
  EXPECT_EQ(queue.in_flight_bytes(), 40u);
  EXPECT_EQ(queue.in_flight_items(), 1u);
  // The held item still weighs: 10 queued and 40 held leave room for 50.
  EXPECT_EQ(queue.try_push("d", 51), PushResult::over_bytes);
  EXPECT_EQ(queue.try_push("d", 50), PushResult::accepted);

  queue.release(1'000, 5);
  EXPECT_EQ(queue.in_flight_bytes(), 0u);
  EXPECT_EQ(queue.in_flight_items(), 0u);
  EXPECT_EQ(queue.bytes(), 60u);
  EXPECT_EQ(queue.try_push("e", 40), PushResult::accepted);
  taken.clear();
  queue.take(taken, SIZE_MAX, UINT64_MAX);
  EXPECT_EQ(items_of(taken), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(queue.bytes(), 0u);
}

// Producers keep pushing while the consumer closes the queue and drains it until nothing is counted
// (close_race.hpp); producers that store through a permit held across a yield widen the time between
// counting an item and storing it.
TEST(ShardedQueue, CloseAndCountAreOneDecisionSoNoAcceptedItemIsLost) {
  struct Case {
    const char* name;
    std::function<PushResult(Queue&, const std::string& item)> push;
  };
  const Case cases[] = {
      {"pushing", [](Queue& queue, const std::string& item) { return queue.try_push(std::string(item), 1); }},
      {"through permits",
       [](Queue& queue, const std::string& item) {
         Queue::Permit permit = queue.try_reserve(1);
         if (!permit) return permit.result();
         std::this_thread::yield();
         return permit.send(std::string(item));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::quennet::testing::run_close_race<Queue>(
        {[] { return std::make_unique<Queue>(1'000'000, UINT64_MAX); },
         [&](Queue& queue, const std::string& item) {
           switch (c.push(queue, item)) {
             case PushResult::accepted: return ::quennet::testing::Offered::accepted;
             case PushResult::closed: return ::quennet::testing::Offered::closed;
             case PushResult::full:
             case PushResult::over_bytes: break;
           }
           return ::quennet::testing::Offered::full;
         },
         [](Queue& queue, std::multiset<std::string>& received) {
           std::vector<Entry> taken;
           queue.take(taken, SIZE_MAX, UINT64_MAX);
           for (const Entry& entry : taken) received.insert(entry.item);
           return !taken.empty();
         }},
        100);
  }
}

// An item is counted before it is stored: when storing it throws, or its permit goes unused, its count
// and bytes are given back, nothing is left to take, and after a close the consumer is notified, so
// that a final drain waiting for the item looks again.
TEST(ShardedQueue, AnItemThatIsNeverStoredGivesItsPlaceBack) {
  struct Case {
    const char* name;
    bool close_before_store;
    // Counts an item and fails to store it.
    std::function<void(Queue&, const std::function<void()>& between)> fail;
  };
  const auto throwing = [](std::string&) { throw std::runtime_error("no memory for the item"); };
  const Case cases[] = {
      {"a push whose store throws", false,
       [&](Queue& queue, const std::function<void()>&) {
         EXPECT_THROW(queue.try_push_with(30, throwing), std::runtime_error);
       }},
      {"a permit whose store throws after the close", true,
       [&](Queue& queue, const std::function<void()>& between) {
         Queue::Permit permit = queue.try_reserve(30);
         ASSERT_TRUE(permit);
         between();
         EXPECT_THROW(permit.store(throwing), std::runtime_error);
         EXPECT_TRUE(permit) << "the place stays with the permit until it goes";
       }},
      {"a permit dropped unused after the close", true,
       [](Queue& queue, const std::function<void()>& between) {
         Queue::Permit permit = queue.try_reserve(30);
         ASSERT_TRUE(permit);
         between();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Queue queue(2, 100);
    ASSERT_EQ(queue.try_push("kept", 10), PushResult::accepted);
    const auto close = [&] {
      if (!c.close_before_store) return;
      queue.close();
      ASSERT_TRUE(queue.notifier().try_take());
    };
    c.fail(queue, close);
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.bytes(), 10u);
    EXPECT_EQ(queue.notifier().ready(), c.close_before_store);
    std::vector<Entry> taken;
    queue.take(taken, SIZE_MAX, UINT64_MAX);
    EXPECT_EQ(items_of(taken), std::vector<std::string>{"kept"});
    if (!c.close_before_store) {
      // The place given back is there again, for the count and for the bytes.
      EXPECT_EQ(queue.try_push("a", 50), PushResult::accepted);
      EXPECT_EQ(queue.try_push("b", 50), PushResult::accepted);
    }
  }
}

// The consumer asks to be woken at a count, or at the next item past a baseline: the items pushed
// after the request notify once, at the one that meets it; a request already met answers true and
// notifies nothing; a closed queue meets every request.
TEST(ShardedQueue, WakesTheConsumerOnceWhenItsRequestIsMet) {
  struct Case {
    const char* name;
    std::size_t queued_before;
    std::function<bool(Queue&)> ask;
    bool met_at_once;
    // The push (1 for the first after the request) that notifies; none within four.
    std::optional<int> notified_at;
  };
  const Case cases[] = {
      {"at 3 with 1 queued", 1, [](Queue& q) { return q.ask_wake_at(3); }, false, 2},
      {"at 1 with none queued", 0, [](Queue& q) { return q.ask_wake_at(1); }, false, 1},
      {"at 0, which counts as 1", 0, [](Queue& q) { return q.ask_wake_at(0); }, false, 1},
      {"at 2 with 2 queued", 2, [](Queue& q) { return q.ask_wake_at(2); }, true, std::nullopt},
      {"above 2 with 2 queued", 2, [](Queue& q) { return q.ask_wake_above(2); }, false, 1},
      {"above 1 with 2 queued", 2, [](Queue& q) { return q.ask_wake_above(1); }, true, std::nullopt},
      {"above 5 with 1 queued: the next item", 1, [](Queue& q) { return q.ask_wake_above(5); }, false, 1},
      {"withdrawn", 0,
       [](Queue& q) {
         const bool met = q.ask_wake_at(1);
         q.cancel_wake();
         return met;
       },
       false, std::nullopt},
      {"after the close", 0,
       [](Queue& q) {
         q.close();
         (void)q.notifier().try_take();
         return q.ask_wake_at(5) && q.ask_wake_above(5);
       },
       true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Queue queue(100, UINT64_MAX);
    for (std::size_t i = 0; i < c.queued_before; ++i) ASSERT_EQ(queue.try_push("before", 1), PushResult::accepted);
    EXPECT_EQ(c.ask(queue), c.met_at_once);
    std::optional<int> notified_at;
    for (int push = 1; push <= 4; ++push) {
      (void)queue.try_push("after", 1);
      if (queue.notifier().try_take()) {
        EXPECT_FALSE(notified_at) << "notified again at push " << push;
        notified_at = push;
      }
    }
    EXPECT_EQ(notified_at, c.notified_at);
  }
}

// A close notifies a consumer whether or not it asked, and sets the closed signal; queued items stay
// takeable and later offers are refused as closed, through permits too.
TEST(ShardedQueue, ClosingKeepsWhatIsQueuedAndRefusesTheRest) {
  Queue queue(10, 100);
  ASSERT_EQ(queue.try_push("a", 1), PushResult::accepted);
  queue.close();
  queue.close();
  EXPECT_TRUE(queue.is_closed());
  EXPECT_TRUE(queue.notifier().ready());
  EXPECT_TRUE(queue.closed_signal().ready());
  EXPECT_EQ(queue.admission_by_count(), PushResult::closed);
  EXPECT_EQ(queue.try_push("b", 1), PushResult::closed);
  EXPECT_EQ(queue.try_reserve(1).result(), PushResult::closed);
  EXPECT_EQ(queue.try_take(), "a");
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_TRUE(queue.claim_final_report());
  EXPECT_FALSE(queue.claim_final_report());
}

}  // namespace
}  // namespace quennet::runtime
