#include "rpc/detail/async_calls.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace quennet::rpc::detail {

namespace {
// Requests each queue keeps posted for calls to come: a burst of connections is taken without
// waiting for a queue's thread to ask for the next call.
constexpr int requests_per_queue = 8;
}  // namespace

class AsyncCall final : public std::enable_shared_from_this<AsyncCall> {
 public:
  enum class Op : unsigned char { request, metadata, read, write, finish, done, count };

  AsyncCall(CallQueues& owner, grpc::ServerCompletionQueue& queue) : owner_(owner), queue_(queue) {
    for (std::size_t i = 0; i < tags_.size(); ++i) tags_[i] = Tag{this, static_cast<Op>(i)};
  }

  // The call holds itself from here until it is over.
  static void request(CallQueues& owner, grpc::ServerCompletionQueue& queue) {
    auto call = std::make_shared<AsyncCall>(owner, queue);
    call->self_ = call;
    // Only a call that arrives reports its end; a request the server's shutdown fails does not.
    call->context_.AsyncNotifyWhenDone(call->tag(Op::done));
    owner.service_.RequestCall(&call->context_, &call->stream_, &queue, &queue, call->tag(Op::request));
  }

  // On the queue's thread.
  static void complete(void* tag, bool ok) {
    auto* done = static_cast<Tag*>(tag);
    done->call->completed(done->op, ok);
  }

  grpc::GenericServerContext& context() noexcept { return context_; }

  void start_send_initial_metadata() {
    std::lock_guard lock(mutex_);
    if (over_) return;
    ++outstanding_;
    stream_.SendInitialMetadata(tag(Op::metadata));
  }

  void start_read(grpc::ByteBuffer* message) {
    std::lock_guard lock(mutex_);
    if (over_) return;
    ++outstanding_;
    stream_.Read(message, tag(Op::read));
  }

  void start_write(const grpc::ByteBuffer& message, grpc::WriteOptions options) {
    std::lock_guard lock(mutex_);
    if (over_) return;
    ++outstanding_;
    writing_ = true;
    stream_.Write(message, options, tag(Op::write));
  }

  void finish(const grpc::Status& status, const grpc::ByteBuffer* message, grpc::WriteOptions options) {
    std::lock_guard lock(mutex_);
    if (over_ || finish_asked_) return;
    finish_asked_ = true;
    if (writing_) {
      // grpc++ takes no Finish while a write is outstanding: it goes out when the write is done.
      deferred_finish_.emplace(
          DeferredFinish{status, message ? std::optional<grpc::ByteBuffer>(*message) : std::nullopt, options});
      return;
    }
    post_finish_locked(status, message, options);
  }

 private:
  struct Tag {
    AsyncCall* call;
    Op op;
  };

  struct DeferredFinish {
    grpc::Status status;
    std::optional<grpc::ByteBuffer> message;
    grpc::WriteOptions options;
  };

  void* tag(Op op) noexcept { return &tags_[static_cast<std::size_t>(op)]; }

  void post_finish_locked(const grpc::Status& status, const grpc::ByteBuffer* message, grpc::WriteOptions options) {
    ++outstanding_;
    if (message) {
      stream_.WriteAndFinish(*message, options, status, tag(Op::finish));
    } else {
      stream_.Finish(status, tag(Op::finish));
    }
  }

  void completed(Op op, bool ok) {
    // The reactor may let go of the call in its callbacks; the call stays until this one returns.
    std::shared_ptr<AsyncCall> keep = self_;
    switch (op) {
      case Op::request: return arrived(ok);
      case Op::metadata:
        operation_back();
        reactor_->OnSendInitialMetadataDone(ok);
        break;
      case Op::read:
        operation_back();
        reactor_->OnReadDone(ok);
        break;
      case Op::write: {
        {
          std::lock_guard lock(mutex_);
          --outstanding_;
          writing_ = false;
          if (deferred_finish_) {
            auto finish = std::move(*deferred_finish_);
            deferred_finish_.reset();
            post_finish_locked(finish.status, finish.message ? &*finish.message : nullptr, finish.options);
          }
        }
        reactor_->OnWriteDone(ok);
        break;
      }
      case Op::finish: {
        std::lock_guard lock(mutex_);
        --outstanding_;
        finished_ = true;
        break;
      }
      case Op::done: {
        {
          std::lock_guard lock(mutex_);
          ended_ = true;
        }
        if (reactor_ && context_.IsCancelled()) reactor_->OnCancel();
        break;
      }
      case Op::count: break;
    }
    end_when_over();
  }

  void operation_back() {
    std::lock_guard lock(mutex_);
    --outstanding_;
  }

