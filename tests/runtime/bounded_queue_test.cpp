/*
 * Tests the bounded queue: capacity limits, send order while the storage wraps, batched receives,
 * closing, reserved places (permits), sender and receiver ends, cancellation, and a multi-thread
 * stress run. Most tests drive an io_context with settle or run_to_end to observe waiters at each
 * step, while the stress test runs on the MainRuntime pool. The shown checks expect the queue to
 * keep send order and never hold more than its capacity. They also expect refused values to stay
 * with the caller and receivers to drain a closed queue before getting an empty batch.
 */
#include "runtime/bounded_queue.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/time_source.hpp"
#include "test_support.hpp"

namespace quennet::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CancellableTask;
using testing::CancelWay;
using testing::Outcome;
using testing::record_into;
using testing::settle;

using Batch = std::vector<int>;

// Parameterised on the queue's capacity.
class QueueFullness : public ::testing::TestWithParam<std::size_t> {};

TEST_P(QueueFullness, AnswersFullAtCapacityAndAcceptsAgainAfterAReceive) {
  const std::size_t capacity = GetParam();
  BoundedQueue<int> queue(capacity);
  // Fills every place, so the next send must be refused.
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(queue.try_send(static_cast<int>(i)), SendResult::accepted);
  EXPECT_EQ(queue.try_send(-1), SendResult::full);
  EXPECT_EQ(queue.size(), capacity);

  // One receive frees exactly one place: one more send is accepted and the following one is
  // refused.
  EXPECT_EQ(queue.try_receive_batch(1), Batch{0});
  EXPECT_EQ(queue.try_send(-2), SendResult::accepted);
  EXPECT_EQ(queue.try_send(-3), SendResult::full);
  EXPECT_EQ(queue.size(), capacity);

  Batch all = queue.try_receive_batch(capacity + 10);
  ASSERT_EQ(all.size(), capacity);
  EXPECT_EQ(all.back(), -2);  // the refused items never got in
}

// Capacities include 1 and both sides of 16, so a full queue is tested at a power of two and just
// past it.
INSTANTIATE_TEST_SUITE_P(Capacities, QueueFullness, ::testing::Values(1, 3, 16, 17, 100),
                         [](const auto& info) { return "capacity_" + std::to_string(info.param); });

TEST(BoundedQueue, KeepsSendOrderWhileTheStorageWrapsAndGrows) {
  // A capacity that is not a power of two makes the storage grow 16 -> 32 -> 40 with wrapped contents.
  BoundedQueue<int> queue(40);
  std::deque<int> model;
  // A fixed seed makes the run repeatable, and the deque models what the queue should hold at
  // every step.
  std::uint32_t random = 12345;
  // Linear congruential step; the high bits taken modulo 100 give a value from 0 to 99.
  auto next_random = [&] { return random = random * 1103515245u + 12345u, (random >> 16) % 100; };
  int next_value = 0;
  for (int step = 0; step < 5000; ++step) {
    // About 60% sends against 40% receives, so the queue often fills to 40 and refuses.
    if (next_random() < 60) {
      SendResult expected = model.size() == 40 ? SendResult::full : SendResult::accepted;
      ASSERT_EQ(queue.try_send(next_value), expected) << "step " << step;
      if (expected == SendResult::accepted) model.push_back(next_value);
      ++next_value;
    } else {
      // Batch limits run from 1 to 7.
      std::size_t limit = 1 + next_random() % 7;
      Batch batch = queue.try_receive_batch(limit);
      // A batch takes min(limit, queued): with limit 5 and 3 items queued it returns 3.
      ASSERT_EQ(batch.size(), std::min(limit, model.size())) << "step " << step;
      for (int value : batch) {
        ASSERT_EQ(value, model.front()) << "step " << step;
        model.pop_front();
      }
    }
    ASSERT_EQ(queue.size(), model.size());
  }
}

TEST(BoundedQueue, RefusedValueIsLeftWithTheCaller) {
  BoundedQueue<std::unique_ptr<int>> queue(1);
  ASSERT_EQ(queue.try_send(std::make_unique<int>(1)), SendResult::accepted);
  auto refused = std::make_unique<int>(2);
  EXPECT_EQ(queue.try_send(std::move(refused)), SendResult::full);
  // The refused value was not consumed by the move: a full queue leaves it with the caller, and so
  // does a closed one below.
  ASSERT_NE(refused, nullptr);
  queue.close();
  EXPECT_EQ(queue.try_send(std::move(refused)), SendResult::closed);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(*refused, 2);
}

