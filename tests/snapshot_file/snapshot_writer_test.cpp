// The periodic writer on manual time: its first tick at once, later ticks only for changes, a
// notification writing at once, missed ticks delayed, and the warning of a full feature store.

#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "eventually.hpp"
#include "runtime/time_source.hpp"
#include "snapshot_file/local_snapshot.hpp"
#include "snapshot_test_support.hpp"

namespace quennet::snapshot_file {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;

corvel::FeatureFull flag(std::string key) {
  corvel::FeatureFull feature;
  feature.id = "id-" + key;
  feature.key = std::move(key);
  feature.team_id = "team-a";
  return feature;
}

class SnapshotWriterTest : public testing::SnapshotFixture {
 protected:
  void start(std::uint64_t feature_capacity = 10000) {
    state_ = build();
    state::check_reported_team(*state_->stores.team_binding, "team-a", false);
    make_live(*state_);
    state_->signals.store_changed.mark();
    config::SnapshotConfig snapshot;
    snapshot.dir = directory_.string();
    snapshot.write_interval_secs = 30;
    boost::asio::co_spawn(
        strand_, run_snapshot_writer(state_, snapshot, feature_capacity),
        boost::asio::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr) { stopped_.set_value(); }));
  }
  void TearDown() override {
    if (state_) {
      boost::asio::post(strand_, [this] { stop_.emit(boost::asio::cancellation_type::terminal); });
      EXPECT_EQ(stopped_.get_future().wait_for(10s), std::future_status::ready);
    }
    SnapshotFixture::TearDown();
  }

  // The writer is idle again: it waits for its next tick.
  void wait_idle() { ASSERT_TRUE(time_->wait_for_sleepers(1, 10s)); }
  // Moves time on by `step` and lets the writer finish what that started.
  void advance(std::chrono::steady_clock::duration step) {
    time_->advance(step);
    wait_idle();
  }
  // Waits (in real time, bounded) for the n-th write of this test.
  void wait_for_writes(const CapturedLog& log, std::size_t count) {
    (void)quennet::testing::eventually([&] { return log.lines_starting("DEBUG quennet Wrote").size() >= count; });
    ASSERT_EQ(log.lines_starting("DEBUG quennet Wrote").size(), count);
    wait_idle();
  }

  // The writer and the signal that stops it share one strand: the signal is not thread-safe.
  boost::asio::strand<boost::asio::any_io_executor> strand_ = boost::asio::make_strand(runtime_.executor());
  std::shared_ptr<state::AppState> state_;
  boost::asio::cancellation_signal stop_;
  std::promise<void> stopped_;
};

TEST_F(SnapshotWriterTest, WritesAtOnceThenOnlyChangesOrWhenAsked) {
  CapturedLog log;
  start();
  wait_for_writes(log, 1);
  EXPECT_TRUE(testing::fs::exists(path_of()));

  testing::fs::remove(path_of());
  advance(30s);
  EXPECT_FALSE(testing::fs::exists(path_of())) << "nothing changed: no write";

  state_->signals.store_changed.request();
  wait_for_writes(log, 2);
  EXPECT_TRUE(testing::fs::exists(path_of())) << "asked for: written though nothing changed";

  state_->signals.store_changed.mark();
  advance(29s);
  EXPECT_EQ(log.lines_starting("DEBUG quennet Wrote").size(), 2u) << "the notification moved no tick";
  advance(1s);
  wait_for_writes(log, 3);

  // Serving a lost stream's configuration: nothing is written, the change is kept for later.
  state_->signals.status->mark_stream_lost();
  state_->signals.store_changed.mark();
  advance(30s);
  state_->signals.store_changed.request();
  advance(30s);
  EXPECT_EQ(log.lines_starting("DEBUG quennet Wrote").size(), 3u);
  EXPECT_TRUE(state_->signals.store_changed.marked());
}

TEST_F(SnapshotWriterTest, AMissedTickIsDelayedNotMadeUp) {
  CapturedLog log;
  start();
  wait_for_writes(log, 1);
  // Three and a half periods pass at once: one write, and the schedule restarts from there.
  state_->signals.store_changed.mark();
  advance(105s);
  wait_for_writes(log, 2);
  state_->signals.store_changed.mark();
  advance(15s);
  EXPECT_EQ(log.lines_starting("DEBUG quennet Wrote").size(), 2u) << "the old schedule's tick is gone";
  advance(15s);
  wait_for_writes(log, 3);
}

TEST_F(SnapshotWriterTest, WarnsOfAFullFeatureStoreOncePerPeriod) {
  CapturedLog log;
  start(2);
  wait_for_writes(log, 1);
  EXPECT_TRUE(log.lines_starting("WARN").empty()) << "an empty store is not full";

  for (const char* key : {"a", "b"}) {
    state_->stores.feature_cache->cache_feature(std::make_shared<const corvel::FeatureFull>(flag(key)));
  }
  const std::string warning = "WARN quennet Feature cache is full (2 of 2): the local snapshot " + path_of().string() +
                              " may miss flags. Raise cache.max_capacity";
  state_->signals.store_changed.request();
  wait_for_writes(log, 2);
  EXPECT_THAT(log.lines_starting("WARN"), ::testing::ElementsAre(warning));
  state_->signals.store_changed.request();
  wait_for_writes(log, 3);
  advance(29s);
  state_->signals.store_changed.request();
  wait_for_writes(log, 4);
  EXPECT_EQ(log.lines_starting("WARN").size(), 1u);
  advance(1s);  // the tick writes nothing (unchanged), so it warns nothing either
  state_->signals.store_changed.request();
  wait_for_writes(log, 5);
  EXPECT_THAT(log.lines_starting("WARN"), ::testing::ElementsAre(warning, warning));
}

}  // namespace
}  // namespace quennet::snapshot_file
