#include "state/assignments.hpp"

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "close_race.hpp"
#include "state_test_support.hpp"

namespace quennet::state {
namespace {

using namespace std::chrono_literals;

AssignmentRecord record(std::string variant) {
  return AssignmentRecord{variant, boost::json::value(variant), evaluator::EvaluationReason::SPLIT};
}

AssignmentRow row(std::string feature_id, std::string user = "user") {
  return AssignmentRow{std::move(user), std::move(feature_id), "env", std::string("on"), true};
}

TEST(GenerationMap, CountsFromZeroAndNeverLosesAnIncrement) {
  GenerationMap map;
  EXPECT_EQ(map.current("f"), 0u);
  increment_key_counter(map, "f");
  EXPECT_EQ(map.current("f"), 1u);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) map.increment("shared");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(map.current("shared"), 4000u);
}

TEST(AssignmentCache, ServesARecordOnlyWhileItsStampIsCurrent) {
  AssignmentCache cache(100, std::nullopt);
  // Stamped 0 before the flag was ever counted: stale after the first bump.
  put_assignment(cache, "user", "f", "env", record("blue"));
  auto found = get_assignment(cache, "user", "f", "env");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->variant, "blue");
  EXPECT_EQ(found->reason, evaluator::EvaluationReason::SPLIT);
  EXPECT_FALSE(get_assignment(cache, "user", "f", "other-env"));

  increment_key_counter(cache.assignment_generations, "f");
  EXPECT_FALSE(get_assignment(cache, "user", "f", "env"));
  put_assignment(cache, "user", "f", "env", record("green"));
  ASSERT_TRUE(get_assignment(cache, "user", "f", "env"));
  EXPECT_EQ(get_assignment(cache, "user", "f", "env")->variant, "green");
}

// A thread reads a flag's generation again without the map's lock: every advance makes an earlier
// stamp stale, the first one (which makes the counter) too, while an entry made for another flag
// changes nothing and another cache's advances do not count.
TEST(AssignmentCache, EveryReadSeesTheFlagsCurrentGeneration) {
  AssignmentCache cache(100, std::nullopt);
  AssignmentCache other(100, std::nullopt);
  for (int round = 0; round < 3; ++round) {
    put_assignment(cache, "user", "f", "env", record("blue"));
    put_assignment(other, "user", "f", "env", record("blue"));
    ASSERT_TRUE(get_assignment(cache, "user", "f", "env")) << round;
    if (round == 0) {
      increment_key_counter(cache.assignment_generations, "g");
      EXPECT_TRUE(get_assignment(cache, "user", "f", "env"));
    }
    increment_key_counter(cache.assignment_generations, "f");
    EXPECT_FALSE(get_assignment(cache, "user", "f", "env")) << round;
    EXPECT_TRUE(get_assignment(other, "user", "f", "env")) << round;
  }
}

TEST(AssignmentCache, KeysWithABarInsideDoNotCollide) {
  AssignmentCache cache(100, std::nullopt);
  // Joined with "|" both would read "a|b|c|d".
  put_assignment(cache, "c|d", "a", "b", record("first"));
  put_assignment(cache, "d", "a", "b|c", record("second"));
  EXPECT_EQ(get_assignment(cache, "c|d", "a", "b")->variant, "first");
  EXPECT_EQ(get_assignment(cache, "d", "a", "b|c")->variant, "second");
  EXPECT_EQ(cache.assignments.entry_count(), 2u);
}

TEST(AssignmentCache, IdleEntriesExpire) {
  testing::Clocks clocks;
  AssignmentCache cache(100, std::chrono::nanoseconds(600s), clocks.time);
  put_assignment(cache, "user", "f", "env", record("blue"));
  clocks.advance(599s);
  EXPECT_TRUE(get_assignment(cache, "user", "f", "env"));
  clocks.advance(599s);
  EXPECT_TRUE(get_assignment(cache, "user", "f", "env"));
  clocks.advance(600s);
  EXPECT_FALSE(get_assignment(cache, "user", "f", "env"));
}

TEST(AssignmentQueue, BoundsRowsAndCountsDrops) {
  AssignmentQueue queue(2);
  push_assignment_row(queue, row("f", "u1"));
  push_assignment_row(queue, row("f", "u2"));
  push_assignment_row(queue, row("f", "u3"));
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.dropped.load(), 1u);
  auto first = pop_assignment_row(queue);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->row.user_id, "u1");
  push_assignment_row(queue, row("f", "u4"));
  EXPECT_EQ(queue.dropped.load(), 1u);
  EXPECT_EQ(pop_assignment_row(queue)->row.user_id, "u2");
  EXPECT_EQ(pop_assignment_row(queue)->row.user_id, "u4");
  EXPECT_FALSE(pop_assignment_row(queue));
  EXPECT_EQ(queue.size(), 0u);

  AssignmentQueue smallest(0);
  EXPECT_EQ(smallest.capacity(), 1u);
}

