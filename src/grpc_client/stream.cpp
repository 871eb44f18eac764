// The update stream's task: connect, bind the team, subscribe with the companions beside the call,
// follow the updates, then reconnect after a doubling delay.

#include "grpc_client/stream.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "rpc/feature_evaluation_client.hpp"
#include "grpc_client/backend_calls.hpp"
#include "grpc_client/backend_endpoint.hpp"
#include "grpc_client/detail/stream_companions.hpp"
#include "logging/logging.hpp"
#include "runtime/spawn.hpp"
#include "snapshot_file/local_snapshot.hpp"
#include "state/relay_state.hpp"
#include "text/text.hpp"

namespace quennet::grpc_client {

namespace asio = boost::asio;

namespace {

constexpr std::size_t request_queue_slots = 16;

// Configured whole seconds, held at a hundred years so that doubling and the clocks never overflow.
std::chrono::seconds configured_seconds(std::uint64_t seconds) {
  constexpr std::uint64_t limit = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, limit)));
}

// The local snapshot written at the end of a stream whose configuration is live: what changed since
// the writer's last tick is kept before the configuration counts as a lost stream's.
asio::awaitable<void> write_local_snapshot_at_stream_end(const std::shared_ptr<state::AppState>& state) {
  co_await snapshot_file::write_local_snapshot_now(state);
}

// What comes after an attempt.
enum class AfterAttempt { wait_and_retry, retry_at_once, end_task };

// One run of the task: its reconnect delay and what it knows of the stop.
class UpdateStreamTask {
 public:
  UpdateStreamTask(std::shared_ptr<state::AppState> state, UpdateStreamSettings settings,
                   asio::cancellation_state cancellation)
      : state_(std::move(state)),
        settings_(std::move(settings)),
        time_(settings_.time ? settings_.time : state_->settings.time),
        initial_delay_(configured_seconds(settings_.initial_delay_secs)),
        max_delay_(configured_seconds(settings_.max_delay_secs)),
        reconnect_delay_(initial_delay_),
        cancellation_(cancellation) {}

