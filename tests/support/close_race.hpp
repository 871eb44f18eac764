#pragma once

// A race between producers and the consumer that closes their queue, for the queues whose close and
// count are one decision (runtime::ShardedQueue and the state's queues built on it). Producers keep
// offering while the consumer closes the queue, at a point that differs from round to round, and
// drains it until nothing is counted. Every item reported accepted must be taken exactly once, and an
// item offered after the close was seen must be refused: one accepted after the final drain would be
// lost unseen.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quennet::testing {

enum class Offered { accepted, full, closed };

template <class Queue>
struct CloseRace {
  std::function<std::unique_ptr<Queue>()> make_queue;
  // Offers the item named `key`, on the producer's thread. A producer that meets a full queue (a
  // closer kept off the processor for long lets the producers reach a bound) yields and goes on.
  std::function<Offered(Queue&, const std::string& key)> offer;
  // Moves the keys of what is stored now to `received`; false when nothing was.
  std::function<bool(Queue&, std::multiset<std::string>& received)> take;
};

template <class Queue>
void run_close_race(const CloseRace<Queue>& race, int rounds) {
  constexpr int producers = 4;
  for (int round = 0; round < rounds; ++round) {
    const std::unique_ptr<Queue> queue = race.make_queue();
    std::atomic<int> started{0};
    std::vector<std::vector<std::string>> accepted(producers);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&, p] {
        started.fetch_add(1);
        for (int i = 0, refused = 0; refused < 3; ++i) {
          const bool closed_before = queue->is_closed();
          std::string key = std::to_string(p) + ":" + std::to_string(i);
          switch (race.offer(*queue, key)) {
            case Offered::accepted:
              // Accepted although the close was seen before the offer: the decision was not one.
              EXPECT_FALSE(closed_before) << key;
              accepted[p].push_back(std::move(key));
              break;
            case Offered::full: std::this_thread::yield(); break;
            case Offered::closed: ++refused; break;
          }
        }
      });
    }
    while (started.load() < producers) std::this_thread::yield();
    // Let some items in first.
    while (queue->size() < static_cast<std::size_t>(round % 50)) std::this_thread::yield();
    queue->close();
    // The final drain: what is counted is stored or about to be, so take until nothing is counted.
    std::multiset<std::string> received;
    while (queue->size() != 0) {
      if (!race.take(*queue, received)) std::this_thread::yield();
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(queue->size(), 0u);
    EXPECT_FALSE(race.take(*queue, received)) << "stored after the final drain, round " << round;
    std::multiset<std::string> sent;
    for (const auto& keys : accepted) sent.insert(keys.begin(), keys.end());
    ASSERT_EQ(received, sent) << "round " << round;
  }
}

}  // namespace quennet::testing