TEST(AssignmentQueue, RowsCarryTheQueueGenerationOfTheirFlag) {
  AssignmentQueue queue(10);
  push_assignment_row(queue, row("f"));
  increment_key_counter(queue.queue_generations, "f");
  push_assignment_row(queue, row("f"));
  auto old_row = pop_assignment_row(queue);
  auto new_row = pop_assignment_row(queue);
  EXPECT_EQ(old_row->stamp, 0u);
  EXPECT_EQ(new_row->stamp, 1u);
  // The flush loop keeps a row only while its stamp is current.
  EXPECT_NE(old_row->stamp, queue.queue_generations.current("f"));
  EXPECT_EQ(new_row->stamp, queue.queue_generations.current("f"));
}

TEST(AssignmentQueue, ConcurrentPushesNeverPassTheCapacity) {
  AssignmentQueue queue(1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) push_assignment_row(queue, row("f", std::to_string(t * 1000 + i)));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(queue.size(), 1000u);
  EXPECT_EQ(queue.dropped.load(), 1000u);
  std::size_t popped = 0;
  while (pop_assignment_row(queue)) ++popped;
  EXPECT_EQ(popped, 1000u);
}

TEST(AssignmentCache, StaysWithinItsByteBudgetWhateverTheKeys) {
  const std::string huge(1'000'000, 'k');
  const std::uint64_t budget = 3'500'000;
  AssignmentCache cache(50'000, std::nullopt, nullptr, budget);
  for (int i = 0; i < 20; ++i) put_assignment(cache, huge + std::to_string(i), "f", "env", record("blue"));
  EXPECT_LE(cache.assignments.total_weight(), budget);
  EXPECT_EQ(cache.assignments.entry_count(), 3u);
  // The newest stay; the oldest made room for them.
  EXPECT_TRUE(get_assignment(cache, huge + "19", "f", "env"));
  EXPECT_FALSE(get_assignment(cache, huge + "0", "f", "env"));

  // A value of request size weighs as much as a key of that size.
  AssignmentRecord heavy = record("blue");
  heavy.value = boost::json::value(huge);
  put_assignment(cache, "user", "f", "env", heavy);
  EXPECT_LE(cache.assignments.total_weight(), budget);
  EXPECT_TRUE(get_assignment(cache, "user", "f", "env"));

  // An entry heavier than the whole budget is not kept; the older value it replaces goes as well.
  put_assignment(cache, "small", "f", "env", record("green"));
  AssignmentRecord too_heavy = record("red");
  too_heavy.value = boost::json::value(std::string(4'000'000, 'v'));
  put_assignment(cache, "small", "f", "env", too_heavy);
  EXPECT_FALSE(get_assignment(cache, "small", "f", "env"));
  EXPECT_LE(cache.assignments.total_weight(), budget);

  cache.assignments.invalidate_all();
  EXPECT_EQ(cache.assignments.total_weight(), 0u);
}

TEST(AssignmentQueue, ARowThatWouldPassTheByteBudgetIsRefusedAndCounted) {
  const std::uint64_t small = estimated_row_bytes(row("f"));
  AssignmentQueue queue(100, 3 * small + 1'000'000);
  // A targeting key of request size: two fit, the third would pass the budget.
  const std::string huge(400'000, 'u');
  push_assignment_row(queue, row("f", huge + "1"));
  push_assignment_row(queue, row("f", huge + "2"));
  push_assignment_row(queue, row("f", huge + "3"));
  EXPECT_EQ(queue.size(), 2u);
  // Counted apart from the rows that find the queue full, so that the log can say why.
  EXPECT_EQ(queue.dropped_for_bytes.load(), 1u);
  EXPECT_EQ(queue.dropped.load(), 0u);
  // Small rows still fit in what is left.
  push_assignment_row(queue, row("f", "small"));
  EXPECT_EQ(queue.size(), 3u);
  // Taking a row gives its bytes back.
  (void)pop_assignment_row(queue);
  push_assignment_row(queue, row("f", huge + "4"));
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.dropped_for_bytes.load(), 1u);
  while (pop_assignment_row(queue)) {
  }
  EXPECT_EQ(queue.bytes(), 0u);
  // One row larger than the whole budget never fits.
  push_assignment_row(queue, row("f", std::string(2'000'000, 'x')));
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.dropped_for_bytes.load(), 2u);
  EXPECT_EQ(queue.dropped.load(), 0u);
}

TEST(AssignmentQueue, RowsPushedBackKeepTheirStampAndClosingRefusesRows) {
  AssignmentQueue queue(10);
  push_assignment_row(queue, row("f", "u1"));
  auto taken = pop_assignment_row(queue);
  increment_key_counter(queue.queue_generations, "f");
  EXPECT_EQ(push_back_assignment_row(queue, std::move(*taken)), runtime::PushResult::accepted);
  EXPECT_EQ(pop_assignment_row(queue)->stamp, 0u);

  queue.close();
  EXPECT_TRUE(queue.is_closed());
  push_assignment_row(queue, row("f", "late"));
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.dropped.load(), 1u);
}

