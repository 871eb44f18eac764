#include "relay/relay_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quennet::relay {

// The relay service is not wired yet: the listener stays bound and connections wait in its backlog.
boost::asio::awaitable<void> run_relay_grpc_server(boost::asio::ip::tcp::acceptor listener,
                                                   std::shared_ptr<state::AppState> state,
                                                   std::optional<startup::RelayTlsIdentity>) {
  boost::asio::steady_timer forever(listener.get_executor(), boost::asio::steady_timer::time_point::max());
  co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace quennet::relay
