#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "startup/startup_checks.hpp"
#include "state/app_state.hpp"

namespace quennet::relay {

// Serves child edges on the already bound listener, with TLS when an identity is given.
boost::asio::awaitable<void> run_relay_grpc_server(boost::asio::ip::tcp::acceptor listener,
                                                   std::shared_ptr<state::AppState> state,
                                                   std::optional<startup::RelayTlsIdentity> identity);

}  // namespace quennet::relay