// A row put back goes behind a row of its key queued meanwhile, but keeps its age: the other row
// is still the newer.
TEST(AssignmentQueue, ARowPushedBackKeepsTheTimeItWasFirstQueued) {
  AssignmentQueue queue(10);
  push_assignment_row(queue, row("f", "u1"));
  auto older = pop_assignment_row(queue);
  ASSERT_TRUE(older);
  const std::uint64_t first_queued = older->queued_at;
  EXPECT_NE(first_queued, 0u);
  push_assignment_row(queue, row("f", "u1"));
  ASSERT_EQ(push_back_assignment_row(queue, std::move(*older)), runtime::PushResult::accepted);
  auto newer = pop_assignment_row(queue);
  auto put_back = pop_assignment_row(queue);
  ASSERT_TRUE(newer && put_back);
  EXPECT_EQ(put_back->queued_at, first_queued);
  EXPECT_LT(put_back->queued_at, newer->queued_at);
}

// Producers keep pushing while the consumer closes the queue and drains it until nothing is
// counted. Every row reported accepted must be taken exactly once, and a row offered after the
// close was seen is refused: a row accepted after the final drain would be lost unseen.
TEST(AssignmentQueue, ARowAcceptedBeforeTheCloseIsTakenByTheFinalDrainAndNoneAfterIt) {
  quennet::testing::run_close_race<AssignmentQueue>(
      {[] { return std::make_unique<AssignmentQueue>(1'000'000); },
       [](AssignmentQueue& queue, const std::string& user) {
         return push_back_assignment_row(queue, StampedAssignmentRow{0, row("f", user)}) ==
                        runtime::PushResult::accepted
                    ? quennet::testing::Offered::accepted
                    : quennet::testing::Offered::closed;
       },
       [](AssignmentQueue& queue, std::multiset<std::string>& received) {
         auto taken = pop_assignment_row(queue);
         if (taken) received.insert(taken->row.user_id);
         return taken.has_value();
       }},
      300);
}

}  // namespace
}  // namespace quennet::state

namespace quennet::state {
namespace {

evaluator::FlagDefinitionHandle with_variant(const corvel::FeatureFull& feature) {
  evaluator::FlagDefinitionData data;
  data.id = feature.id;
  data.key = feature.key;
  data.active = data.enabled = true;
  data.variants.push_back(evaluator::FlagVariant{"on", boost::json::value(feature.description)});
  return evaluator::prepare_flag_definition(std::move(data));
}

TEST(AssignmentCache, AnAnswerOfAReplacedDefinitionIsNotStoredUnderTheNewGeneration) {
  MappedFeatureCache store(100, &with_variant);
  AssignmentCache cache(100, std::nullopt);
  auto old_flag = std::make_shared<corvel::FeatureFull>();
  old_flag->id = "id-1";
  old_flag->key = "flag";
  old_flag->description = "old";
  // An evaluation works on a copy of the stored definition with its dependencies attached.
  auto evaluated_old = std::make_shared<evaluator::FlagDefinition>(*store.cache_feature(old_flag));

  // The update stream replaces the definition, then advances the generation, while the
  // evaluation of the old one is still on its way to storing its answer.
  auto new_flag = std::make_shared<corvel::FeatureFull>(*old_flag);
  new_flag->description = "new";
  auto evaluated_new = std::make_shared<evaluator::FlagDefinition>(*store.cache_feature(new_flag));
  increment_key_counter(cache.assignment_generations, "id-1");

  put_assignment_if_current(cache, store, "user", *evaluated_old, "env", record("old"));
  EXPECT_EQ(get_assignment(cache, "user", "id-1", "env"), nullptr);
  put_assignment_if_current(cache, store, "user", *evaluated_new, "env", record("new"));
  auto stored = get_assignment(cache, "user", "id-1", "env");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->variant, "new");
}

// A flag fetched for a request and not stored (another team's, or any before a team is bound) keeps
// its assignment under the flag's generation, until that moves on.
TEST(AssignmentCache, AnAnswerOfAFetchedFlagIsStored) {
  MappedFeatureCache store(100, &with_variant);
  AssignmentCache cache(100, std::nullopt);
  corvel::FeatureFull fetched;
  fetched.id = "id-fetched";
  fetched.key = "fetched";
  const evaluator::FlagDefinition evaluated(*with_variant(fetched));

  put_assignment_if_current(cache, store, "user", evaluated, "env", record("blue"));
  auto stored = get_assignment(cache, "user", "id-fetched", "env");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->variant, "blue");

  // The same flag fetched again, its rules built afresh: the earlier assignment stands.
  const evaluator::FlagDefinition fetched_again(*with_variant(fetched));
  put_assignment_if_current(cache, store, "other", fetched_again, "env", record("green"));
  ASSERT_NE(get_assignment(cache, "other", "id-fetched", "env"), nullptr);
  EXPECT_EQ(get_assignment(cache, "other", "id-fetched", "env")->variant, "green");
  EXPECT_EQ(get_assignment(cache, "user", "id-fetched", "env")->variant, "blue");

  // Disabled once (or stored by the update stream): what was kept is stale.
  increment_key_counter(cache.assignment_generations, "id-fetched");
  EXPECT_EQ(get_assignment(cache, "user", "id-fetched", "env"), nullptr);
}

}  // namespace
}  // namespace quennet::state
