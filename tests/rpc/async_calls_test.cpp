#include "rpc/detail/async_calls.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

namespace quennet::testing {
namespace {

using rpc::detail::CallQueues;
using rpc::detail::CallReactor;
using ::testing::ElementsAre;

constexpr auto generous = std::chrono::seconds(30);

// What the reactors of a server were told, in order, across all their calls.
class Journal {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }

  bool wait_for(const std::string& event) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, generous, [&] { return std::count(events_.begin(), events_.end(), event) > 0; });
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

grpc::ByteBuffer buffer_of(const std::string& text) {
  grpc::Slice slice(text);
  return grpc::ByteBuffer(&slice, 1);
}

std::string text_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return {};
  std::string text;
  for (const auto& slice : slices) text.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return text;
}

// A reactor whose OnStart is given by the test and which writes down every callback.
class Recording : public CallReactor {
 public:
  Recording(Journal& journal, std::function<void(Recording&)> on_start, std::function<void(Recording&)> on_cancel)
      : journal_(journal), on_start_(std::move(on_start)), on_cancel_(std::move(on_cancel)) {}

  void OnStart() override {
    journal_.add("start");
    on_start_(*this);
  }
  void OnReadDone(bool ok) override { journal_.add(ok ? "read" : "read failed"); }
  void OnWriteDone(bool ok) override { journal_.add(ok ? "written" : "write failed"); }
  void OnCancel() override {
    journal_.add("cancel");
    if (on_cancel_) on_cancel_(*this);
  }
  void OnDone() override { journal_.add("done"); }

  using CallReactor::Finish;
  using CallReactor::StartRead;
  using CallReactor::StartWrite;

  grpc::ByteBuffer read_buffer;
  grpc::ByteBuffer write_buffer;

 private:
  Journal& journal_;
  std::function<void(Recording&)> on_start_;
  std::function<void(Recording&)> on_cancel_;
};

// CallQueues behind a real grpc::Server on an ephemeral loopback port, stopped the way the server
// stops them: grpc++'s shutdown first, then the queues.
class QueuesServer {
 public:
  explicit QueuesServer(CallQueues::Accept accept) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    queues_ = std::make_unique<CallQueues>(builder, 1, std::move(accept));
    server_ = builder.BuildAndStart();
    queues_->start();
  }

  ~QueuesServer() { stop(); }

  void stop() {
    if (!server_) return;
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server_->Wait();
    queues_->stop();
    server_.reset();
    queues_.reset();
  }

  bool serving() const { return server_ && port_ != 0; }
  std::shared_ptr<grpc::Channel> channel() const {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }

 private:
  int port_ = 0;
  std::unique_ptr<CallQueues> queues_;
  std::unique_ptr<grpc::Server> server_;
};

// One unary call through the generic stub: its status and the message that came back.
struct UnaryOutcome {
  grpc::Status status;
  std::string response;
};

UnaryOutcome call_unary(const std::shared_ptr<grpc::Channel>& channel,
                        const std::function<void(grpc::ClientContext&)>& after_start = {}) {
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue queue;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + generous);
  auto call = stub.PrepareUnaryCall(&context, "/test.Service/Call", buffer_of("request"), &queue);
  call->StartCall();
  grpc::ByteBuffer response;
  UnaryOutcome outcome;
  call->Finish(&response, &outcome.status, &outcome);
  if (after_start) after_start(context);
  void* tag = nullptr;
  bool ok = false;
  EXPECT_TRUE(queue.Next(&tag, &ok));
  EXPECT_EQ(tag, &outcome);
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  outcome.response = text_of(response);
  return outcome;
}

TEST(AsyncCallsTest, AFinishAskedForDuringAWriteGoesOutOnceTheWriteIsDone) {
  Journal journal;
  QueuesServer server([&](grpc::GenericServerContext&) {
    return std::make_shared<Recording>(
        journal,
        [](Recording& call) {
          // Far more than the stream's flow-control window, so that the write is long outstanding.
          call.write_buffer = buffer_of(std::string(2 * 1024 * 1024, 'a'));
          call.StartWrite(&call.write_buffer);
          // The write cannot be back yet: its completion runs on this thread, after OnStart.
          call.Finish(grpc::Status::OK);
        },
        nullptr);
  });
  ASSERT_TRUE(server.serving());
  const auto outcome = call_unary(server.channel());
  EXPECT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  EXPECT_EQ(outcome.response, std::string(2 * 1024 * 1024, 'a'));
  server.stop();
  EXPECT_THAT(journal.events(), ElementsAre("start", "written", "done"));
}

TEST(AsyncCallsTest, ACallTheClientCancelsGetsOnCancelThenOnDoneOnce) {
  Journal journal;
  QueuesServer server([&](grpc::GenericServerContext&) {
    // Waits for nothing but the cancel, as a call whose service is still at work.
    return std::make_shared<Recording>(
        journal, [](Recording&) {}, [](Recording& call) { call.Finish(grpc::Status::CANCELLED); });
  });
  ASSERT_TRUE(server.serving());
  const auto outcome = call_unary(server.channel(), [&](grpc::ClientContext& context) {
    ASSERT_TRUE(journal.wait_for("start"));
    context.TryCancel();
  });
  EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(journal.wait_for("done"));
  server.stop();
  EXPECT_THAT(journal.events(), ElementsAre("start", "cancel", "done"));
}

TEST(AsyncCallsTest, EachCallIsDoneOnceWhateverEndsIt) {
  // A read left outstanding, a finish asked for twice, a write and finish in one: each call still
  // reaches OnDone exactly once, and the queues stop once all are over.
  Journal journal;
  QueuesServer server([&](grpc::GenericServerContext&) {
    return std::make_shared<Recording>(
        journal,
        [](Recording& call) {
          call.StartRead(&call.read_buffer);
          call.Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "nothing here"));
          call.Finish(grpc::Status::OK);
        },
        nullptr);
  });
  ASSERT_TRUE(server.serving());
  const int calls = 3;
  for (int i = 0; i < calls; ++i) {
    const auto outcome = call_unary(server.channel());
    EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(outcome.status.error_message(), "nothing here");
  }
  server.stop();
  const auto events = journal.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "start"), calls);
  EXPECT_EQ(std::count(events.begin(), events.end(), "done"), calls);
}

TEST(AsyncCallsTest, ACallWhoseAcceptThrowsIsRefusedAndTheQueueServesTheNext) {
  // Thrown on the queue's own thread, an escaped exception would end the process.
  Journal journal;
  int accepted = 0;
  QueuesServer server([&](grpc::GenericServerContext&) -> std::shared_ptr<CallReactor> {
    switch (accepted++) {
      case 0: throw std::bad_alloc();
      case 1: return nullptr;
      default:
        return std::make_shared<Recording>(
            journal, [](Recording& call) { call.Finish(grpc::Status::OK); }, nullptr);
    }
  });
  ASSERT_TRUE(server.serving());
  EXPECT_EQ(call_unary(server.channel()).status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(call_unary(server.channel()).status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(call_unary(server.channel()).status.ok());
  server.stop();
  EXPECT_THAT(journal.events(), ElementsAre("start", "done"));
}

}  // namespace
}  // namespace quennet::testing
