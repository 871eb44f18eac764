#include "main/detail/async_main.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "bootstrap/bootstrap_task.hpp"
#include "config/load_edge_config.hpp"
#include "rpc/channel.hpp"
#include "rpc/feature_evaluation_client.hpp"
#include "grpc_client/backend_endpoint.hpp"
#include "grpc_client/flush.hpp"
#include "grpc_client/stream.hpp"
#include "handlers/app_factory.hpp"
#include "handlers/flag_conversion.hpp"
#include "http_server/http_server.hpp"
#include "lag/lag_monitor.hpp"
#include "logging/logging.hpp"
#include "relay/relay_server.hpp"
#include "runtime/rate_limited_report.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/task_group.hpp"
#include "snapshot_file/local_restore.hpp"
#include "snapshot_file/local_snapshot.hpp"
#include "startup/descriptor_limit.hpp"
#include "startup/startup_checks.hpp"
#include "state/app_state.hpp"
#include "text/text.hpp"

namespace quennet {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct BindOutcome {
  std::optional<tcp::acceptor> listener;
  std::string error;
};

// Binds the relay listener on a literal socket address or a host name with a port, trying each
// resolved address in turn.
asio::awaitable<BindOutcome> bind_relay_listener(const std::string& address) {
  auto executor = co_await asio::this_coro::executor;
  auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return BindOutcome{std::nullopt, "invalid socket address"};
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  tcp::resolver resolver(executor);
  auto [resolve_error, results] = co_await resolver.async_resolve(host, port, use_tuple);
  if (resolve_error) co_return BindOutcome{std::nullopt, resolve_error.message()};
  if (results.empty()) co_return BindOutcome{std::nullopt, "could not resolve to any address"};

  std::string last_error;
  for (const auto& entry : results) {
    tcp::acceptor listener(executor);
    boost::system::error_code error;
    listener.open(entry.endpoint().protocol(), error);
    if (!error) listener.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) listener.bind(entry.endpoint(), error);
    if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
    if (!error) co_return BindOutcome{std::move(listener), {}};
    last_error = error.message();
  }
  co_return BindOutcome{std::nullopt, last_error};
}

void log_descriptor_limit(const startup::DescriptorLimitRaise& raise) {
  auto log = logging::get("quennet");
  if (raise.error) {
    log->warn("Could not raise the open file limit from {}: {}", raise.before, *raise.error);
  } else if (raise.after != raise.before) {
    log->info("Open file limit: {} (raised from {})", raise.after, raise.before);
  } else {
    log->info("Open file limit: {}", raise.after);
  }
}

// How long the end may wait for each step; with the HTTP drain before them, the process still ends
// within a few seconds when the backend is unreachable (the flush loops bound their own final push).
constexpr auto flush_wait_limit = std::chrono::seconds(4);
constexpr auto task_stop_limit = std::chrono::seconds(1);
constexpr auto snapshot_write_limit = std::chrono::seconds(2);

asio::awaitable<void> write_final_snapshot(std::shared_ptr<state::AppState> state) {
  co_await snapshot_file::write_local_snapshot_now(std::move(state));
}

// The orderly end once the HTTP server has stopped accepting and drained: close the queues and let
// the flush loops deliver what they hold, stop every other task, write the local snapshot, each step
// bounded. What does not finish in time is abandoned; the process exits after this all the same.
asio::awaitable<void> finish_background_work(runtime::TaskGroup& tasks, std::shared_ptr<state::AppState> state,
                                             std::vector<runtime::AbortHandle> flush_loops) {
  auto log = logging::get("quennet");
  const auto time = tasks.time_source();
  grpc_client::close_flush_queues(*state);
  const bool flushed = co_await tasks.wait_until(flush_loops, time->steady_now() + flush_wait_limit);
  if (!flushed) {
    log->warn("Flush loops did not finish within {}s of shutdown; what they hold is dropped", flush_wait_limit.count());
  }
  tasks.abort_all();
  (void)co_await tasks.wait_all_until(time->steady_now() + task_stop_limit);
  // Aborted, the loops report nothing themselves: what they still held is counted here.
  if (!flushed) grpc_client::report_unfinished_flush_work(*state);
  std::vector<runtime::AbortHandle> final_write{tasks.spawn(write_final_snapshot(state), "final snapshot write")};
  if (!co_await tasks.wait_until(std::move(final_write), time->steady_now() + snapshot_write_limit)) {
    log->warn("The final local snapshot write did not finish within {}s of shutdown", snapshot_write_limit.count());
  }
}

