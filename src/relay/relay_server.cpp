#include "relay/relay_server.hpp"

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "grpc/feature_evaluation_server.hpp"
#include "logging/logging.hpp"
#include "relay/relay_service.hpp"
#include "relay/relay_statuses.hpp"
#include "state/relay_state.hpp"

namespace quennet::relay {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string socket_address_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  // Appended piece by piece: g++ 12 warns of a memcpy overlap that cannot happen in "[" + text.
  if (address.is_v6()) {
    return std::string("[").append(address.to_string()).append("]:").append(std::to_string(endpoint.port()));
  }
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

// Failures of one accept that say nothing about the listener: the next accept may succeed.
bool is_passing_accept_error(const boost::system::error_code& error) {
  switch (error.value()) {
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
    case EPROTO:
    case EINTR:
      return true;
    default:
      return false;
  }
}

}  // namespace

asio::awaitable<void> run_relay_grpc_server(tcp::acceptor listener, std::shared_ptr<state::AppState> state,
                                            std::optional<startup::RelayTlsIdentity> identity,
                                            std::shared_ptr<const runtime::TimeSource> time) {
  auto log = logging::get("quennet");
  if (!time) time = state->settings.time;
  // Calls and child streams run on the listener's runtime, each on a strand of its own. This task's
  // executor is the task's own strand: on it every child would wait for every other, and the
  // server's shutdown, which blocks until its calls have ended, could never let them end.
  const asio::any_io_executor executor = listener.get_executor();
  rpc::ServerSettings settings;
  settings.accept_gzip_requests = true;
  // An idle connection must not hold a child's place in the server for ever.
  settings.first_message_timeout = std::chrono::seconds(10);
  settings.first_message_timeout_status = first_message_timeout_status();
  settings.time_source = time;
  rpc::FeatureEvaluationServer server(std::make_shared<RelayService>(state, executor, time), executor, settings);
  std::optional<rpc::ServerTlsIdentity> tls;
  if (identity) tls = rpc::ServerTlsIdentity{identity->certificate_chain_pem, identity->private_key_pem};
  const bool use_tls = tls.has_value();
  auto started = server.start(std::nullopt, std::move(tls));
  if (started.error) {
    log->error("Relay gRPC server stopped: {}", *started.error);
    co_return;
  }
  const std::string listen =
      state->backend.relay ? state->backend.relay->listen : socket_address_text(listener.local_endpoint());
  log->info("Relay gRPC listening on {} ({}), serve_http={}", listen, use_tls ? "TLS" : "plaintext",
            state->backend.relay && state->backend.relay->serve_http);
  for (;;) {
    auto [error, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) {
      if (is_passing_accept_error(error)) continue;
      if (error == asio::error::operation_aborted) co_return;
      log->error("Relay gRPC server stopped: {}", error.message());
      co_return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Requests report the connection's address as grpc++ names it; the service renders it.
    server.serve_connection(socket.release(), {});
  }
}

}  // namespace quennet::relay
