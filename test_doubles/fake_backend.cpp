#include "test_doubles/fake_backend.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <grpc/grpc.h>

#include "rpc/feature_evaluation_server.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/time_source.hpp"
#include "test_doubles/queue_update_stream.hpp"

namespace quennet::testing {

namespace asio = boost::asio;

struct FakeStreamSession::State {
  explicit State(std::size_t capacity) : answers(std::make_shared<QueueFeatureUpdateStream::Queue>(capacity)) {}

  std::shared_ptr<QueueFeatureUpdateStream::Queue> answers;
  FakeBackend::StreamRequestHandler on_request;
  std::weak_ptr<FakeStreamSession> session;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<corvel::StreamRequest> received;
  std::optional<rpc::StreamItem<corvel::StreamRequest>> request_end;
};

bool FakeStreamSession::push(corvel::FeatureUpdate update) {
  return state_->answers->try_send(rpc::StreamItem<corvel::FeatureUpdate>(std::move(update))) ==
         runtime::SendResult::accepted;
}

bool FakeStreamSession::push_snapshot(const std::vector<corvel::FeatureFull>& flags) {
  for (const corvel::FeatureFull& flag : flags) {
    corvel::FeatureUpdate item;
    item.action = static_cast<std::int32_t>(corvel::FeatureUpdateAction::SNAPSHOT_ITEM);
    item.feature_key = flag.key;
    item.feature = flag;
    if (!push(std::move(item))) return false;
  }
  corvel::FeatureUpdate complete;
  complete.action = static_cast<std::int32_t>(corvel::FeatureUpdateAction::SNAPSHOT_COMPLETE);
  return push(std::move(complete));
}

void FakeStreamSession::finish(rpc::CallStatus status) {
  if (status.code != rpc::StatusCode::ok) {
    (void)state_->answers->try_send(rpc::StreamItem<corvel::FeatureUpdate>(std::move(status)));
  }
  state_->answers->close();
}

bool FakeStreamSession::finished() const { return state_->answers->is_closed(); }

std::size_t FakeStreamSession::unsent() const { return state_->answers->size(); }

std::vector<corvel::StreamRequest> FakeStreamSession::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

bool FakeStreamSession::wait_for_requests(std::size_t count) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, fake_backend_wait_limit, [&] { return state_->received.size() >= count; });
}

std::optional<rpc::StreamItem<corvel::StreamRequest>> FakeStreamSession::wait_for_request_end() const {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, fake_backend_wait_limit, [&] { return state_->request_end.has_value(); })) {
    return std::nullopt;
  }
  return state_->request_end;
}

struct FakeBackend::Impl final : rpc::FeatureEvaluationService {
  explicit Impl(FakeBackend& owner) : backend(owner) {}

  FakeBackend& backend;
  runtime::MainRuntime runtime{handler_threads, 1};
  std::unique_ptr<rpc::FeatureEvaluationServer> server;

  mutable std::mutex mutex;
  std::condition_variable stream_arrived;
  std::vector<std::shared_ptr<FakeStreamSession>> sessions;
  std::optional<rpc::CallStatus> stream_refusal;
  rpc::Metadata stream_response_metadata;
  std::size_t stream_capacity = 4096;
  FakeBackend::StreamRequestHandler stream_request_handler;

  template <class RequestMessage, class ResponseMessage>
  static asio::awaitable<rpc::CallResult<ResponseMessage>> answer(
      FakeUnaryMethod<RequestMessage, ResponseMessage>& method, rpc::Request<RequestMessage> request) {
    auto [answer, delay] = method.handle(request);
    if (delay.count() > 0) co_await runtime::system_time_source()->sleep_for(delay);
    co_return std::move(answer);
  }

  asio::awaitable<rpc::CallResult<corvel::EvaluateResponse>> evaluate(
      rpc::Request<corvel::EvaluateRequest> request) override {
    co_return co_await answer(backend.evaluate, std::move(request));
  }
  asio::awaitable<rpc::CallResult<corvel::GetFeatureByKeyResponse>> get_feature_by_key(
      rpc::Request<corvel::GetFeatureByKeyRequest> request) override {
    co_return co_await answer(backend.get_feature_by_key, std::move(request));
  }
  asio::awaitable<rpc::CallResult<corvel::GetClientInfoResponse>> get_client_info(
      rpc::Request<corvel::GetClientInfoRequest> request) override {
    co_return co_await answer(backend.get_client_info, std::move(request));
  }
  asio::awaitable<rpc::CallResult<corvel::ListUserFlagAssignmentsResponse>> list_user_assignments(
      rpc::Request<corvel::ListUserFlagAssignmentsRequest> request) override {
    co_return co_await answer(backend.list_user_assignments, std::move(request));
  }
  asio::awaitable<rpc::CallResult<corvel::PushEvaluationEventsResponse>> push_evaluation_events(
      rpc::Request<corvel::PushEvaluationEventsRequest> request) override {
    co_return co_await answer(backend.push_evaluation_events, std::move(request));
  }
  asio::awaitable<rpc::CallResult<corvel::TrackMetricResponse>> track_metrics(
      rpc::Request<corvel::TrackMetricRequest> request) override {
    co_return co_await answer(backend.track_metrics, std::move(request));
  }

  asio::awaitable<rpc::CallResult<corvel::Ack>> push_user_assignments(
      rpc::RequestHead head, std::shared_ptr<rpc::InboundStream<corvel::UserFlagAssignment>> rows) override {
    rpc::Request<std::vector<corvel::UserFlagAssignment>> request{std::move(head), {}};
    for (;;) {
      auto item = co_await rows->next();
      if (item.is_end()) break;
      if (item.is_status()) co_return std::move(item.status());
      request.message.push_back(std::move(item.message()));
    }
    co_return co_await answer(backend.push_user_assignments, std::move(request));
  }

