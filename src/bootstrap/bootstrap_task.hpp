#pragma once

// The bootstrap task: when the update stream has delivered nothing within the start-up wait, load
// the signed bootstrap snapshot (a file or an address), verify it against the trusted keys, and
// serve its flags and clients until something better arrives. Retries 5, 10, 20, 40, then every
// 60 seconds while nothing is served; ends once a snapshot is applied, the stream has delivered,
// or retrying no longer serves.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bootstrap/source_reader.hpp"
#include "config/edge_config.hpp"
#include "proto/messages.hpp"
#include "runtime/time_source.hpp"
#include "startup/startup_checks.hpp"
#include "state/app_state.hpp"

namespace quennet::bootstrap {

enum class BootstrapOutcome : std::uint8_t {
  Applied = 0,
  Rejected = 1,
  ReadFailed = 2,
  Deferred = 3,         // the stream is open and delivering its snapshot
  StreamDelivered = 4,  // the stream has applied its own full snapshot
};

struct BootstrapOptions {
  // Null: the state's.
  std::shared_ptr<const runtime::TimeSource> time;
  FetchSettings fetch;
};

// A snapshot generated further ahead of this edge's clock than this is refused: taken, it would make
// every genuine later snapshot look not newer, and the local copy would carry that across restarts.
inline constexpr std::chrono::minutes max_future_skew{5};
inline constexpr std::string_view future_dated_error = "generated more than 5 minutes in the future";

// What the checks compare the file with.
struct VerifyContext {
  const startup::TrustedKeys* trusted_keys = nullptr;
  std::optional<std::string> bound_team;
  std::int64_t applied_at_ms = 0;
  std::uint64_t max_age_secs = 0;
  runtime::WallTime now{};
  std::string_view client_id;
  std::string_view client_secret;
};

struct Verified {
  std::optional<corvel::EdgeSnapshot> document;
  std::string refusal;     // the refusal text when `document` is none
  bool not_newer = false;  // the refusal is only that the file is not newer
};

// The checks of a bootstrap file in their order; the first failure is the refusal.
Verified verify_bootstrap_snapshot(std::string_view content, const VerifyContext& context);

boost::asio::awaitable<BootstrapOutcome> load_bootstrap_snapshot(
    std::shared_ptr<state::AppState> state, config::SnapshotConfig snapshot,
    std::shared_ptr<const startup::TrustedKeys> trusted_keys, BootstrapOptions options);

boost::asio::awaitable<void> run_bootstrap_task(std::shared_ptr<state::AppState> state, config::SnapshotConfig snapshot,
                                                std::shared_ptr<const startup::TrustedKeys> trusted_keys,
                                                BootstrapOptions options);
boost::asio::awaitable<void> run_bootstrap_task(std::shared_ptr<state::AppState> state, config::SnapshotConfig snapshot,
                                                std::shared_ptr<const startup::TrustedKeys> trusted_keys);

}  // namespace quennet::bootstrap
