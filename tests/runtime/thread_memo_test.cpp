#include "runtime/thread_memo.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace quennet::runtime {
namespace {

using Memo = ThreadMemo<TextPairKey, std::string, std::uint64_t, 4>;

// What was remembered (or forgotten) in a slot, and what is asked of it afterwards.
struct RuleCase {
  const char* name;
  bool remembered;  // false: the slot was never filled
  bool forgotten;
  TextPairView asked;
  std::uint64_t asked_stamp;
  bool hits;
};

class ThreadMemoRule : public testing::TestWithParam<RuleCase> {};

TEST_P(ThreadMemoRule, HitsOnlyForAnEqualKeyAtAnEqualStamp) {
  const RuleCase& given = GetParam();
  Memo memo;
  Memo::Slot& slot = memo.slot(1);
  if (given.remembered) slot.remember(TextPairView{"flag", "team"}, 7, std::string("answer"));
  if (given.forgotten) slot.forget();
  EXPECT_EQ(slot.hits(given.asked, given.asked_stamp), given.hits);
  if (given.hits) {
    EXPECT_EQ(slot.value(), "answer");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadMemoRule,
    testing::Values(RuleCase{"SameKeySameStamp", true, false, {"flag", "team"}, 7, true},
                    RuleCase{"StampMovedOn", true, false, {"flag", "team"}, 8, false},
                    RuleCase{"OlderStamp", true, false, {"flag", "team"}, 6, false},
                    RuleCase{"OtherFirstText", true, false, {"flags", "team"}, 7, false},
                    RuleCase{"OtherSecondText", true, false, {"flag", "teams"}, 7, false},
                    // The texts are compared apart, not joined: "fl"+"agteam" is not "flag"+"team".
                    RuleCase{"SameBytesSplitElsewhere", true, false, {"fl", "agteam"}, 7, false},
                    RuleCase{"Forgotten", true, true, {"flag", "team"}, 7, false},
                    // An empty slot holds an empty key at stamp 0: it hits nothing.
                    RuleCase{"NeverFilledAskedForItsEmptyKey", false, false, {"", ""}, 0, false}),
    [](const testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

TEST(ThreadMemo, AnotherKeyTakesOverTheSlot) {
  Memo memo;
  Memo::Slot& slot = memo.slot(2);
  slot.remember(TextPairView{"first", "team"}, 1, std::string("one"));
  slot.remember(TextPairView{"second", "team"}, 1, std::string("two"));
  EXPECT_FALSE(slot.hits(TextPairView{"first", "team"}, 1));
  ASSERT_TRUE(slot.hits(TextPairView{"second", "team"}, 1));
  EXPECT_EQ(slot.value(), "two");
  // Hashes pick slots modulo their number; other slots keep their answers.
  EXPECT_EQ(&memo.slot(6), &slot);
  EXPECT_NE(&memo.slot(3), &slot);
  EXPECT_FALSE(memo.slot(3).hits(TextPairView{"second", "team"}, 1));
}

TEST(ThreadMemo, FillWritesOverTheHeldValueAndAFailedFillHitsNothing) {
  Memo memo;
  Memo::Slot& slot = memo.slot(0);
  slot.remember(TextPairView{"flag", "team"}, 1, std::string(64, 'x'));
  const char* storage = slot.value().data();
  slot.fill(TextPairView{"flag", "team"}, 2, [](std::string& held) {
    EXPECT_EQ(held, std::string(64, 'x'));  // the previous answer's storage, to be reused
    held.assign(32, 'y');
  });
  EXPECT_TRUE(slot.hits(TextPairView{"flag", "team"}, 2));
  EXPECT_EQ(slot.value().data(), storage);

  EXPECT_THROW(slot.fill(TextPairView{"flag", "team"}, 3,
                         [](std::string& held) {
                           held.assign("half");
                           throw std::runtime_error("no room");
                         }),
               std::runtime_error);
  EXPECT_FALSE(slot.hits(TextPairView{"flag", "team"}, 2));
  EXPECT_FALSE(slot.hits(TextPairView{"flag", "team"}, 3));
}

TEST(ThreadMemo, ForgettingOrTakingOverASlotLetsGoOfWhatItsAnswerHeld) {
  ThreadMemo<const int*, std::shared_ptr<const int>, std::monostate, 1> memo;
  auto& slot = memo.slot(0);
  auto first = std::make_shared<const int>(1);
  std::weak_ptr<const int> watch_first = first;
  slot.remember(first.get(), std::monostate{}, first);
  first.reset();
  EXPECT_FALSE(watch_first.expired());  // the slot holds it

  auto second = std::make_shared<const int>(2);
  std::weak_ptr<const int> watch_second = second;
  slot.remember(second.get(), std::monostate{}, std::move(second));
  EXPECT_TRUE(watch_first.expired());
  slot.forget();
  EXPECT_TRUE(watch_second.expired());
}

// A memo that follows a source's epoch lets go of every answer, and of what each one held, at the
// first call after the epoch moved, not only of the answers whose slots other keys take over.
TEST(ThreadMemo, AMovedEpochReleasesEverySlot) {
  ThreadMemo<const int*, std::shared_ptr<const int>, std::monostate, 4> memo;
  std::vector<std::weak_ptr<const int>> watches;
  std::vector<const int*> keys;
  auto fill = [&] {
    watches.clear();
    keys.clear();
    for (std::size_t index = 0; index < 4; ++index) {
      auto held = std::make_shared<const int>(static_cast<int>(index));
      watches.push_back(held);
      keys.push_back(held.get());
      memo.slot(index).remember(held.get(), std::monostate{}, std::move(held));
    }
  };
  auto released = [&] {
    std::size_t count = 0;
    for (const auto& watch : watches) count += watch.expired() ? 1 : 0;
    return count;
  };

  memo.follow_epoch(0);
  fill();
  memo.follow_epoch(0);  // the epoch it started at: nothing moved
  EXPECT_EQ(released(), 0u);
  memo.follow_epoch(1);
  EXPECT_EQ(released(), 4u);
  for (std::size_t index = 0; index < 4; ++index) EXPECT_FALSE(memo.slot(index).hits(keys[index], std::monostate{}));

  fill();
  memo.follow_epoch(1);
  EXPECT_EQ(released(), 0u);
  memo.release_all();
  EXPECT_EQ(released(), 4u);
}

}  // namespace
}  // namespace quennet::runtime
