#pragma once

// The one record of shared state of the edge, built once at start-up and shared by reference
// counting between the HTTP workers and every task. No field is replaced after construction: each
// is a fixed value or an object that is safe for concurrent use by itself. The fields are grouped
// in parts by what they are for. A task that needs only one field can keep it alive alone with an
// aliasing pointer: std::shared_ptr<T>(state, &state->part.field).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/edge_config.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/rate_limited_report.hpp"
#include "runtime/time_source.hpp"
#include "state/assignments.hpp"
#include "state/client_cache.hpp"
#include "state/edge_status.hpp"
#include "state/evaluation_events.hpp"
#include "state/feature_store.hpp"
#include "state/relay_state.hpp"
#include "state/signals.hpp"
#include "state/striped_counter.hpp"
#include "state/team_binding.hpp"

namespace quennet::rpc {
class FeatureEvaluationClient;
}

namespace quennet::state {

// The client of the shared backend channel. Copies of the handle share the channel.
using BackendClientHandle = std::shared_ptr<const rpc::FeatureEvaluationClient>;

// The shared backend client. The handle is set once, at start-up, and never replaced, so readers on
// any thread copy it without a lock.
class SharedBackendClient {
 public:
  explicit SharedBackendClient(BackendClientHandle client) : client_(std::move(client)) {}
  SharedBackendClient(const SharedBackendClient&) = delete;
  SharedBackendClient& operator=(const SharedBackendClient&) = delete;

  const BackendClientHandle& handle() const noexcept { return client_; }

 private:
  const BackendClientHandle client_;
};

// The lock that serialises the changes of the served state that must not interleave: the team
// switch, the update stream's handling before its first full snapshot, a bootstrap snapshot's
// application and the local snapshot write.
struct TeamSwitchLock {
  runtime::AsyncMutex lock;
  // Set by the update stream once it has completed a snapshot from the backend; never cleared.
  std::atomic<bool> stream_snapshot_done{false};
};

// Who the edge is and how it is set up: fixed values copied from the configuration at start-up.
struct AppSettings {
  std::string client_id;
  std::string client_secret;
  std::string node_id;
  std::chrono::nanoseconds assignment_flush_interval{0};
  std::chrono::nanoseconds evaluation_flush_interval{0};
  std::uint64_t assignment_flush_batch_size = 1;
  std::uint64_t evaluation_flush_batch_size = 1;
  std::uint64_t evaluation_queue_capacity = 1;
  // None: no age limit for readiness.
  std::optional<std::chrono::nanoseconds> ready_max_age;
  config::RetryConfig retry;
  // Where file removals run; see AppStateOptions::blocking_executor.
  boost::asio::any_io_executor blocking_executor;
  // The one source of time of everything built on the state; never null.
  std::shared_ptr<const runtime::TimeSource> time;
};

// What the edge serves and remembers: the flags, the clients' credentials, the sticky assignments
// and their queued rows, the bound team and the local snapshot file.
struct AppStores {
  std::shared_ptr<MappedFeatureCache> feature_cache;
  std::shared_ptr<ClientInfoCache> client_cache;
  std::shared_ptr<AssignmentCache> assignment_cache;
  std::shared_ptr<AssignmentQueue> assignment_queue;
  std::shared_ptr<TeamBinding> team_binding = std::make_shared<TeamBinding>();
  // The local snapshot file; null when snapshot.dir is empty.
  std::shared_ptr<const std::filesystem::path> snapshot_path;
};

// The links to other nodes: the backend client, the evaluation-event queue towards it, and the
// relay children that reach the backend through this edge.
struct AppBackend {
  std::shared_ptr<SharedBackendClient> backend_client;
  std::unique_ptr<EvaluationEventSender> evaluation_events;
  // Present exactly in relay mode.
  std::shared_ptr<RelayState> relay;
};

// What the edge dropped because a queue was full; reported on the health and metrics endpoints.
struct AppCounters {
  // Raised by every HTTP worker while the event queue is full (the backend away): striped.
  StripedCounter evaluation_events_dropped;
  std::atomic<std::uint64_t> assignments_dropped{0};
};

// The limits of the log lines that callers from outside can cause once per call: each line is said
// at most once per runtime::folding_period and status code, standing for those it folds.
struct AppReports {
  explicit AppReports(const std::shared_ptr<const runtime::TimeSource>& time)
      : credential_refusals(runtime::folding_period, time),
        credential_check_failures(runtime::folding_period, time),
        feature_refusals(runtime::folding_period, time),
        evaluate_fetch_failures(runtime::folding_period, time),
        ofrep_fetch_failures(runtime::folding_period, time) {}

