#pragma once
// The local snapshot: the edge's own copy of the state it serves, sealed with HMAC-SHA256 under a
// key derived from its client id and secret, so that only an edge of the same client reads it back.
// Offers the document builder, the seal, the guarded write that the periodic writer, the update
// stream and the shutdown share, and the periodic writer task. The restore is local_restore.hpp.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/edge_config.hpp"
#include "proto/messages.hpp"
#include "runtime/time_source.hpp"
#include "state/app_state.hpp"
#include "state/local_snapshot_key.hpp"

namespace quennet::snapshot_file {

inline constexpr std::string_view local_snapshot_alg = "hmac-sha256";

enum class SnapshotWriteOutcome : std::uint8_t {
  Skipped = 0,  // nothing written
  Written = 1,
  Failed = 2,
};

// Asked before and after the document is built: a write goes ahead only while it holds.
using WritePredicate = bool (*)(const state::AppState& state);

// The document of the served state with its flags left where the store holds them: `document`
// has everything but the flags, `features` the bound team's flags sorted by key. Encoding it gives
// the bytes of the document that build_local_snapshot returns.
struct LocalSnapshotDocument {
  corvel::EdgeSnapshot document;
  std::vector<std::shared_ptr<const corvel::FeatureFull>> features;
};

// The file bytes: an envelope with the encoded document, "hmac-sha256" and the HMAC of the
// encoded bytes under `key`. CPU-bound: run it on the blocking pool.
std::string sign_local_snapshot(const corvel::EdgeSnapshot& document, const state::LocalKey& key);
std::string sign_local_snapshot(const LocalSnapshotDocument& document, const state::LocalKey& key);

// The document of the served state: the bound team's flags sorted by key, the relay status in
// relay mode, the credentials verified within the stale lifetime, source "edge". Generated at
// `generated_at_unix_ms` when given, else at now minus the configuration's age. Never waits.
// Takes references to the stored flags only; build_local_snapshot copies them into the document.
LocalSnapshotDocument collect_local_snapshot(std::optional<std::int64_t> generated_at_unix_ms,
                                             const state::AppState& state);
corvel::EdgeSnapshot build_local_snapshot(std::optional<std::int64_t> generated_at_unix_ms,
                                          const state::AppState& state);

// True while the update stream is open and the served configuration came from it.
bool should_write_local_snapshot(const state::AppState& state);

// Writes the local snapshot under the apply lock when `should_write` holds, a team is bound and
// the state changed since the last write (or `requested`). A failure is logged and leaves the
// state marked as changed, so that the next attempt writes again.
boost::asio::awaitable<SnapshotWriteOutcome> write_local_snapshot(std::shared_ptr<state::AppState> state,
                                                                  std::filesystem::path path, state::LocalKey key,
                                                                  WritePredicate should_write, bool requested);

// The write of the update stream's end and of the shutdown: writes what changed since the last
// write while the served configuration is the live stream's. Skipped without snapshot.dir.
boost::asio::awaitable<SnapshotWriteOutcome> write_local_snapshot_now(std::shared_ptr<state::AppState> state);

// The periodic writer: a write attempt at once, then every max(1, write_interval_secs) seconds and
// whenever the update stream asks for one. Warns, at most once a period, when the served team fills
// the feature store (`feature_capacity`). Runs until cancelled; returns at once without snapshot.dir.
// Null `time`: the state's.
boost::asio::awaitable<void> run_snapshot_writer(std::shared_ptr<state::AppState> state,
                                                 config::SnapshotConfig snapshot, std::uint64_t feature_capacity,
                                                 std::shared_ptr<const runtime::TimeSource> time = nullptr);

}  // namespace quennet::snapshot_file
