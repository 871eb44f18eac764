/*
 * Holds the edge's status and derives the served configuration's age and source from it. Writers
 * change the status under the mutex, then bump the version; current() compares that version with
 * its thread's copy and locks only to refresh it. The age runs from a snapshot file's generation
 * time, or from the upstream's reported age plus the time since the report until the stream's
 * loss, plus the time since that loss.
 */
#include "state/edge_status.hpp"

#include <algorithm>
#include <variant>

#include "runtime/thread_memo.hpp"

namespace quennet::state {

namespace {

std::chrono::nanoseconds non_negative_difference(WallTime later, WallTime earlier) {
  // Clamped at zero, so a clock stepping back or a future generation time never gives a negative
  // age.
  return std::max(saturating_difference(later, earlier), std::chrono::nanoseconds::zero());
}

}  // namespace

std::string_view to_text(ConfigSource source) {
  switch (source) {
    case ConfigSource::none: return "none";
    case ConfigSource::stream: return "stream";
    case ConfigSource::local: return "local";
    case ConfigSource::bootstrap: return "bootstrap";
  }
  return "none";
}

namespace {

// Each record counts its changes in a range of its own.
std::uint64_t first_version() {
  static std::atomic<std::uint64_t> records{0};
  // The first record starts at 1 << 32, the second at 2 << 32: each gets 2^32 versions of its own.
  return (records.fetch_add(1, std::memory_order_relaxed) + 1) << 32;
}

}  // namespace

StatusRecord::StatusRecord(std::shared_ptr<const runtime::TimeSource> time)
    : time_(time ? std::move(time) : runtime::system_time_source()), version_(first_version()) {}

const EdgeStatus& StatusRecord::current() const {
  // One copy per thread, whichever record it is of: the versions of two records never compare equal.
  thread_local runtime::ThreadMemo<std::monostate, EdgeStatus, std::uint64_t, 1> copies;
  auto& copy = copies.slot(0);
  // A miss when this thread's copy is of another record or older; under the mutex the version
  // matches the status copied.
  if (!copy.hits(std::monostate{}, version_.load(std::memory_order_acquire))) {
    std::lock_guard lock(mutex_);
    copy.remember(std::monostate{}, version_.load(std::memory_order_relaxed), status_);
  }
  return copy.value();
}

EdgeStatus StatusRecord::copy() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void StatusRecord::clear() {
  std::lock_guard lock(mutex_);
  status_.synced_at.reset();
  status_.stream_lost_at.reset();
  status_.snapshot_generated_at.reset();
  status_.upstream_age.reset();
  status_.config_source = ConfigSource::none;
  changed();
}

std::optional<std::chrono::nanoseconds> StatusRecord::config_age() const { return config_age(time_->wall_now()); }

std::optional<std::chrono::nanoseconds> StatusRecord::config_age(WallTime now) const {
  const EdgeStatus& status = current();
  if (!status.synced_at) return std::nullopt;
  if (status.snapshot_generated_at) return non_negative_difference(now, *status.snapshot_generated_at);

  // Upstream age 5 s reported at t=0, stream lost at t=3 s, now t=10 s: base 5+3=8 s, lost 7 s,
  // age 15 s.
  const WallTime end = status.stream_lost_at.value_or(now);
  std::chrono::nanoseconds base{0};
  if (status.upstream_age && *status.upstream_age != std::chrono::nanoseconds::zero()) {
    base = saturating_sum(*status.upstream_age, non_negative_difference(end, status.upstream_reported_at));
  }
  std::chrono::nanoseconds lost{0};
  if (status.stream_lost_at) lost = non_negative_difference(now, *status.stream_lost_at);
  return saturating_sum(base, lost);
}

void StatusRecord::note_upstream_config_source(std::int64_t age_ms, std::string_view source) {
  std::lock_guard lock(mutex_);
  // Reports arriving with nothing loaded or a snapshot file served are dropped; the upstream
  // fields only describe a stream configuration.
  if (!status_.synced_at || status_.config_source != ConfigSource::stream) return;
  if (source.empty() && age_ms <= 0) {
    status_.upstream_age.reset();
    changed();
    return;
  }
  ConfigSource reported = ConfigSource::stream;
  if (source == "bootstrap")
    reported = ConfigSource::bootstrap;
  else if (source == "local")
    reported = ConfigSource::local;
  // Negative ages count as 0; an unknown text means stream, and a report of age 0 keeps its source
  // while config_age ignores it.
  status_.upstream_age = saturating_milliseconds(std::max<std::int64_t>(age_ms, 0));
  status_.upstream_reported_at = time_->wall_now();
  status_.upstream_source = reported;
  changed();
}

void StatusRecord::mark_stream_lost() {
  std::lock_guard lock(mutex_);
  if (status_.synced_at && !status_.stream_lost_at) {
    status_.stream_lost_at = time_->wall_now();
    changed();
  }
}

void StatusRecord::set_snapshot_loaded(ConfigSource source, WallTime generated_at) {
  const WallTime now = time_->wall_now();
  // A future generation time is clamped to now; setting stream_lost_at keeps is_stream_live false
  // for a file.
  const WallTime taken = std::min(generated_at, now);
  std::lock_guard lock(mutex_);
  status_.synced_at = taken;
  status_.stream_lost_at = taken;
  status_.snapshot_generated_at = generated_at;
  status_.upstream_age.reset();
  status_.config_source = source;
  changed();
}

bool StatusRecord::is_stream_live() const {
  const EdgeStatus& status = current();
  return status.synced_at && status.config_source == ConfigSource::stream && !status.stream_lost_at;
}

ConfigSource StatusRecord::effective_config_source() const {
  const EdgeStatus& status = current();
  if (status.upstream_age && status.config_source == ConfigSource::stream) return status.upstream_source;
  return status.config_source;
}

bool StatusRecord::has_loaded_config() const { return current().synced_at.has_value(); }

}  // namespace quennet::state