TEST(BoundedQueue, RejectsZeroCapacityAndEmptyBatches) {
  EXPECT_THROW(BoundedQueue<int>(0), std::invalid_argument);
  BoundedQueue<int> queue(4);
  EXPECT_THROW(queue.try_receive_batch(0), std::invalid_argument);
  asio::io_context context;
  // The waiting receive rejects a zero limit the same way.
  EXPECT_THROW(testing::run_to_end(context, queue.receive_batch(0)), std::invalid_argument);
}

TEST(BoundedQueue, BatchesHonourTheLimit) {
  BoundedQueue<int> queue(100);
  for (int i = 0; i < 10; ++i) queue.try_send(i);
  asio::io_context context;
  EXPECT_EQ(testing::run_to_end(context, queue.receive_batch(4)), (Batch{0, 1, 2, 3}));
  EXPECT_EQ(testing::run_to_end(context, queue.receive_batch(4)), (Batch{4, 5, 6, 7}));
  // A batch returns fewer items than the limit when fewer are queued: 10 items in batches of 4
  // come out as 4, 4 and 2.
  EXPECT_EQ(testing::run_to_end(context, queue.receive_batch(4)), (Batch{8, 9}));
  EXPECT_EQ(queue.size(), 0u);
}

TEST(BoundedQueue, ClosedQueueRefusesThenDrainsThenAnswersEmpty) {
  BoundedQueue<int> queue(10);
  for (int i = 0; i < 5; ++i) queue.try_send(i);
  queue.close();
  // Closing twice is accepted.
  queue.close();
  EXPECT_TRUE(queue.is_closed());
  EXPECT_EQ(queue.try_send(99), SendResult::closed);

  asio::io_context context;
  EXPECT_EQ(testing::run_to_end(context, queue.receive_batch(2)), (Batch{0, 1}));
  EXPECT_EQ(testing::run_to_end(context, queue.receive_batch(2)), (Batch{2, 3}));
  EXPECT_EQ(testing::run_to_end(context, queue.receive_batch(2)), (Batch{4}));
  // Once drained, a closed queue answers an empty batch at once instead of waiting.
  EXPECT_EQ(testing::run_to_end(context, queue.receive_batch(2)), Batch{});
  EXPECT_TRUE(queue.try_receive_batch(2).empty());
}

TEST(BoundedQueue, WaitingReceiversWakeOnSendAndOnClose) {
  asio::io_context context;
  // Built on the context's executor, so waiters are resumed through it.
  BoundedQueue<int> queue(context.get_executor(), 10);
  Outcome<Batch> first, second;
  asio::co_spawn(context, queue.receive_batch(10), record_into(first));
  asio::co_spawn(context, queue.receive_batch(10), record_into(second));
  settle(context);
  ASSERT_FALSE(first.done);
  ASSERT_FALSE(second.done);

  queue.try_send(7);
  settle(context);
  ASSERT_TRUE(first.done);
  EXPECT_EQ(*first.value, Batch{7});
  // One item wakes one receiver, and the other keeps waiting.
  EXPECT_FALSE(second.done);

  queue.close();
  settle(context);
  ASSERT_TRUE(second.done);
  // Close wakes the remaining receiver with an empty batch.
  EXPECT_EQ(*second.value, Batch{});
  // No handlers are left pending on the context.
  EXPECT_TRUE(testing::runs_dry(context));
}

TEST(BoundedQueue, WaitingSendWaitsForRoomAndFailsOnClose) {
  asio::io_context context;
  BoundedQueue<int> queue(context.get_executor(), 2);
  // With room free, the waiting send completes at once.
  ASSERT_EQ(testing::run_to_end(context, queue.send(1)), SendResult::accepted);
  ASSERT_EQ(queue.try_send(2), SendResult::accepted);

  Outcome<SendResult> blocked, also_blocked;
  asio::co_spawn(context, queue.send(3), record_into(blocked));
  asio::co_spawn(context, queue.send(4), record_into(also_blocked));
  settle(context);
  ASSERT_FALSE(blocked.done);
  EXPECT_EQ(queue.try_receive_batch(1), Batch{1});
  settle(context);
  ASSERT_TRUE(blocked.done);
  EXPECT_EQ(*blocked.value, SendResult::accepted);
  EXPECT_FALSE(also_blocked.done);  // the room went to the first waiter

  queue.close();
  settle(context);
  ASSERT_TRUE(also_blocked.done);
  EXPECT_EQ(*also_blocked.value, SendResult::closed);
  // Closing refuses the waiting send, but items already queued, 2 and 3, stay for receivers.
  EXPECT_EQ(queue.try_receive_batch(10), (Batch{2, 3}));
  EXPECT_TRUE(testing::runs_dry(context));
}

