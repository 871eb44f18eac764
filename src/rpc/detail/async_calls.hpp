#pragma once

// Internal to the gRPC layer: included by its .cpp files only.
//
// The server's calls on grpc++'s async generic API. grpc++'s callback API runs the completions of
// every call of the process on a few threads draining one shared queue, each completion under that
// queue's lock (and, with grpc-core's debug checks on, after a scan of every operation outstanding
// on it). Here each call belongs to one of several completion queues, each drained by a thread of
// its own, so calls on different queues share neither a lock nor a thread.
//
// A CallReactor offers the operations and callbacks of grpc++'s ServerGenericBidiReactor that the
// server uses, with the same rules: one read and one write outstanding at a time; exactly one of
// Finish or StartWriteAndFinish, after which nothing else is started; a Finish asked for while a
// write is outstanding goes out once that write is done. Operations may be started from any
// thread. A call's callbacks run one at a time on its queue's thread; OnDone is the last, once
// the call is finished and every operation it started has come back. A call refused at once (a
// path that is no method) is a reactor that only finishes.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

namespace quennet::rpc::detail {

class AsyncCall;

class CallReactor {
 public:
  CallReactor() = default;
  CallReactor(const CallReactor&) = delete;
  CallReactor& operator=(const CallReactor&) = delete;
  virtual ~CallReactor();

  // The call has arrived and the reactor is bound to it: the first callback.
  virtual void OnStart() {}
  virtual void OnSendInitialMetadataDone(bool /*ok*/) {}
  virtual void OnReadDone(bool /*ok*/) {}
  virtual void OnWriteDone(bool /*ok*/) {}
  // The call was cancelled (by the peer, its connection going, or the server's shutdown), or ended
  // without an OK status reaching the peer; at most once.
  virtual void OnCancel() {}
  virtual void OnDone() {}

 protected:
  void StartSendInitialMetadata();
  void StartRead(grpc::ByteBuffer* message);
  void StartWrite(const grpc::ByteBuffer* message, grpc::WriteOptions options = grpc::WriteOptions());
  void Finish(const grpc::Status& status);
  void StartWriteAndFinish(const grpc::ByteBuffer* message, grpc::WriteOptions options, const grpc::Status& status);

  // The call's context; valid for as long as the reactor lives.
  grpc::GenericServerContext& context() const noexcept;

 private:
  friend class AsyncCall;
  std::shared_ptr<AsyncCall> call_;
};

// The completion queues of one server and their threads.
class CallQueues {
 public:
  // The reactor for a call that has arrived, chosen by its context (method, metadata, peer). A call
  // for which it throws or gives none is refused with UNAVAILABLE.
  using Accept = std::function<std::shared_ptr<CallReactor>(grpc::GenericServerContext& context)>;

  // Registers the service and `count` queues with `builder`, before the server is built.
  CallQueues(grpc::ServerBuilder& builder, std::size_t count, Accept accept);
  // After stop().
  ~CallQueues();
  CallQueues(const CallQueues&) = delete;
  CallQueues& operator=(const CallQueues&) = delete;

  // Once the server has started: waits for calls on every queue.
  void start();

  // Once the server has been shut down (which cancels its calls): waits until every call has
  // reached OnDone, then shuts the queues down, drains them and joins their threads. Blocks for as
  // long as a reactor takes to finish its cancelled call. Also when start() was never called.
  void stop();

 private:
  friend class AsyncCall;

  void request_call(grpc::ServerCompletionQueue& queue);
  void call_ended();

  Accept accept_;
  grpc::AsyncGenericService service_;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues_;
  std::vector<std::thread> threads_;

  std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t calls_ = 0;  // requested and not yet over
  bool stopping_ = false;
  bool stopped_ = false;
};

}  // namespace quennet::rpc::detail
