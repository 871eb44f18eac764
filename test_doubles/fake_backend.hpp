#pragma once

// An in-process corvel.FeatureEvaluation backend for tests, on 127.0.0.1 with an ephemeral port.
// Every method is scriptable: a canned answer or a status (with metadata), an answer computed from
// the request, a delay before answering; every request is recorded. StreamUpdates calls become
// sessions through which a test pushes updates and reads what the client sent.
//
// Link `quennet_test_doubles`; the example backend program (tools/) serves through it too.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rpc/call_status.hpp"
#include "rpc/feature_evaluation_client.hpp"
#include "rpc/feature_evaluation_server.hpp"
#include "rpc/feature_evaluation_service.hpp"
#include "proto/messages.hpp"

namespace quennet::testing {

// How long the blocking waits of a test give the backend before they report failure.
inline constexpr std::chrono::seconds fake_backend_wait_limit{20};

template <class RequestMessage, class ResponseMessage>
class FakeUnaryMethod {
 public:
  using Handler = std::function<rpc::CallResult<ResponseMessage>(const rpc::Request<RequestMessage>&)>;

  // Every later call gets this answer (the default: an empty message without metadata).
  void answer(ResponseMessage message, rpc::Metadata metadata = {}) {
    std::lock_guard lock(mutex_);
    handler_ = [message = std::move(message), metadata = std::move(metadata)](const auto&) {
      return rpc::CallResult<ResponseMessage>(rpc::Response<ResponseMessage>{message, metadata});
    };
  }
  void fail(rpc::CallStatus status) {
    std::lock_guard lock(mutex_);
    handler_ = [status = std::move(status)](const auto&) { return rpc::CallResult<ResponseMessage>(status); };
  }
  void answer_with(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  // Each later call waits this long before it answers.
  void delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
  }

  // Whether later calls are kept for requests() (the default); a long-running backend counts them
  // only, so that what it holds stays bounded.
  void keep_requests(bool keep) {
    std::lock_guard lock(mutex_);
    keep_requests_ = keep;
  }

  std::vector<rpc::Request<RequestMessage>> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Called by the backend.
  std::pair<rpc::CallResult<ResponseMessage>, std::chrono::milliseconds> handle(
      const rpc::Request<RequestMessage>& request) {
    Handler handler;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(mutex_);
      ++calls_;
      if (keep_requests_) requests_.push_back(request);
      handler = handler_;
      delay = delay_;
    }
    // Outside the lock: a handler may block until the test lets it go.
    if (!handler) return {rpc::Response<ResponseMessage>{}, delay};
    return {handler(request), delay};
  }

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  std::chrono::milliseconds delay_{0};
  bool keep_requests_ = true;
  std::size_t calls_ = 0;
  std::vector<rpc::Request<RequestMessage>> requests_;
};

// One StreamUpdates call as the backend sees it.
class FakeStreamSession {
 public:
  rpc::RequestHead head;

  // Sends an update to the client. False when the answer has already ended.
  bool push(corvel::FeatureUpdate update);
  // Sends `flags` as snapshot items, then the snapshot's end. False when the answer has already ended.
  bool push_snapshot(const std::vector<corvel::FeatureFull>& flags);
  // Ends the answer with this status (OK: the plain end).
  void finish(rpc::CallStatus status = {rpc::StatusCode::ok, {}, {}, {}});

  std::vector<corvel::StreamRequest> received() const;
  // Whether the answer has been ended (finish) or the stream was refused.
  bool finished() const;
  // Updates pushed and not yet taken by the server to be written.
  std::size_t unsent() const;
  // Blocks until `count` requests have come; false after fake_backend_wait_limit.
  bool wait_for_requests(std::size_t count) const;
  // Blocks until the client's request side is over: half-closed (returns the end) or cancelled or
  // failed (returns that status); nullopt after fake_backend_wait_limit.
  std::optional<rpc::StreamItem<corvel::StreamRequest>> wait_for_request_end() const;

  // Internal to the backend.
  struct State;
  explicit FakeStreamSession(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

class FakeBackend {
 public:
  // With `tls`, the backend serves TLS with that certificate and key.
  explicit FakeBackend(std::optional<rpc::ServerTlsIdentity> tls = std::nullopt);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // The threads the handlers run on: a handler that blocks holds one of them.
  static constexpr std::size_t handler_threads = 2;

  std::uint16_t port() const noexcept { return port_; }
  // "http://127.0.0.1:{port}" ("https://" with TLS), the form of `backend_grpc`.
  std::string address() const;
  // "ipv4:127.0.0.1:{port}", the form of a channel target.
  std::string target() const;
  // A client on a channel of its own to this backend (5 s connect, 20 s request timeout).
  std::shared_ptr<const rpc::FeatureEvaluationClient> connect() const;

  FakeUnaryMethod<corvel::EvaluateRequest, corvel::EvaluateResponse> evaluate;
  FakeUnaryMethod<corvel::GetFeatureByKeyRequest, corvel::GetFeatureByKeyResponse> get_feature_by_key;
  FakeUnaryMethod<corvel::GetClientInfoRequest, corvel::GetClientInfoResponse> get_client_info;
  FakeUnaryMethod<corvel::ListUserFlagAssignmentsRequest, corvel::ListUserFlagAssignmentsResponse>
      list_user_assignments;
  FakeUnaryMethod<corvel::PushEvaluationEventsRequest, corvel::PushEvaluationEventsResponse> push_evaluation_events;
  FakeUnaryMethod<corvel::TrackMetricRequest, corvel::TrackMetricResponse> track_metrics;
  // PushUserAssignments: the request is the whole list of rows the client streamed.
  FakeUnaryMethod<std::vector<corvel::UserFlagAssignment>, corvel::Ack> push_user_assignments;

  // StreamUpdates: refuses every later stream with `status` (nullopt: accepts them again).
  void refuse_streams(std::optional<rpc::CallStatus> status);
  // Response metadata of every later accepted stream.
  void stream_metadata(rpc::Metadata metadata);
  // Room for this many unsent updates in every later stream (default 4096); a push beyond it fails.
  void stream_answer_capacity(std::size_t capacity);
  // Called with every later stream's requests as they arrive (after they are recorded), on the
  // backend's threads: a script that answers a subscription or a heartbeat. Keep it short.
  using StreamRequestHandler = std::function<void(FakeStreamSession& session, const corvel::StreamRequest& request)>;
  void on_stream_request(StreamRequestHandler handler);
  // Every stream that has arrived so far, in arrival order (ended ones too).
  std::vector<std::shared_ptr<FakeStreamSession>> streams() const;
  // Blocks until the `index`-th (from 0) StreamUpdates call has arrived; nullptr after
  // fake_backend_wait_limit.
  std::shared_ptr<FakeStreamSession> wait_for_stream(std::size_t index = 0);
  std::size_t stream_calls() const;

  // Stops the server at once: calls in flight end with CANCELLED (the client then sees UNAVAILABLE
  // or CANCELLED), later connections are refused.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace quennet::testing
