#include "rpc/feature_evaluation_server.hpp"

#include <sys/socket.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>

#include "rpc/detail/async_calls.hpp"
#include "rpc/detail/grpc_support.hpp"
#include "rpc/detail/pending_value.hpp"
#include "rpc/detail/server_admission.hpp"
#include "rpc/detail/server_calls.hpp"
#include "proto/codec.hpp"
#include "runtime/time_source.hpp"

namespace quennet::rpc {

namespace asio = boost::asio;

using detail::Dispatch;
using detail::RequestByteBudget;

asio::awaitable<std::vector<FeatureUpdateStream::EncodedItem>> FeatureUpdateStream::next_batch(std::size_t) {
  std::vector<EncodedItem> batch;
  auto item = co_await next();
  if (item.is_message()) {
    EncodedMessage encoded;
    corvel::encode(item.message(), encoded.head);
    batch.emplace_back(std::move(encoded));
  } else if (item.is_status()) {
    batch.emplace_back(std::move(item.status()));
  } else {
    batch.emplace_back(StreamEnd{});
  }
  co_return batch;
}

static int milliseconds_argument(std::chrono::milliseconds value) {
  using Count = std::chrono::milliseconds::rep;
  return static_cast<int>(std::clamp<Count>(value.count(), 1, std::numeric_limits<int>::max()));
}

namespace {

// A server's stop, carried out on a thread of its own: grpc++'s shutdown and the wait for every
// call to end block, and a cancelled call ends only once its task has run on the executor, which
// the stop must therefore leave free. Shared by the server and that thread.
class ServerStop {
 public:
  ServerStop(std::unique_ptr<grpc::Server> server,
             std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor,
             std::unique_ptr<detail::CallQueues> queues, std::chrono::system_clock::time_point deadline)
      : server_(std::move(server)), acceptor_(std::move(acceptor)), queues_(std::move(queues)), deadline_(deadline) {}

  // On the stopping thread; on the caller's where there is no server to wait for.
  void run() {
    if (server_) {
      server_->Shutdown(deadline_);
      server_->Wait();
      // The calls are cancelled now; each is over once its task has finished it.
      queues_->stop();
      server_.reset();
    }
    queues_.reset();
    acceptor_.reset();
    std::vector<std::shared_ptr<detail::PendingValue<bool>>> waiting;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      waiting = std::move(waiters_);
    }
    for (auto& waiter : waiting) waiter->set(true);
    // Last: a thread blocked in shutdown() may, once it returns, tear down the runtimes of the
    // coroutines that await the stop.
    {
      std::lock_guard lock(mutex_);
      blocking_done_ = true;
    }
    ended_.notify_all();
  }

  asio::awaitable<void> wait() {
    auto pending = std::make_shared<detail::PendingValue<bool>>();
    {
      std::lock_guard lock(mutex_);
      if (done_) co_return;
      waiters_.push_back(pending);
    }
    co_await pending->wait();
  }

  void wait_blocking() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return blocking_done_; });
  }

 private:
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<detail::CallQueues> queues_;
  std::chrono::system_clock::time_point deadline_;

  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  bool blocking_done_ = false;
  std::vector<std::shared_ptr<detail::PendingValue<bool>>> waiters_;
};

}  // namespace

struct FeatureEvaluationServer::Impl {
  std::shared_ptr<Dispatch> dispatch = std::make_shared<Dispatch>();
  ServerSettings settings;
  std::unique_ptr<grpc::ResourceQuota> quota;
  // Before the server, which must go first.
  std::unique_ptr<detail::CallQueues> queues;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor;  // without a listen address
  std::mutex server_mutex;
  // Set by the first stop, under server_mutex.
  std::shared_ptr<ServerStop> stop;