TEST(BoundedQueue, ReservedPlacesCountAgainstTheCapacityAndAreFilledWithoutRefusal) {
  asio::io_context context;
  BoundedQueue<std::unique_ptr<int>> queue(context.get_executor(), 2);
  // reserve takes a place and returns a permit to fill it later.
  auto first = testing::run_to_end(context, queue.reserve());
  ASSERT_TRUE(first);
  EXPECT_EQ(first.result(), SendResult::accepted);
  {
    auto second = testing::run_to_end(context, queue.reserve());
    ASSERT_TRUE(second);
    // Two permits hold both places, so a plain send is refused.
    EXPECT_EQ(queue.free_slots(), 0u);
    EXPECT_EQ(queue.try_send(std::make_unique<int>(0)), SendResult::full);
  }  // an unused permit gives its place back
  EXPECT_EQ(queue.free_slots(), 1u);

  // A receiver does not see the end while a reserved place may still be filled.
  queue.close();
  EXPECT_EQ(testing::run_to_end(context, queue.reserve()).result(), SendResult::closed);
  Outcome<std::vector<std::unique_ptr<int>>> receiving;
  asio::co_spawn(context, queue.receive_batch(5), record_into(receiving));
  settle(context);
  // The queue is closed and empty, yet the receive waits because `first` may still fill its place.
  ASSERT_FALSE(receiving.done);
  first.send(std::make_unique<int>(7));
  // A permit is spent once it sends.
  EXPECT_FALSE(first);
  settle(context);
  ASSERT_TRUE(receiving.done);
  ASSERT_EQ(receiving.value->size(), 1u);
  EXPECT_EQ(*receiving.value->front(), 7);
  // Closed, drained and with no permit outstanding, the queue is finished.
  EXPECT_TRUE(queue.is_finished());
  // Sending twice through one permit throws logic_error.
  EXPECT_THROW(first.send(std::make_unique<int>(8)), std::logic_error);

  // The waiting form waits for room, and answers an empty permit once the queue closed.
  BoundedQueue<int> small(context.get_executor(), 1);
  ASSERT_EQ(small.try_send(1), SendResult::accepted);
  Outcome<BoundedQueue<int>::Permit> reserving;
  asio::co_spawn(context, small.reserve(), record_into(reserving));
  settle(context);
  ASSERT_FALSE(reserving.done);
  small.try_receive_batch(1);
  settle(context);
  ASSERT_TRUE(reserving.done);
  ASSERT_TRUE(*reserving.value);
  reserving.value->send(2);
  Outcome<BoundedQueue<int>::Permit> refused;
  asio::co_spawn(context, small.reserve(), record_into(refused));
  settle(context);
  small.close();
  settle(context);
  ASSERT_TRUE(refused.done);
  // The permit handed out at close is empty and reports closed.
  EXPECT_FALSE(*refused.value);
  EXPECT_EQ(refused.value->result(), SendResult::closed);
  EXPECT_EQ(small.try_receive_batch(5), Batch{2});
  EXPECT_TRUE(testing::runs_dry(context));
}

TEST(BoundedQueue, ClosesWhenTheLastSenderOrTheReceiverGoes) {
  asio::io_context context;
  {
    // make_queue returns a sender end and a receiver end that share one queue.
    auto [sender, receiver] = make_queue<int>(4);
    auto copy = sender;
    ASSERT_EQ(copy.try_send(1), SendResult::accepted);
    auto permit = testing::run_to_end(context, copy.reserve());
    sender.reset();
    // The copy still counts as a sender, so the queue stays open.
    EXPECT_FALSE(receiver.is_closed());
    { auto moved = std::move(copy); }
    // Destroying the last sender closes the queue.
    EXPECT_TRUE(receiver.is_closed());
    EXPECT_FALSE(receiver.is_finished());  // the permit keeps the queue and its place alive
    permit.send(2);
    EXPECT_EQ(receiver.try_receive_batch(5), (Batch{1, 2}));
    EXPECT_TRUE(receiver.is_finished());
  }
  {
    auto ends = make_queue<int>(4);
    // Replacing the receiver with a default one drops the receiver end, so the queue closes for
    // senders.
    ends.receiver = BoundedQueue<int>::Receiver();
    EXPECT_EQ(ends.sender.try_send(1), SendResult::closed);
    EXPECT_EQ(testing::run_to_end(context, ends.sender.reserve()).result(), SendResult::closed);
  }
}

class QueueCancellation : public ::testing::TestWithParam<CancelWay> {};