  asio::awaitable<void> run() {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      state_->signals.stream_connected.store(false);
      if (lagged_resync_) {
        log_->warn("Lagged marker: keeping cache and resyncing");
        state_->signals.stream_connected.store(false);
        state_->signals.status->mark_stream_lost();
      }
      co_await space_out_attempt();
      // The client (and with it the connection) is kept through the wait.
      auto connected = co_await connect_and_bind();
      AfterAttempt after = AfterAttempt::wait_and_retry;
      if (auto* outcome = std::get_if<AfterAttempt>(&connected)) {
        after = *outcome;
      } else {
        after = co_await subscribe_and_follow(executor, std::get<rpc::FeatureEvaluationClient>(connected));
      }
      if (after == AfterAttempt::end_task) co_return;
      if (after == AfterAttempt::wait_and_retry) co_await wait_to_reconnect();
    }
  }

 private:
  // Once the process is asked to stop, whatever fails fails because of the stop (the backend may
  // be stopping with us, or the task's own cancellation ended the call): that is no error and
  // nothing is retried; the task ends instead.
  bool cancelled() const { return cancellation_.cancelled() != asio::cancellation_type::none; }
  bool stopping() const { return cancelled() || state_->signals.stop_requested.load(); }

  // The reconnect wait, then the delay doubles up to the maximum. The attempt is over when it begins.
  asio::awaitable<void> wait_to_reconnect() {
    last_attempt_end_ = time_->steady_now();
    co_await time_->sleep_for(reconnect_delay_);
    reconnect_delay_ = std::min(reconnect_delay_ * 2, max_delay_);
  }

  // However short the configured delay, attempts against a failing backend stay spaced out. The
  // spacing runs from the end of the attempt before: counted from its start, the time that attempt
  // took to connect and to open its stream would shorten the gap between two stream openings.
  asio::awaitable<void> space_out_attempt() {
    if (last_attempt_end_) {
      const runtime::SteadyTime earliest = *last_attempt_end_ + min_reconnect_spacing;
      if (time_->steady_now() < earliest) co_await time_->sleep_until(earliest);
    }
  }

  // Connects to the backend and binds the edge to the configured client's team.
  asio::awaitable<std::variant<rpc::FeatureEvaluationClient, AfterAttempt>> connect_and_bind() {
    BackendEndpointResult endpoint = build_backend_endpoint(settings_.backend_grpc, settings_.grpc);
    if (!endpoint.endpoint) {
      log_->error("Cannot build backend gRPC endpoint: {}", endpoint.error);
      co_return AfterAttempt::wait_and_retry;
    }
    rpc::FeatureEvaluationClient client(
        rpc::Channel::open(endpoint.endpoint->channel, rpc::ChannelUse::own_connection, settings_.grpc.compression));
    if (auto error = co_await rpc::connect(client, state_->settings.blocking_executor)) {
      if (stopping()) co_return AfterAttempt::end_task;
      log_->error("Failed to connect to backend gRPC {}: {}", settings_.backend_grpc, *error);
      state_->signals.stream_connected.store(false);
      log_->warn("Retrying connection in {}", duration_text(reconnect_delay_));
      co_return AfterAttempt::wait_and_retry;
    }
    log_->info("Connected to backend gRPC {}", settings_.backend_grpc);
    reconnect_delay_ = initial_delay_;

    corvel::GetClientInfoRequest info_request;
    info_request.client_id = state_->settings.client_id;
    info_request.client_secret = state_->settings.client_secret;
    auto info = co_await rpc::get_client_info(client, std::move(info_request));
    if (!info) {
      if (stopping()) co_return AfterAttempt::end_task;
      log_->error("Failed to resolve the configured client's team: code={} msg={}",
                  rpc::status_code_name(info.status().code), info.status().message);
      co_return AfterAttempt::wait_and_retry;
    }
    if (info.message().team_id.empty()) {
      log_->error("GetClientInfo returned no team for the configured client");
      co_return AfterAttempt::wait_and_retry;
    }
    co_await state::switch_team(state_, std::move(info.message().team_id));
    co_return client;
  }

  // Subscribes with the heartbeat (and a relay's node reports) as companions on the request side,
  // then applies the updates until the stream ends.
  asio::awaitable<AfterAttempt> subscribe_and_follow(asio::any_io_executor executor,
                                                     rpc::FeatureEvaluationClient client) {
    auto queue = runtime::make_queue<corvel::StreamRequest>(request_queue_slots);
    log_->info("Subscribing to all team features (full snapshot)");
    corvel::SubscribeRequest subscribe;
    subscribe.client_id = state_->settings.client_id;
    subscribe.client_secret = state_->settings.client_secret;
    subscribe.node_id = state_->settings.node_id;
    subscribe.role = state_->backend.relay ? 1 : 0;
    RequestSender& sender = queue.sender;
    corvel::StreamRequest first{std::move(subscribe)};
    co_await sender.send(std::move(first));
    Companions companions;
    const bool pure_relay = state_->backend.relay && !state_->backend.relay->serve_http;
    companions.add(runtime::spawn_abortable(
        executor, run_stream_heartbeat(sender, state_->signals.status, pure_relay, time_), "stream heartbeat"));
    if (state_->backend.relay) {
      companions.add(runtime::spawn_abortable(executor, run_node_report_sender(state_->backend.relay, sender, time_),
                                              "node report sender"));
    }
    // From here on only the companions send: the request stream ends with them.
    sender.reset();

    auto opened = co_await rpc::stream_updates(client, std::move(queue.receiver));
    if (!opened) {
      if (stopping()) co_return AfterAttempt::end_task;
      log_->error("Failed to open streaming call: {}", status_display_text(opened.status()));
      state_->signals.stream_connected.store(false);
      // The companions keep the request side going through the wait.
      co_await wait_to_reconnect();
      companions.stop();
      // Waited already: the next attempt follows once the attempt spacing allows.
      co_return AfterAttempt::retry_at_once;
    }

    lagged_resync_ = false;
    state_->signals.stream_connected.store(true);
    log_->info("Stream connection established, receiving updates");
    // Both are kept until the attempt is over: the call is cancelled only after the snapshot write.
    rpc::UpdateStream stream = std::move(opened.response().message);
    StreamUpdateHandler handler(state_, time_);
    co_await follow(stream, handler);

    state_->signals.stream_connected.store(false);
    // Cancelled, the task cannot wait for the write: the orderly end makes it, while the served
    // configuration still counts as this stream's.
    if (cancelled()) co_return AfterAttempt::end_task;
    if (state_->stores.snapshot_path) co_await write_local_snapshot_at_stream_end(state_);
    companions.stop();
    state_->signals.status->mark_stream_lost();
    if (stopping()) co_return AfterAttempt::end_task;
    log_->warn("Stream connection closed, will retry in {}", duration_text(reconnect_delay_));
    co_return AfterAttempt::wait_and_retry;
  }

  // Applies every update already received per wake-up until the stream ends; whatever follows a
  // lagged marker in the same batch is dropped with the stream.
  asio::awaitable<void> follow(rpc::UpdateStream& stream, StreamUpdateHandler& handler) {
    for (;;) {
      auto batch = co_await stream.next_batch();
      for (auto& item : batch) {
        if (item.is_message()) {
          if (co_await handler.handle(std::move(item.message()))) {
            lagged_resync_ = true;
            co_return;
          }
          continue;
        }
        if (item.is_status() && !stopping()) {
          log_->error("Stream error: {}", status_display_text(item.status()));
        }
        co_return;
      }
    }
  }

  const std::shared_ptr<state::AppState> state_;
  const UpdateStreamSettings settings_;
  const std::shared_ptr<const runtime::TimeSource> time_;
  const std::shared_ptr<spdlog::logger> log_ = logging::get(stream_log_target);
  const std::chrono::seconds initial_delay_;
  const std::chrono::seconds max_delay_;
  std::chrono::seconds reconnect_delay_;
  bool lagged_resync_ = false;
  std::optional<runtime::SteadyTime> last_attempt_end_;
  const asio::cancellation_state cancellation_;
};

}  // namespace

std::string duration_text(std::chrono::nanoseconds duration) {
  // The stream's lines print a zero wait as "0s" where the general notation says "0ns".
  return duration.count() <= 0 ? std::string("0s") : text::duration_notation(duration);
}

asio::awaitable<void> run_update_stream(std::shared_ptr<state::AppState> state, UpdateStreamSettings settings) {
  UpdateStreamTask task(std::move(state), std::move(settings), co_await asio::this_coro::cancellation_state);
  co_await task.run();
}

}  // namespace quennet::grpc_client