  // The stop under way, begun now unless it already was. Its thread is not joined: nobody may
  // have to wait for it but through the stop's own end, and it holds what it uses.
  std::shared_ptr<ServerStop> begin_stop(std::chrono::milliseconds grace) {
    std::shared_ptr<ServerStop> begun;
    bool serving = false;
    {
      std::lock_guard lock(server_mutex);
      if (stop) return stop;
      serving = server != nullptr;
      begun = stop = std::make_shared<ServerStop>(std::move(server), std::move(acceptor), std::move(queues),
                                                  std::chrono::system_clock::now() + grace);
    }
    if (serving) {
      try {
        std::thread stopper([begun] { begun->run(); });
        // Told apart from grpc++'s own threads in profiles.
        ::pthread_setname_np(stopper.native_handle(), "grpc-server-stop");
        stopper.detach();
        return begun;
      } catch (const std::system_error&) {
        // No thread to be had: stopping here is all that is left.
      }
    }
    // Without a server there is nothing to wait for.
    begun->run();
    return begun;
  }
};

// What the server takes from its clients and how long it keeps their connections, set on the
// builder before the server starts. `quota` holds the transport's memory quota, when there is one,
// for the life of the server.
static void apply_transport_settings(grpc::ServerBuilder& builder, const ServerSettings& settings,
                                     std::unique_ptr<grpc::ResourceQuota>& quota) {
  // The layer checks its own request limit with its own status (OUT_OF_RANGE) at any size;
  // grpc-core's cap would answer RESOURCE_EXHAUSTED, which clients retry. grpc-core gathers a whole
  // message before either check, so its cap bounded no memory anyway.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  // grpc-core would inflate a compressed message whole before anyone looks at its size (a 1 MB
  // request became 1 GiB): the layer inflates with a limit instead. grpc-core still refuses the
  // encodings switched off here, which keeps its grpc-accept-encoding true to what is taken.
  builder.AddChannelArgument(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, settings.accept_gzip_requests);
  if (settings.handshake_timeout) {
    builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                               milliseconds_argument(*settings.handshake_timeout));
  }
  if (settings.idle_timeout) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, milliseconds_argument(*settings.idle_timeout));
  }
  if (settings.max_concurrent_streams) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, *settings.max_concurrent_streams);
  }
  if (settings.transport_memory_bytes) {
    quota = std::make_unique<grpc::ResourceQuota>("quennet server");
    quota->Resize(*settings.transport_memory_bytes);
    builder.SetResourceQuota(*quota);
  }
  // Clients keep their connections alive with PINGs, also while idle; a default server would
  // answer them with GOAWAY "too_many_pings".
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
}

FeatureEvaluationServer::FeatureEvaluationServer(std::shared_ptr<FeatureEvaluationService> service,
                                                 asio::any_io_executor executor, ServerSettings settings)
    : impl_((detail::hold_callback_queue(), std::make_unique<Impl>())) {
  impl_->dispatch->service = std::move(service);
  impl_->dispatch->executor = std::move(executor);
  impl_->dispatch->max_request_bytes = settings.max_request_message_bytes.value_or(max_message_bytes);
  impl_->dispatch->first_message_timeout = settings.first_message_timeout;
  impl_->dispatch->first_message_timeout_status = settings.first_message_timeout_status;
  impl_->dispatch->request_timeout = settings.request_receive_timeout;
  impl_->dispatch->max_waiting_calls = settings.max_waiting_calls;
  impl_->dispatch->max_waiting_per_connection = settings.max_waiting_calls_per_connection;
  impl_->dispatch->max_waiting_per_address = settings.max_waiting_calls_per_address;
  impl_->dispatch->max_calls_per_connection = settings.max_calls_per_connection;
  if (settings.max_request_bytes_in_flight) {
    impl_->dispatch->request_bytes = std::make_unique<RequestByteBudget>(*settings.max_request_bytes_in_flight);
  }
  impl_->dispatch->request_bytes_wait = settings.request_bytes_wait;
  impl_->dispatch->time = settings.time_source ? settings.time_source : runtime::system_time_source();
  impl_->settings = settings;
}

FeatureEvaluationServer::~FeatureEvaluationServer() { shutdown(); }