// The loaded configuration with what start-up derived from it, once every check has passed.
struct CheckedStartup {
  config::EdgeConfig config;
  startup::NodeId node_id;
  std::optional<startup::RelayTlsIdentity> relay_identity;
  std::optional<tcp::acceptor> relay_listener;  // bound when the relay is enabled
  startup::HttpAddress http_address;
  std::shared_ptr<const startup::TrustedKeys> trusted_keys;
};

// Either what start-up goes on with, or the error text that ends it (already logged where the
// check logs one).
struct StartupCheck {
  std::optional<CheckedStartup> checked;
  std::optional<std::string> error;
};

StartupCheck refused(std::string error) { return StartupCheck{std::nullopt, std::move(error)}; }

// The checks that need no listener: the backend link's settings and the state's limits.
std::optional<std::string> check_backend_and_limits(const config::EdgeConfig& config) {
  auto log = logging::get("quennet");
  if (auto endpoint = grpc_client::build_backend_endpoint(config.backend_grpc, config.grpc); !endpoint.endpoint) {
    log->error("Invalid backend gRPC configuration: {}", endpoint.error);
    return endpoint.error;
  }
  if (auto limit_error = startup::check_grpc_concurrency_limit(config.grpc)) {
    log->error("Invalid backend gRPC configuration: {}", *limit_error);
    return limit_error;
  }
  if (!config.grpc.tls_ca_file.empty() && !grpc_client::is_https_url(config.backend_grpc)) {
    log->warn(
        "[grpc] tls_ca_file is set but backend_grpc is not an https:// URL; the CA file is ignored and the backend "
        "link is plaintext");
  }
  if (auto limit_error = startup::check_state_limits(config)) {
    log->error("Invalid configuration: {}", *limit_error);
    return limit_error;
  }
  return std::nullopt;
}

// Loads the configuration and checks it in start-up order, binding the relay listener on the way
// (a relay address that cannot be bound ends start-up before the HTTP address is looked at).
asio::awaitable<StartupCheck> load_and_check_configuration() {
  auto log = logging::get("quennet");
  auto loaded = config::load_edge_config();
  if (!loaded.ok()) {
    log->error("Failed to load configuration: {}", loaded.error);
    co_return refused(std::move(loaded.error));
  }
  CheckedStartup checked;
  checked.config = std::move(*loaded.config);
  const config::EdgeConfig& config = checked.config;
  log->info("Edge server configuration loaded");
  log->info("Backend gRPC: {}", config.backend_grpc);
  log->info("HTTP address: {}", config.http_addr);

  checked.node_id = startup::resolve_node_id(config.node_id);
  log->info("Edge node id: {}", checked.node_id.id);

  auto relay_check = startup::validate_relay_config(config.relay, checked.node_id.source);
  if (relay_check.error) {
    log->error("Invalid relay configuration: {}", *relay_check.error);
    co_return refused(std::move(*relay_check.error));
  }
  checked.relay_identity = std::move(relay_check.identity);
  if (config.relay.enabled) {
    auto bound = co_await bind_relay_listener(config.relay.grpc_addr);
    if (!bound.listener) {
      auto error = fmt::format("Cannot bind relay gRPC address {}: {}", config.relay.grpc_addr, bound.error);
      log->error("{}", error);
      co_return refused(std::move(error));
    }
    checked.relay_listener = std::move(bound.listener);
  }

  auto http_address = startup::parse_http_address(config.http_addr);
  if (!http_address) co_return refused(std::string(startup::invalid_http_address_error));
  checked.http_address = *http_address;

  auto trusted_keys = startup::parse_trusted_keys(config.snapshot.trusted_keys);
  if (!trusted_keys.error)
    trusted_keys.error = startup::check_bootstrap_rule(config.snapshot.bootstrap, *trusted_keys.keys);
  if (trusted_keys.error) {
    log->error("Invalid snapshot configuration: {}", *trusted_keys.error);
    co_return refused(std::move(*trusted_keys.error));
  }
  checked.trusted_keys = std::move(trusted_keys.keys);

  if (auto error = check_backend_and_limits(config)) co_return refused(std::move(*error));
  co_return StartupCheck{std::move(checked), std::nullopt};
}

