/*
 * Builds the raw gRPC peers on grpc++'s callback API with byte-buffer payloads, so no message
 * codec runs on either side. raw_call makes a fresh channel and drives a RawClientCall reactor. It
 * queues the first write and a read before StartCall, then blocks on a promise that OnDone fulfils
 * with the status and both metadata blocks. RawServer registers a generic callback service that
 * creates one reactor per call. That reactor reads every request message, then writes the
 * configured answer and finishes with the configured status, deleting itself in OnDone. grpc-core
 * is initialised at static initialisation.
 */
#include "raw_peers.hpp"

#include <atomic>
#include <future>
#include <stdexcept>

#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_callback.h>

namespace quennet::testing {

namespace {

// Wraps the bytes as a one-slice ByteBuffer, the payload type of the generic, codec-free API.
grpc::ByteBuffer buffer_of(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// Joins the buffer's slices in order into one string, since a single message may arrive split
// across several slices.
std::string bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  (void)buffer.Dump(&slices);
  std::string bytes;
  for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return bytes;
}

// Appends every pair, duplicates included, as owned strings, because string_ref only views memory
// that the context holds.
void append(rpc::Metadata& target, const std::multimap<grpc::string_ref, grpc::string_ref>& source) {
  for (const auto& [key, value] : source)
    target.push_back({std::string(key.data(), key.size()), std::string(value.data(), value.size())});
}

// The client reactor used for every raw call, unary or streaming alike. All request messages go
// out as stream writes, then writes-done, and every response message is collected.
class RawClientCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  // Only "gzip" and "deflate" change the call's compression. An absent or different value leaves
  // the request messages uncompressed.
  explicit RawClientCall(const RawCallOptions& options) {
    for (const auto& message : options.messages) requests_.push_back(buffer_of(message));
    for (const auto& entry : options.metadata) context_.AddMetadata(entry.key, entry.value);
    if (options.compression == "gzip") context_.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    if (options.compression == "deflate") context_.set_compression_algorithm(GRPC_COMPRESS_DEFLATE);
  }

  // Queues the first write (or writes-done when there are no messages) and the first read before
  // StartCall, which grpc holds until the call starts. It then blocks until OnDone sets the
  // promise, so the reactor on raw_call's stack outlives the call.
  RawCallResult run(grpc::GenericStub& stub, const std::string& path) {
    stub.PrepareBidiStreamingCall(&context_, path, grpc::StubOptions(), this);
    write_next();
    StartRead(&read_);
    StartCall();
    return done_.get_future().get();
  }

  // Each finished write advances to the next message. A failed write stops writing, and the call's
  // end then comes through OnDone.
  void OnWriteDone(bool ok) override {
    if (!ok) return;
    ++next_;
    write_next();
  }
  // Re-arms the read after each message. A false `ok` means no more messages will come, so reading
  // stops.
  void OnReadDone(bool ok) override {
    if (!ok) return;
    result_.messages.push_back(bytes_of(read_));
    StartRead(&read_);
  }
  // The numeric gRPC code is cast straight into rpc::StatusCode. Initial metadata is appended
  // before trailing metadata in the result.
  void OnDone(const grpc::Status& status) override {
    result_.status.code = static_cast<rpc::StatusCode>(status.error_code());
    result_.status.message = status.error_message();
    append(result_.status.metadata, context_.GetServerInitialMetadata());
    append(result_.status.metadata, context_.GetServerTrailingMetadata());
    done_.set_value(std::move(result_));
  }

 private:
  // After the last message, StartWritesDone half-closes the request side, so a server that reads
  // to the end can answer.
  void write_next() {
    if (next_ < requests_.size()) {
      StartWrite(&requests_[next_]);
    } else {
      StartWritesDone();
    }
  }

  grpc::ClientContext context_;
  std::vector<grpc::ByteBuffer> requests_;
  // Index of the message being written; only OnWriteDone advances it.
  std::size_t next_ = 0;
  // Reused for every read; OnReadDone copies each message out before the next read starts.
  grpc::ByteBuffer read_;
  RawCallResult result_;
  std::promise<RawCallResult> done_;
};

}  // namespace