  void arrived(bool ok) {
    if (!ok) {
      // The server is shutting down: no call came, and none will.
      self_.reset();
      owner_.call_ended();
      return;
    }
    owner_.request_call(queue_);
    std::shared_ptr<CallReactor> reactor;
    try {
      reactor = owner_.accept_(context_);
    } catch (...) {
      // Thrown on the queue's own thread, where nothing above would catch it but the end of the
      // process: the call is refused instead, and the queue goes on taking the calls to come.
    }
    if (!reactor) return refuse();
    reactor->call_ = shared_from_this();
    reactor_ = std::move(reactor);
    reactor_->OnStart();
    end_when_over();
  }

  // A call that no reactor took: finished at once with UNAVAILABLE, which its client may try again.
  // A status without a message allocates nothing, so refusing does not fail as the accept may have
  // for want of memory. With no reactor there is no callback to run.
  void refuse() {
    finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, ""), nullptr, grpc::WriteOptions());
    end_when_over();
  }

  // Over once finished, ended and with nothing outstanding: then nothing more is started on it,
  // so the queue may go once every call is over.
  void end_when_over() {
    {
      std::lock_guard lock(mutex_);
      if (over_ || !finished_ || !ended_ || outstanding_ != 0) return;
      over_ = true;
    }
    if (reactor_) reactor_->OnDone();
    auto reactor = std::move(reactor_);
    self_.reset();
    reactor.reset();
    owner_.call_ended();
  }

  CallQueues& owner_;
  grpc::ServerCompletionQueue& queue_;
  grpc::GenericServerContext context_;
  grpc::GenericServerAsyncReaderWriter stream_{&context_};
  std::array<Tag, static_cast<std::size_t>(Op::count)> tags_{};
  // Set and released on the queue's thread only.
  std::shared_ptr<AsyncCall> self_;
  std::shared_ptr<CallReactor> reactor_;

  std::mutex mutex_;
  int outstanding_ = 0;  // operations started and not yet back, Finish included
  bool writing_ = false;
  bool finish_asked_ = false;
  std::optional<DeferredFinish> deferred_finish_;
  bool finished_ = false;  // Finish is back
  bool ended_ = false;     // grpc-core has reported the call's end
  bool over_ = false;
};

CallReactor::~CallReactor() = default;

void CallReactor::StartSendInitialMetadata() { call_->start_send_initial_metadata(); }

void CallReactor::StartRead(grpc::ByteBuffer* message) { call_->start_read(message); }

void CallReactor::StartWrite(const grpc::ByteBuffer* message, grpc::WriteOptions options) {
  call_->start_write(*message, options);
}

void CallReactor::Finish(const grpc::Status& status) { call_->finish(status, nullptr, grpc::WriteOptions()); }

void CallReactor::StartWriteAndFinish(const grpc::ByteBuffer* message, grpc::WriteOptions options,
                                      const grpc::Status& status) {
  call_->finish(status, message, options);
}

grpc::GenericServerContext& CallReactor::context() const noexcept { return call_->context(); }

CallQueues::CallQueues(grpc::ServerBuilder& builder, std::size_t count, Accept accept) : accept_(std::move(accept)) {
  builder.RegisterAsyncGenericService(&service_);
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    queues_.push_back(builder.AddCompletionQueue());
  }
}

CallQueues::~CallQueues() { stop(); }

void CallQueues::request_call(grpc::ServerCompletionQueue& queue) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    ++calls_;
  }
  try {
    AsyncCall::request(*this, queue);
  } catch (...) {
    // No call was asked for (making one failed for want of memory): it must not be counted, or
    // stop() would wait for it for ever. The queue's other requests stay posted.
    call_ended();
  }
}

void CallQueues::call_ended() {
  std::lock_guard lock(mutex_);
  --calls_;
  if (calls_ == 0) ended_.notify_all();
}

void CallQueues::start() {
  for (auto& queue : queues_) {
    for (int i = 0; i < requests_per_queue; ++i) request_call(*queue);
  }
  for (auto& queue : queues_) {
    threads_.emplace_back([queue = queue.get()] {
      void* tag = nullptr;
      bool ok = false;
      while (queue->Next(&tag, &ok)) AsyncCall::complete(tag, ok);
    });
    // Told apart from grpc++'s own threads in profiles.
    ::pthread_setname_np(threads_.back().native_handle(), "grpc-server-q");
  }
}

void CallQueues::stop() {
  {
    std::unique_lock lock(mutex_);
    if (stopped_) return;
    stopping_ = true;
    ended_.wait(lock, [this] { return calls_ == 0; });
    stopped_ = true;
  }
  for (auto& queue : queues_) queue->Shutdown();
  if (threads_.empty()) {
    for (auto& queue : queues_) {
      void* tag = nullptr;
      bool ok = false;
      while (queue->Next(&tag, &ok)) AsyncCall::complete(tag, ok);
    }
  }
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

}  // namespace quennet::rpc::detail
