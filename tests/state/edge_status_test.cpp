/*
 * Tests StatusRecord, which tracks where the edge's configuration came from and how old it is, on
 * a manual clock starting at one hour of steady time and a fixed wall time. The fixture's helper
 * acts like the update stream completing a snapshot: one modify call marks a stream sync and
 * resets the loss, snapshot and upstream fields, then the upstream's reported age and source are
 * applied. Tests cover file snapshots ageing with the wall clock, stream ages and loss, how
 * upstream reports are read, saturation, clear, and reads from other threads.
 */
#include "state/edge_status.hpp"

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "state_test_support.hpp"

namespace quennet::state {
namespace {

using namespace std::chrono_literals;

class EdgeStatusTest : public ::testing::Test {
 protected:
  std::shared_ptr<runtime::ManualTimeSource> clock =
      std::make_shared<runtime::ManualTimeSource>(runtime::SteadyTime(1h), WallTime(1'700'000'000s));
  // Built on the same clock, so advancing it moves every age the record reports.
  StatusRecord status{clock};

  // What the update stream writes when a stream snapshot is complete.
  void complete_stream_snapshot(std::int64_t age_ms, std::string_view source) {
    // Read once, so synced_at is exactly the clock's current wall time.
    const WallTime now = clock->wall_now();
    status.modify([&](EdgeStatus& record) {
      record.synced_at = now;
      record.stream_lost_at.reset();
      record.snapshot_generated_at.reset();
      record.upstream_age.reset();
      record.config_source = ConfigSource::stream;
    });
    status.note_upstream_config_source(age_ms, source);
  }
};

TEST_F(EdgeStatusTest, NothingLoaded) {
  // A loss with nothing loaded leaves the record equal to a default one.
  status.mark_stream_lost();
  EXPECT_EQ(status.copy(), EdgeStatus{});
  EXPECT_EQ(status.config_age(), std::nullopt);
  EXPECT_EQ(status.effective_config_source(), ConfigSource::none);
  EXPECT_FALSE(status.has_loaded_config());
  EXPECT_FALSE(status.is_stream_live());
  EXPECT_EQ(to_text(ConfigSource::bootstrap), "bootstrap");
}

TEST_F(EdgeStatusTest, FileConfigurationAgesWithTheClock) {
  // Generated 90 s ago: the age is 90 s, then 100 s after ten more seconds.
  status.set_snapshot_loaded(ConfigSource::local, clock->wall_now() - 90s);
  EXPECT_EQ(status.config_age(), 90s);
  clock->advance(10s);
  EXPECT_EQ(status.config_age(), 100s);
  EXPECT_FALSE(status.is_stream_live());
  EXPECT_TRUE(status.has_loaded_config());
  EXPECT_EQ(status.effective_config_source(), ConfigSource::local);
  // The upstream's report only counts for a stream configuration.
  status.note_upstream_config_source(5000, "bootstrap");
  EXPECT_FALSE(status.copy().upstream_age);
}

TEST_F(EdgeStatusTest, FileGeneratedInTheFutureIsZeroDaysOldUntilThen) {
  const WallTime generated = clock->wall_now() + 10min;
  // synced_at is the load time while snapshot_generated_at keeps the future time; the age stays 0
  // until that time passes, so 5 s past it reads 5 s.
  status.set_snapshot_loaded(ConfigSource::bootstrap, generated);
  EXPECT_EQ(status.copy().synced_at, clock->wall_now());
  EXPECT_EQ(status.copy().snapshot_generated_at, generated);
  EXPECT_EQ(status.config_age(), 0s);
  clock->advance(10min + 5s);
  EXPECT_EQ(status.config_age(), 5s);
}

TEST_F(EdgeStatusTest, StreamConfigurationAgeFollowsTheUpstreamAndTheLoss) {
  // The upstream reported 30 s; after the loss, 15 s since the snapshot added to those 30 s gives
  // 45 s.
  complete_stream_snapshot(30'000, "stream");
  EXPECT_TRUE(status.is_stream_live());
  EXPECT_EQ(status.config_age(), 30s);
  clock->advance(5s);
  status.mark_stream_lost();
  const auto first_loss = status.copy().stream_lost_at;
  clock->advance(10s);
  status.mark_stream_lost();  // the first loss time stays
  EXPECT_EQ(status.copy().stream_lost_at, first_loss);
  EXPECT_EQ(status.config_age(), 45s);
  EXPECT_FALSE(status.is_stream_live());
}

TEST_F(EdgeStatusTest, AnUpstreamAgeOfZeroGivesZeroWhileLive) {
  // An upstream age of 0 counts as no report, so the age is 0 s while live and, after the loss,
  // the 7 s since the loss rather than the 27 s since the snapshot.
  complete_stream_snapshot(0, "stream");
  clock->advance(20s);
  EXPECT_EQ(status.config_age(), 0s);
  status.mark_stream_lost();
  clock->advance(7s);
  EXPECT_EQ(status.config_age(), 7s);
}

TEST_F(EdgeStatusTest, UpstreamReportsAreReadThisWay) {
  struct Case {
    std::int64_t age_ms;
    std::string_view source;
    std::optional<std::chrono::nanoseconds> age;
    ConfigSource effective;
  } cases[] = {
      {0, "", std::nullopt, ConfigSource::stream},
      {5000, "", 5s, ConfigSource::stream},
      {1000, "none", 1s, ConfigSource::stream},
      {-100, "local", 0s, ConfigSource::local},
      {2500, "bootstrap", 2500ms, ConfigSource::bootstrap},
      {1, "Bootstrap", 1ms, ConfigSource::stream},
  };
  // Each case starts from a fresh stream snapshot reported as "local" at 3000 ms; a source that is
  // empty, "none" or not an exact lower-case match leaves the source as stream, a negative age
  // reads as 0 s, and an age of 0 reads as nothing.
  for (const auto& c : cases) {
    complete_stream_snapshot(3000, "local");
    status.note_upstream_config_source(c.age_ms, c.source);
    EXPECT_EQ(status.copy().upstream_age, c.age) << c.source << " " << c.age_ms;
    EXPECT_EQ(status.effective_config_source(), c.effective) << c.source << " " << c.age_ms;
  }
}

TEST_F(EdgeStatusTest, AgesTooLargeForNanosecondsSaturate) {
  // INT64_MAX milliseconds overflows nanoseconds, so the age is pinned at the largest nanosecond
  // count.
  complete_stream_snapshot(INT64_MAX, "stream");
  clock->advance(1h);
  EXPECT_EQ(status.config_age(), std::chrono::nanoseconds::max());
}

TEST_F(EdgeStatusTest, ClearReturnsToNothingLoaded) {
  complete_stream_snapshot(1000, "local");
  status.clear();
  EXPECT_EQ(status.config_age(), std::nullopt);
  EXPECT_EQ(status.effective_config_source(), ConfigSource::none);
}

// Readers keep a copy per thread; a change made on another thread, or to another record living
// where an earlier one lived, must reach them.
TEST_F(EdgeStatusTest, ReadersOnOtherThreadsSeeEveryChange) {
  // Each read runs on a new thread and is joined before its result is used.
  auto read_elsewhere = [](const StatusRecord& record) {
    ConfigSource seen = ConfigSource::none;
    std::thread reader([&] { seen = record.effective_config_source(); });
    reader.join();
    return seen;
  };
  EXPECT_EQ(read_elsewhere(status), ConfigSource::none);
  status.set_snapshot_loaded(ConfigSource::local, clock->wall_now());
  EXPECT_EQ(read_elsewhere(status), ConfigSource::local);
  complete_stream_snapshot(1000, "bootstrap");
  EXPECT_EQ(read_elsewhere(status), ConfigSource::bootstrap);
  status.clear();
  EXPECT_EQ(read_elsewhere(status), ConfigSource::none);

  std::optional<StatusRecord> first(std::in_place, clock);
  first->set_snapshot_loaded(ConfigSource::local, clock->wall_now());
  EXPECT_EQ(first->effective_config_source(), ConfigSource::local);
  first.reset();
  // A new record starts at none even though the record before it had loaded a local configuration.
  std::optional<StatusRecord> second(std::in_place, clock);
  EXPECT_EQ(second->effective_config_source(), ConfigSource::none);
}

}  // namespace
}  // namespace quennet::state