  static asio::awaitable<void> read_requests(std::shared_ptr<FakeStreamSession::State> state,
                                             std::shared_ptr<rpc::InboundStream<corvel::StreamRequest>> requests) {
    // Started inline, and the first request may be in already: the stream is answered before a
    // request handler that blocks (as a backend that stops reading) can hold up the answer.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    for (;;) {
      auto item = co_await requests->next();
      std::optional<corvel::StreamRequest> request;
      {
        std::lock_guard lock(state->mutex);
        if (item.is_message()) {
          request = item.message();
          state->received.push_back(std::move(item.message()));
        } else {
          state->request_end = std::move(item);
        }
        state->changed.notify_all();
        if (state->request_end) co_return;
      }
      if (state->on_request) {
        if (auto session = state->session.lock()) state->on_request(*session, *request);
      }
    }
  }

  asio::awaitable<rpc::CallResult<std::shared_ptr<rpc::FeatureUpdateStream>>> stream_updates(
      rpc::RequestHead head, std::shared_ptr<rpc::InboundStream<corvel::StreamRequest>> requests) override {
    std::optional<rpc::CallStatus> refusal;
    rpc::Metadata metadata;
    std::shared_ptr<FakeStreamSession::State> state;
    std::shared_ptr<FakeStreamSession> session;
    {
      std::lock_guard lock(mutex);
      state = std::make_shared<FakeStreamSession::State>(stream_capacity);
      state->on_request = stream_request_handler;
      session = std::make_shared<FakeStreamSession>(state);
      state->session = session;
      session->head = std::move(head);
      sessions.push_back(session);
      refusal = stream_refusal;
      metadata = stream_response_metadata;
    }
    if (refusal) state->answers->close();
    stream_arrived.notify_all();
    runtime::spawn_detached(co_await asio::this_coro::executor, read_requests(state, std::move(requests)),
                            "fake backend stream reader");
    if (refusal) co_return std::move(*refusal);
    std::shared_ptr<rpc::FeatureUpdateStream> answers = std::make_shared<QueueFeatureUpdateStream>(state->answers);
    co_return rpc::Response<std::shared_ptr<rpc::FeatureUpdateStream>>{std::move(answers), std::move(metadata)};
  }
};

namespace {

// grpc-core shuts itself down (and waits for its threads, up to seconds) whenever the last grpc++
// object of the process goes away; tests create and drop servers and channels all the time, so the
// library is kept initialised for the life of the test process.
void keep_grpc_initialised() {
  static const bool initialised = [] {
    grpc_init();
    return true;
  }();
  (void)initialised;
}

}  // namespace

FakeBackend::FakeBackend(std::optional<rpc::ServerTlsIdentity> tls)
    : impl_((keep_grpc_initialised(), std::make_unique<Impl>(*this))), tls_(tls.has_value()) {
  // The server holds only a non-owning view: the backend outlives it.
  std::shared_ptr<rpc::FeatureEvaluationService> service(impl_.get(), [](rpc::FeatureEvaluationService*) {});
  impl_->server = std::make_unique<rpc::FeatureEvaluationServer>(service, impl_->runtime.executor());
  auto started = impl_->server->start(std::string("127.0.0.1:0"), std::move(tls));
  if (started.error) throw std::runtime_error(*started.error);
  port_ = started.port;
}

FakeBackend::~FakeBackend() {
  stop();
  // Sessions may still wait on queues served by the runtime.
  std::lock_guard lock(impl_->mutex);
  for (auto& session : impl_->sessions) session->finish();
}

std::string FakeBackend::address() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::string FakeBackend::target() const { return "ipv4:127.0.0.1:" + std::to_string(port_); }

void FakeBackend::refuse_streams(std::optional<rpc::CallStatus> status) {
  std::lock_guard lock(impl_->mutex);
  impl_->stream_refusal = std::move(status);
}

void FakeBackend::stream_metadata(rpc::Metadata metadata) {
  std::lock_guard lock(impl_->mutex);
  impl_->stream_response_metadata = std::move(metadata);
}

void FakeBackend::stream_answer_capacity(std::size_t capacity) {
  std::lock_guard lock(impl_->mutex);
  impl_->stream_capacity = std::max<std::size_t>(capacity, 1);
}

void FakeBackend::on_stream_request(StreamRequestHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->stream_request_handler = std::move(handler);
}

std::vector<std::shared_ptr<FakeStreamSession>> FakeBackend::streams() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions;
}

std::shared_ptr<FakeStreamSession> FakeBackend::wait_for_stream(std::size_t index) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->stream_arrived.wait_for(lock, fake_backend_wait_limit, [&] { return impl_->sessions.size() > index; })) {
    return nullptr;
  }
  return impl_->sessions[index];
}

std::size_t FakeBackend::stream_calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions.size();
}

void FakeBackend::stop() {
  if (impl_->server) impl_->server->shutdown();
}

std::shared_ptr<const rpc::FeatureEvaluationClient> FakeBackend::connect() const {
  rpc::ChannelSettings settings;
  settings.target = target();
  settings.connect_timeout = std::chrono::seconds(5);
  settings.request_timeout = std::chrono::seconds(20);
  auto channel = rpc::Channel::open(settings, rpc::ChannelUse::own_connection, config::GrpcCompression::none);
  return std::make_shared<const rpc::FeatureEvaluationClient>(std::move(channel));
}

}  // namespace quennet::testing