state::BackendClientOpening open_shared_backend_client(const config::EdgeConfig& edge) {
  auto endpoint = grpc_client::build_backend_endpoint(edge.backend_grpc, edge.grpc);
  if (!endpoint.endpoint) return {nullptr, endpoint.error};
  auto channel = rpc::Channel::open(endpoint.endpoint->channel, rpc::ChannelUse::shared, edge.grpc.compression);
  return {std::make_shared<const rpc::FeatureEvaluationClient>(std::move(channel)), {}};
}

// The shared state, with the local snapshot's flags restored into it when a directory is configured.
asio::awaitable<state::BuildAppStateResult> build_state(const CheckedStartup& checked,
                                                        std::shared_ptr<const runtime::TimeSource> time,
                                                        asio::any_io_executor blocking_executor) {
  const config::EdgeConfig& config = checked.config;
  state::AppStateOptions options;
  options.time = std::move(time);
  options.flag_definition_builder = &handlers::build_flag_definition;
  options.blocking_executor = std::move(blocking_executor);
  options.open_backend_client = &open_shared_backend_client;
  auto built = state::build_app_state(config, checked.node_id.id, std::move(options));
  if (built.error) co_return built;
  if (!config.snapshot.dir.empty()) {
    logging::get("quennet")->info("Local snapshot directory: {}", config.snapshot.dir);
    co_await snapshot_file::restore_local_snapshot(built.state, config.snapshot.dir, config.cache.max_capacity);
  }
  co_return built;
}

// Spawns every background task into the group; returns the two flush loops, which the end waits for.
std::vector<runtime::AbortHandle> spawn_background_tasks(runtime::TaskGroup& tasks, CheckedStartup& checked,
                                                         const std::shared_ptr<state::AppState>& state,
                                                         state::EvaluationEventReceiver evaluation_receiver) {
  auto log = logging::get("quennet");
  const config::EdgeConfig& config = checked.config;
  grpc_client::UpdateStreamSettings stream_settings;
  stream_settings.backend_grpc = config.backend_grpc;
  stream_settings.grpc = config.grpc;
  stream_settings.initial_delay_secs = config.retry.stream_initial_delay_secs;
  stream_settings.max_delay_secs = config.retry.stream_max_delay_secs;
  tasks.spawn(grpc_client::run_update_stream(state, std::move(stream_settings)), "update stream");
  if (checked.relay_listener) {
    if (config.relay.allow_insecure && !checked.relay_identity) {
      log->warn(
          "Relay serves child edges over plaintext gRPC (allow_insecure): their client secrets cross the network "
          "unencrypted");
    }
    // The task says that the relay listens once it serves.
    tasks.spawn(
        relay::run_relay_grpc_server(std::move(*checked.relay_listener), state, std::move(checked.relay_identity)),
        "relay gRPC server");
  }
  if (!config.snapshot.dir.empty()) {
    tasks.spawn(snapshot_file::run_snapshot_writer(state, config.snapshot, config.cache.max_capacity),
                "snapshot writer");
  }
  if (!text::trim_white_space(config.snapshot.bootstrap).empty()) {
    log->info("Bootstrap snapshot configured; used if the stream delivers nothing within {}s",
              config.snapshot.startup_wait_secs);
    tasks.spawn(bootstrap::run_bootstrap_task(state, config.snapshot, checked.trusted_keys), "bootstrap");
  }
  std::vector<runtime::AbortHandle> flush_loops;
  flush_loops.push_back(tasks.spawn(grpc_client::run_assignment_flush_loop(state), "assignment flush loop"));
  flush_loops.push_back(tasks.spawn(grpc_client::run_evaluation_flush_loop(state, std::move(evaluation_receiver)),
                                    "evaluation flush loop"));
  // It cannot log before a whole cycle has passed, so the listening line still comes first.
  tasks.spawn(lag::run_lag_monitor("background", tasks.time_source()), "lag monitor");
  return flush_loops;
}

