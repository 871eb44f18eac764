#pragma once

// The status record: where the served configuration came from and how old it is. One mutex guards
// the whole record; every accessor holds it only for a copy or a few stores and reads the clock
// outside it where it can.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "runtime/time_source.hpp"
#include "state/wall_time.hpp"

namespace quennet::state {

enum class ConfigSource : std::uint8_t {
  none = 0,
  stream = 1,
  local = 2,
  bootstrap = 3,
};

// "none", "stream", "local" or "bootstrap".
std::string_view to_text(ConfigSource source);

struct EdgeStatus {
  // When the served configuration was taken (a completed stream snapshot, or a snapshot file's
  // load, clamped to now); none while nothing is loaded.
  std::optional<WallTime> synced_at;
  // When the stream was lost while a configuration was served; none while the stream is live.
  std::optional<WallTime> stream_lost_at;
  // Generation time of the served snapshot file as the file states it; none for the stream.
  std::optional<WallTime> snapshot_generated_at;
  // The configuration age that the upstream reported. The two fields after it are written and
  // cleared with it and mean nothing while it is none.
  std::optional<std::chrono::nanoseconds> upstream_age;
  WallTime upstream_reported_at{};
  ConfigSource upstream_source = ConfigSource::none;
  ConfigSource config_source = ConfigSource::none;

  bool operator==(const EdgeStatus&) const = default;
};

class StatusRecord {
 public:
  // Null: the process's time source.
  explicit StatusRecord(std::shared_ptr<const runtime::TimeSource> time = runtime::system_time_source());

  StatusRecord(const StatusRecord&) = delete;
  StatusRecord& operator=(const StatusRecord&) = delete;

  // How old the served configuration is; none while nothing is loaded.
  std::optional<std::chrono::nanoseconds> config_age() const;
  // As of `now`, a time of the record's own source read by the caller (an answer that has read the
  // clock for its event reads it once).
  std::optional<std::chrono::nanoseconds> config_age(WallTime now) const;
  // Records (or, for an empty text with an age of at most 0, clears) the upstream's report; only
  // while a stream configuration is served.
  void note_upstream_config_source(std::int64_t age_ms, std::string_view source);
  // Notes the loss of the stream once, while a configuration is served.
  void mark_stream_lost();
  // Records a snapshot file's configuration (source local or bootstrap).
  void set_snapshot_loaded(ConfigSource source, WallTime generated_at);
  bool is_stream_live() const;
  ConfigSource effective_config_source() const;
  bool has_loaded_config() const;

  // For the writers that update the record directly (a completed stream snapshot, a team switch)
  // and the readers that copy fields: `change` runs under the mutex and must only store or copy.
  template <class F>
  void modify(F&& change) {
    std::lock_guard lock(mutex_);
    change(status_);
    changed();
  }
  EdgeStatus copy() const;

  // Nothing loaded, as at construction (the team switch).
  void clear();

 private:
  // Called under the mutex after every change.
  void changed() noexcept { version_.store(version_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
  // The status as this thread last copied it, copied again only after a change: every answer reads
  // the status, and a mutex taken by every worker on every request would be shared between them.
  const EdgeStatus& current() const;

  std::shared_ptr<const runtime::TimeSource> time_;
  mutable std::mutex mutex_;
  EdgeStatus status_;
  // Counts changes, from a start that no other record shares, so a thread's copy is known by it.
  std::atomic<std::uint64_t> version_;
};

}  // namespace quennet::state