FeatureEvaluationServer::StartResult FeatureEvaluationServer::start(std::optional<std::string> listen_address,
                                                                    std::optional<ServerTlsIdentity> tls) {
  {
    std::lock_guard lock(impl_->server_mutex);
    if (impl_->stop) return StartResult{0, "the server is stopped"};
  }
  grpc::ServerBuilder builder;
  // One queue and thread per core: every call's completions run on its queue's thread.
  auto queues = std::make_unique<detail::CallQueues>(builder, std::max(2u, std::thread::hardware_concurrency()),
                                                     [dispatch = impl_->dispatch](grpc::GenericServerContext& context) {
                                                       return detail::accept_call(dispatch, context);
                                                     });
  apply_transport_settings(builder, impl_->settings, impl_->quota);

  int port = 0;
  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (tls) {
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back({tls->private_key_pem, tls->certificate_chain_pem});
    credentials = grpc::SslServerCredentials(options);
  } else {
    credentials = grpc::InsecureServerCredentials();
  }
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor;
  if (listen_address) {
    builder.AddListeningPort(*listen_address, credentials, &port);
  } else {
    // Connections accepted elsewhere get the server's credentials, TLS included.
    acceptor = builder.experimental().AddExternalConnectionAcceptor(
        grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, credentials);
  }
  auto server = builder.BuildAndStart();
  StartResult result;
  if (!server || (listen_address && port == 0)) {
    result.error = "cannot serve gRPC on " + listen_address.value_or(std::string("handed connections"));
    if (server) server->Shutdown();
    queues->stop();
    return result;
  }
  queues->start();
  std::lock_guard lock(impl_->server_mutex);
  impl_->server = std::move(server);
  impl_->acceptor = std::move(acceptor);
  impl_->queues = std::move(queues);
  result.port = static_cast<std::uint16_t>(port);
  return result;
}

HandedConnection::HandedConnection(std::shared_ptr<detail::HandedConnections> connections, std::string key,
                                   std::shared_ptr<detail::HandedConnectionRecord> record)
    : connections_(std::move(connections)), key_(std::move(key)), record_(std::move(record)) {}

HandedConnection::HandedConnection(HandedConnection&& other) noexcept
    : connections_(std::move(other.connections_)), key_(std::move(other.key_)), record_(std::move(other.record_)) {}

HandedConnection& HandedConnection::operator=(HandedConnection&& other) noexcept {
  if (this != &other) {
    let_go();
    connections_ = std::move(other.connections_);
    key_ = std::move(other.key_);
    record_ = std::move(other.record_);
  }
  return *this;
}

HandedConnection::~HandedConnection() { let_go(); }

bool HandedConnection::opened_call() const noexcept { return record_ && record_->called(); }

bool HandedConnection::proven() const noexcept { return record_ && record_->proven(); }

void HandedConnection::let_go() noexcept {
  if (connections_ && record_) {
    connections_->remove(key_, record_.get());
    record_->forget();
  }
  connections_.reset();
  record_.reset();
}

HandedConnection FeatureEvaluationServer::serve_connection(int fd, std::string peer, HandedConnectionEvents events) {
  std::lock_guard lock(impl_->server_mutex);
  if (!impl_->server || !impl_->acceptor) {
    ::close(fd);
    return {};
  }
  // Known before grpc-core can read a call from it. A connection whose address is gone has ended.
  HandedConnection handed;
  if (auto key = detail::connection_key_of_socket(fd)) {
    auto record = std::make_shared<detail::HandedConnectionRecord>(std::move(peer), std::move(events.on_first_call),
                                                                   std::move(events.on_proven));
    impl_->dispatch->handed->add(*key, record);
    handed = HandedConnection(impl_->dispatch->handed, std::move(*key), std::move(record));
  }
  // grpc-core's own accept makes its sockets non-blocking; a handed one is taken as it is, and a
  // blocking read would stall grpc-core's poller (a TLS handshake then times out now and then).
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters connection;
  connection.fd = fd;
  impl_->acceptor->HandleNewConnection(&connection);
  return handed;
}

ServerActivity FeatureEvaluationServer::activity() const {
  const auto& dispatch = *impl_->dispatch;
  return ServerActivity{dispatch.calls.load(), dispatch.waiting_calls.load(),
                        dispatch.request_bytes ? dispatch.request_bytes->held() : 0};
}

asio::awaitable<void> FeatureEvaluationServer::stop(std::chrono::milliseconds grace) {
  auto stopping = impl_->begin_stop(grace);
  co_await stopping->wait();
}

void FeatureEvaluationServer::shutdown(std::chrono::milliseconds grace) { impl_->begin_stop(grace)->wait_blocking(); }

}  // namespace quennet::rpc