// See keep_grpc_initialised in the fake backend: no grpc-core shutdown between tests.
const bool grpc_kept_initialised = [] {
  grpc_init();
  return true;
}();

// Each call gets its own channel and stub, which are destroyed on return, so raw calls share no
// connection.
RawCallResult raw_call(std::uint16_t port, const RawCallOptions& options) {
  grpc::ChannelArguments arguments;
  // Sets the low three bits of the enabled-algorithms bitset, deflate and gzip among them, so the
  // compression that the options ask for is allowed on this channel.
  arguments.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 0x7);
  // -1 lifts the size limits both ways, so tests can send and receive messages beyond the server's
  // own limit.
  arguments.SetMaxReceiveMessageSize(-1);
  arguments.SetMaxSendMessageSize(-1);
  auto channel = grpc::CreateCustomChannel("ipv4:127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(),
                                           arguments);
  grpc::GenericStub stub(channel);
  RawClientCall call(options);
  return call.run(stub, options.path);
}

// The service object itself. `calls` is atomic because CreateReactor runs on grpc's threads while
// tests read it through calls().
struct RawServer::Impl final : grpc::CallbackGenericService {
  RawAnswer answer;
  std::atomic<std::size_t> calls{0};
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  // One reactor per call, created in CreateReactor and deleted in OnDone; the constructor starts
  // the first read.
  class Call final : public grpc::ServerGenericBidiReactor {
   public:
    explicit Call(Impl& impl) : impl_(impl) { StartRead(&read_); }
    // Request messages are read and dropped until the request side ends or fails, and only then
    // does the answer start. With no answer messages the call finishes at once, without sending
    // initial metadata first.
    void OnReadDone(bool ok) override {
      if (ok) {
        StartRead(&read_);
        return;
      }
      if (impl_.answer.messages.empty()) return finish();
      StartSendInitialMetadata();
      write_next();
    }
    void OnWriteDone(bool ok) override {
      if (!ok) return finish();
      write_next();
    }
    void OnDone() override { delete this; }

   private:
    // Writes the shared answer's messages one at a time. After the last one, or after a failed
    // write, it finishes with the configured status.
    void write_next() {
      if (next_ == impl_.answer.messages.size()) return finish();
      buffer_ = buffer_of(impl_.answer.messages[next_++]);
      StartWrite(&buffer_);
    }
    void finish() {
      const auto& status = impl_.answer.status;
      Finish(grpc::Status(static_cast<grpc::StatusCode>(status.code), status.message));
    }

    Impl& impl_;
    grpc::ByteBuffer read_;
    // Must stay alive until OnWriteDone, so it is a member rather than a local.
    grpc::ByteBuffer buffer_;
    std::size_t next_ = 0;
  };

  // Counts every call, whatever its path, before its reactor exists.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    ++calls;
    return new Call(*this);
  }
};

// Port 0 lets the system pick a free port, which AddListeningPort reports through impl_->port once
// BuildAndStart binds. A zero port after building means no port was bound.
RawServer::RawServer(RawAnswer answer) : impl_(std::make_unique<Impl>()) {
  impl_->answer = std::move(answer);
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(impl_.get());
  builder.SetMaxSendMessageSize(-1);
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &impl_->port);
  impl_->server = builder.BuildAndStart();
  if (!impl_->server || impl_->port == 0) throw std::runtime_error("raw test server did not start");
}

RawServer::~RawServer() {
  // A deadline of now makes Shutdown cancel calls still running instead of waiting for them; Wait
  // then blocks until they are all done.
  impl_->server->Shutdown(std::chrono::system_clock::now());
  impl_->server->Wait();
}

std::uint16_t RawServer::port() const noexcept { return static_cast<std::uint16_t>(impl_->port); }

std::size_t RawServer::calls() const { return impl_->calls.load(); }

}  // namespace quennet::testing