  // One report per gRPC status code (0 to 16).
  using ByCode = runtime::RateLimitedReports<17>;
  ByCode credential_refusals;
  ByCode credential_check_failures;
  ByCode feature_refusals;
  ByCode evaluate_fetch_failures;
  ByCode ofrep_fetch_failures;
};

// The status, the signals between tasks and the cells of the latest times seen.
struct AppSignals {
  std::shared_ptr<StatusRecord> status;
  std::shared_ptr<TeamSwitchLock> team_switch = std::make_shared<TeamSwitchLock>();
  std::atomic<bool> stream_connected{false};
  // Marked by whoever changes what the local snapshot holds; taken by the local snapshot writer.
  StoreChange store_changed;
  // The largest server time seen on the update stream (an atomic maximum).
  std::atomic<std::int64_t> last_server_time_ms{0};
  std::atomic<std::int64_t> last_sync_unix_ms{0};
  // Generation time of the served bootstrap snapshot.
  std::atomic<std::int64_t> loaded_snapshot_generated_ms{0};
  // Set once the process has been asked to stop: a call or stream that ends from then on ends
  // because of the stop, which tasks neither report as a failure nor retry.
  std::atomic<bool> stop_requested{false};
};

struct AppState {
  // `time` is the source of time of everything built on the state (settings.time).
  explicit AppState(std::shared_ptr<const runtime::TimeSource> time) : reports(time) { settings.time = std::move(time); }

  AppSettings settings;
  AppStores stores;
  AppBackend backend;
  AppCounters counters;
  AppSignals signals;
  AppReports reports;
};

struct BackendClientOpening {
  BackendClientHandle client;  // set on success
  std::string error;           // the endpoint builder's error text otherwise
};

struct AppStateOptions {
  // Builds the backend endpoint from backend_grpc and the grpc section and opens the shared client
  // over it, without connecting. Required.
  std::function<BackendClientOpening(const config::EdgeConfig&)> open_backend_client;
  // The HTTP API's converter from flag messages to engine models. Null: a converter that keeps only
  // a flag's identity and enabled rule, for states that never evaluate.
  FlagDefinitionBuilder flag_definition_builder = nullptr;
  // The runtime's blocking pool. Empty: a small pool of the state's own.
  boost::asio::any_io_executor blocking_executor;
  // Steady time, wall time and sleeping for everything built on the state. Null: the process's.
  std::shared_ptr<const runtime::TimeSource> time;
};

struct BuildAppStateResult {
  std::shared_ptr<AppState> state;
  EvaluationEventReceiver evaluation_receiver;
  std::optional<std::string> error;
};

// Builds the state and the receiving end of the evaluation-event queue, or returns the error text
// that ends start-up. Logs the three INFO lines of the stores' initialisation. Opens no connection.
BuildAppStateResult build_app_state(const config::EdgeConfig& config, const std::string& node_id,
                                    AppStateOptions options);

// Whether the edge serves exactly this team (false while none is bound).
bool serves_team(const AppState& state, std::string_view team);
// The number of stored flags owned by the bound team; 0 while none is bound.
std::uint64_t count_team_features(const AppState& state);
// Makes earlier sticky assignments and queued rows of the flag stale.
void track_feature_key(AppState& state, std::string_view feature_id);
// Applies a team report that the backend confirmed for the configured client. On a replacement it
// drops everything loaded for the old team (relay children, the configured client's credentials,
// the restored clients, the local snapshot file, the feature store, the status, the sticky
// assignments and queued rows) under the team-switch lock.
boost::asio::awaitable<TeamBindOutcome> switch_team(std::shared_ptr<AppState> state, std::string reported);

}  // namespace quennet::state