// The HTTP API holds at most half of the process's file descriptors in connections. The other half
// stays for the relay's children (the relay itself keeps an eighth of the limit free), the backend
// channel, snapshot files and bootstrap downloads, so that a flood of idle HTTP connections cannot
// cut the edge off from its backend or its children.
std::size_t http_connection_bound(std::size_t descriptor_limit) {
  return std::max<std::size_t>(descriptor_limit / 2, 16);
}

// The HTTP server over the program's routes, not bound yet.
http_server::HttpServer make_http_server(const CheckedStartup& checked, const std::shared_ptr<state::AppState>& state) {
  http_server::HttpServerOptions options;
  options.max_connections = http_connection_bound(startup::descriptor_limit());
  options.on_stop_requested = [state] { state->signals.stop_requested.store(true); };
  return http_server::HttpServer(
      handlers::app_factory(handlers::build_openapi_document(), state, checked.config.relay.serve_http),
      std::move(options));
}

// The start-up sequence. Returns the first failure met, or nothing once the HTTP server stopped.
asio::awaitable<std::optional<std::string>> async_main(asio::any_io_executor blocking_executor) {
  if (auto error = logging::init_from_file(std::filesystem::current_path() / logging::logging_file_name)) {
    co_return error;
  }
  log_descriptor_limit(startup::raise_descriptor_limit());
  StartupCheck check = co_await load_and_check_configuration();
  if (check.error) co_return check.error;
  CheckedStartup& checked = *check.checked;

  // The one source of time of the state and every task.
  const std::shared_ptr<const runtime::TimeSource> time = runtime::system_time_source();
  state::BuildAppStateResult built = co_await build_state(checked, time, std::move(blocking_executor));
  if (built.error) co_return built.error;
  const std::shared_ptr<state::AppState> state = std::move(built.state);

  // Every background task belongs to the group, so that the end can wait for some and stop the others.
  runtime::TaskGroup tasks(co_await asio::this_coro::executor, time);
  std::vector<runtime::AbortHandle> flush_loops =
      spawn_background_tasks(tasks, checked, state, std::move(built.evaluation_receiver));

  const startup::HttpAddress& address = checked.http_address;
  logging::get("quennet")->info("quennet listening on {} (HTTP), streaming from {}", startup::to_text(address),
                                checked.config.backend_grpc);
  http_server::HttpServer server = make_http_server(checked, state);
  if (auto error = server.bind(tcp::endpoint(address.address, address.port))) {
    co_return "Cannot bind HTTP address " + startup::to_text(address) + ": " + error.message();
  }
  const std::error_code server_error = co_await server.run();
  co_await finish_background_work(tasks, state, std::move(flush_loops));
  if (server_error) co_return server_error.message();
  co_return std::nullopt;
}

}  // namespace

int run_edge() {
  std::unique_ptr<runtime::MainRuntime> main_runtime;
  try {
    main_runtime = std::make_unique<runtime::MainRuntime>();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
    return 1;
  }

  std::optional<std::string> failure;
  try {
    main_runtime->run([&failure, blocking_executor = main_runtime->blocking_executor()]() -> asio::awaitable<int> {
      failure = co_await async_main(blocking_executor);
      co_return 0;
    });
  } catch (const std::exception& error) {
    failure = error.what();
  }

  // What the orderly end abandoned, and library threads, are dropped where they stand: nothing is joined.
  runtime::write_unsaid_reports();
  logging::flush_all();
  if (failure) {
    std::fprintf(stderr, "Error: %s\n", failure->c_str());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(failure ? 1 : 0);
}

}  // namespace quennet