TEST_P(QueueCancellation, CancelledReceiveTakesNothingAndPassesNoWakeUpBy) {
  asio::io_context context;
  BoundedQueue<int> queue(10);
  bool received_something = false;
  auto cancelled_receiver = [&]() -> asio::awaitable<void> {
    co_await queue.receive_batch(10);
    received_something = true;
  };
  CancellableTask cancelled(context, GetParam(), cancelled_receiver());
  settle(context);
  // Registered before the other receiver: a wake-up spent on it would be lost.
  Outcome<Batch> other;
  asio::co_spawn(context, queue.receive_batch(10), record_into(other));
  settle(context);
  ASSERT_FALSE(cancelled.done());

  cancelled.cancel();
  settle(context);
  ASSERT_TRUE(cancelled.done());
  EXPECT_TRUE(cancelled.aborted());
  EXPECT_FALSE(received_something);
  // The other receiver is still waiting, since nothing has been sent yet.
  EXPECT_FALSE(other.done);

  // The single item goes to the other receiver, showing the cancelled one left no wake-up behind.
  queue.try_send(5);
  settle(context);
  ASSERT_TRUE(other.done);
  EXPECT_EQ(*other.value, Batch{5});
  EXPECT_TRUE(testing::runs_dry(context));
}

INSTANTIATE_TEST_SUITE_P(Ways, QueueCancellation,
                         ::testing::Values(CancelWay::abort_handle, CancelWay::cancellation_signal),
                         [](const auto& info) { return std::string(testing::name_of(info.param)); });

TEST(BoundedQueue, ReceiveLosingARaceAgainstASleepLeavesTheItemQueued) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context context;
  BoundedQueue<int> queue(10);
  auto race = [&]() -> asio::awaitable<std::size_t> {
    // Nothing is sent, so the sleep wins at index 1 and the losing receive is cancelled.
    auto winner = co_await (queue.receive_batch(10) || system_time_source()->sleep_for(1ms));
    co_return winner.index();
  };
  EXPECT_EQ(testing::run_to_end(context, race()), 1u);
  queue.try_send(3);
  // The item sent after the race is still queued, so the cancelled receive took nothing.
  EXPECT_EQ(queue.try_receive_batch(10), Batch{3});
}

TEST(BoundedQueue, ManyProducersAndConsumersAgreeOnEveryItem) {
  constexpr int producers = 4;
  constexpr int per_producer = 20000;
  constexpr int consumers = 3;
  MainRuntime runtime(4, 1);
  // Capacity 256 is small against 80000 items, so producers often get full answers and must retry.
  BoundedQueue<std::pair<int, int>> queue(runtime.executor(), 256);

  struct Seen {
    std::vector<std::vector<int>> by_producer = std::vector<std::vector<int>>(producers);
  };
  std::vector<std::promise<Seen>> done(consumers);
  for (int c = 0; c < consumers; ++c) {
    asio::co_spawn(
        runtime.executor(),
        [&queue]() -> asio::awaitable<Seen> {
          Seen seen;
          for (;;) {
            auto batch = co_await queue.receive_batch(100);
            if (batch.empty()) co_return seen;
            // Each consumer records sequence numbers per producer, in the order it received them.
            for (auto [producer, sequence] : batch) seen.by_producer[producer].push_back(sequence);
          }
        },
        [&done, c](std::exception_ptr error, Seen seen) {
          if (error)
            done[c].set_exception(error);
          else
            done[c].set_value(std::move(seen));
        });
  }

  std::atomic<std::uint64_t> full_answers{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int sequence = 0; sequence < per_producer;) {
        SendResult result = queue.try_send({p, sequence});
        // The queue is closed only after every producer thread has joined, so closed must never be
        // seen here.
        ASSERT_NE(result, SendResult::closed);
        if (result == SendResult::accepted)
          ++sequence;
        else {
          ++full_answers;
          // On full, the producer yields and retries the same sequence number.
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Closing after all sends lets consumers drain the queue and stop on their empty batch.
  queue.close();

  std::vector<std::vector<bool>> received(producers, std::vector<bool>(per_producer, false));
  std::size_t total = 0;
  for (auto& promise : done) {
    Seen seen = promise.get_future().get();
    for (int p = 0; p < producers; ++p) {
      const auto& sequences = seen.by_producer[p];
      for (std::size_t i = 0; i < sequences.size(); ++i) {
        if (i > 0) {
          // Within one consumer, each producer's numbers must rise, because the queue keeps send
          // order.
          ASSERT_LT(sequences[i - 1], sequences[i]) << "one consumer saw producer " << p << " out of order";
        }
        // No item may be received twice, by the same consumer or by another.
        ASSERT_FALSE(received[p][sequences[i]]) << "item received twice";
        received[p][sequences[i]] = true;
      }
      total += sequences.size();
    }
  }
  // 4 * 20000 = 80000 items in total, so none were lost.
  EXPECT_EQ(total, static_cast<std::size_t>(producers) * per_producer);
  EXPECT_EQ(queue.size(), 0u);
  // Reports how often producers met a full queue, as a test property.
  RecordProperty("full_answers", std::to_string(full_answers.load()));
}

}  // namespace
}  // namespace quennet::runtime
