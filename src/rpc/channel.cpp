#include "rpc/channel.hpp"
#include "rpc/detail/grpc_support.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <mutex>

#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpc/support/sync.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/version_info.h>

#include "rpc/detail/channel_state.hpp"
#include "rpc/detail/limits.hpp"

// grpc-core has no channel argument for TCP keep-alive or for turning TCP_NODELAY off; its socket
// mutator hook does both. The hook's types are not among the installed headers; these are the
// declarations of grpc-core 1.51, which this build is pinned to.
#if GRPC_CPP_VERSION_MAJOR != 1 || GRPC_CPP_VERSION_MINOR != 51
#error "the socket mutator declarations below match grpc 1.51 only"
#endif
enum grpc_fd_usage { GRPC_FD_CLIENT_CONNECTION_USAGE, GRPC_FD_SERVER_LISTENER_USAGE, GRPC_FD_SERVER_CONNECTION_USAGE };
struct grpc_mutate_socket_info {
  int fd;
  grpc_fd_usage usage;
};
struct grpc_socket_mutator_vtable {
  bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
  int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
  void (*destroy)(grpc_socket_mutator* mutator);
  bool (*mutate_fd_2)(const grpc_mutate_socket_info* info, grpc_socket_mutator* mutator);
};
struct grpc_socket_mutator {
  const grpc_socket_mutator_vtable* vtable;
  gpr_refcount refcount;
};
void grpc_socket_mutator_init(grpc_socket_mutator* mutator, const grpc_socket_mutator_vtable* vtable);

namespace quennet::rpc {

namespace {

struct SocketOptions {
  grpc_socket_mutator base;  // first: grpc-core sees only this part
  int keepalive_idle_secs;
  bool tcp_nodelay;
};

bool apply_socket_options(int fd, grpc_socket_mutator* mutator) {
  const auto* options = reinterpret_cast<const SocketOptions*>(mutator);
  int on = 1;
  int idle = options->keepalive_idle_secs;
  int nodelay = options->tcp_nodelay ? 1 : 0;
  // Failures leave the operating system's defaults; the connection itself still works.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  return true;
}

int compare_socket_options(grpc_socket_mutator* a, grpc_socket_mutator* b) {
  const auto* left = reinterpret_cast<const SocketOptions*>(a);
  const auto* right = reinterpret_cast<const SocketOptions*>(b);
  if (left->keepalive_idle_secs != right->keepalive_idle_secs) {
    return left->keepalive_idle_secs < right->keepalive_idle_secs ? -1 : 1;
  }
  return static_cast<int>(left->tcp_nodelay) - static_cast<int>(right->tcp_nodelay);
}

void destroy_socket_options(grpc_socket_mutator* mutator) { delete reinterpret_cast<SocketOptions*>(mutator); }

const grpc_socket_mutator_vtable socket_options_vtable = {&apply_socket_options, &compare_socket_options,
                                                          &destroy_socket_options, nullptr};

int to_milliseconds(std::chrono::seconds duration) {
  constexpr auto max_seconds = static_cast<std::chrono::seconds::rep>(INT_MAX / 1000);
  return static_cast<int>(std::clamp<std::chrono::seconds::rep>(duration.count(), 0, max_seconds) * 1000);
}

grpc::ChannelArguments channel_arguments(const ChannelSettings& settings, ChannelUse use) {
  grpc::ChannelArguments arguments;
  // Only the backend link's own retry policy repeats a call.
  arguments.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  if (use == ChannelUse::own_connection) arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);

  // grpc-core's own limit answers RESOURCE_EXHAUSTED, which callers retry; the calls check the
  // 4 MiB limit themselves, with a status that nobody retries, at any size.
  arguments.SetMaxReceiveMessageSize(-1);
  arguments.SetMaxSendMessageSize(-1);
  // grpc-core refuses answer headers over 8 KiB with RESOURCE_EXHAUSTED, so a backend status whose
  // message repeats a long key would be retried instead of reaching the caller as sent.
  arguments.SetInt(GRPC_ARG_MAX_METADATA_SIZE, static_cast<int>(detail::max_answer_metadata_bytes));

  // gzip answers are taken whatever the client sends: a backend may compress an answer unasked, and
  // grpc-core's refusal of an encoding not enabled here races the answer itself (the call fails or
  // goes through by timing). Inflating it loses nothing.
  const std::uint32_t accepted = (1u << GRPC_COMPRESS_NONE) | (1u << GRPC_COMPRESS_GZIP);
  arguments.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, static_cast<int>(accepted));

  // A zero interval would have grpc-core ping the backend every millisecond; one second is the
  // finest interval the setting can express anyway.
  const int keepalive_ms = std::max(1000, to_milliseconds(settings.http2_keepalive));
  arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, keepalive_ms);
  arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
  arguments.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, settings.keep_alive_while_idle ? 1 : 0);
  // Without these grpc-core stops pinging an idle connection after two PINGs.
  arguments.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  arguments.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, keepalive_ms);

  // grpc-core bounds one connection attempt by its minimum reconnect backoff (at least 100 ms);
  // the retries after a failed attempt start short so that a returning backend is reached quickly.
  arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, to_milliseconds(settings.connect_timeout));
  arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);

  auto* options = new SocketOptions{};
  grpc_socket_mutator_init(&options->base, &socket_options_vtable);
  options->keepalive_idle_secs =
      static_cast<int>(std::clamp<std::chrono::seconds::rep>(settings.tcp_keepalive.count(), 1, 32767));
  options->tcp_nodelay = settings.tcp_nodelay;
  arguments.SetSocketMutator(&options->base);
  return arguments;
}

}  // namespace

Channel::Channel(std::unique_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
Channel::~Channel() = default;

std::shared_ptr<Channel> Channel::open(const ChannelSettings& settings, ChannelUse use,
                                       config::GrpcCompression compression) {
  detail::hold_callback_queue();
  auto state = std::make_unique<detail::ChannelState>(settings, compression);
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (settings.tls_root_certificates_pem) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = *settings.tls_root_certificates_pem;
    credentials = grpc::SslCredentials(tls);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  state->channel =
      grpc::CreateCustomChannel(settings.target, credentials, channel_arguments(settings, use));
  state->stub = std::make_unique<grpc::GenericStub>(state->channel);
  return std::shared_ptr<Channel>(new Channel(std::move(state)));
}

void Channel::connect_now() { state_->channel->GetState(true); }

const ChannelSettings& Channel::settings() const noexcept { return state_->settings; }

config::GrpcCompression Channel::compression() const noexcept { return state_->compression; }

std::uint64_t Channel::calls_in_flight() const { return state_->permits.in_use(); }

}  // namespace quennet::rpc
