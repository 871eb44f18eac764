// A child at a link-local IPv6 address, whose peer name carries a scope id: its first call must be
// matched to its connection like any other, or the relay closes the connection when the window
// for a first call is over although the child's update stream is open.
//
// Runs only where the address exists: relay_link_local_test.sh makes a network namespace with
// fe80::1 on its loopback interface and names it in QUENNET_LINK_LOCAL_ADDRESS ("fe80::1%lo").

#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "backend_test_state.hpp"
#include "proto/codec.hpp"
#include "raw_h2.hpp"
#include "relay/detail/relay_service.hpp"
#include "relay/relay_server.hpp"
#include "rpc/feature_evaluation_server.hpp"
#include "rpc/method_table.hpp"
#include "runtime/spawn.hpp"
#include "state/edge_status.hpp"
#include "state/relay_state.hpp"
#include "state/team_binding.hpp"

namespace quennet::testing {
namespace {

namespace ip = boost::asio::ip;

constexpr const char* address_variable = "QUENNET_LINK_LOCAL_ADDRESS";

// The scoped address the variable names, or why there is none.
struct ScopedAddress {
  std::optional<ip::address_v6> address;
  std::string reason;
};

ScopedAddress scoped_address() {
  const char* text = std::getenv(address_variable);
  if (!text || !*text) {
    return {std::nullopt, std::string(address_variable) +
                              " names no link-local address (relay_link_local_test.sh makes one in a network "
                              "namespace of its own)"};
  }
  boost::system::error_code error;
  const auto address = ip::make_address_v6(text, error);
  if (error || !address.is_link_local() || address.scope_id() == 0) {
    return {std::nullopt, std::string(address_variable) + "=" + text + " is no link-local address with a scope id"};
  }
  return {address, {}};
}

sockaddr_in6 socket_address(const ip::address_v6& address, std::uint16_t port) {
  const ip::tcp::endpoint endpoint(address, port);
  sockaddr_in6 result{};
  std::memcpy(&result, endpoint.data(), sizeof result);
  return result;
}

TEST(RelayLinkLocalTest, AChildAtAScopedAddressKeepsItsStreamPastTheFirstCallWindow) {
  const auto scoped = scoped_address();
  if (!scoped.address) GTEST_SKIP() << scoped.reason;
  const ip::address_v6 address = *scoped.address;

  auto config = backend_test_config();
  config.relay.enabled = true;
  config.relay.grpc_addr = "[" + address.to_string() + "]:0";
  BackendTestState edge{config};
  edge.backend.get_client_info.answer(client_info("child-1"));
  auto& relay = *edge.state->backend.relay;
  relay.registration.send(state::RelayRegistration{true, {}});
  state::check_reported_team(*edge.state->stores.team_binding, "team-a", false);
  edge.state->signals.status->modify(
      [](state::EdgeStatus& status) { status.synced_at = state::WallTime(std::chrono::seconds(1)); });

  // A short window for the first call, in real time.
  relay::RelayListenerLimits limits;
  limits.handshake_timeout = std::chrono::seconds(1);
  const auto executor = edge.runtime.executor();
  auto server = std::make_unique<rpc::FeatureEvaluationServer>(
      std::make_shared<relay::RelayService>(edge.state, executor, edge.time), executor,
      relay::relay_server_settings(limits, edge.time));
  ASSERT_FALSE(server->start(std::nullopt).error);
  ip::tcp::acceptor listener(executor, ip::tcp::endpoint(address, 0));
  const auto port = listener.local_endpoint().port();
  auto accept_loop = runtime::spawn_abortable(
      executor, relay::serve_relay_listener(std::move(listener), *server, limits, edge.time), "relay listener");

  {
    RawH2Connection child(socket_address(address, port), socket_address(address, 0));
    ASSERT_TRUE(child.open()) << "cannot connect from and to " << address.to_string();
    std::string subscribe;
    corvel::encode(corvel::StreamRequest{corvel::SubscribeRequest{"child-1", "child-secret", {}, {}, "node-1"}},
                   subscribe);
    const auto id = child.open_stream(grpc_request_headers(rpc::method_path(rpc::Method::stream_updates)),
                                      grpc_frame(subscribe), 0, false);
    ASSERT_GT(id, 0);

    // The snapshot comes: at least one update on the stream.
    auto updates = [&] {
      const H2Exchange* exchange = child.exchange(id);
      std::size_t count = 0;
      for (const auto& frame : split_grpc_frames(exchange ? exchange->body : std::string())) {
        count += corvel::decode<corvel::FeatureUpdate>(frame.payload).has_value() ? 1 : 0;
      }
      return count;
    };
    ASSERT_TRUE(child.pump_until([&] { return updates() > 0 && state::child_count(*relay.children) == 1; },
                                 std::chrono::seconds(10)));

    // The call reported the child's own scoped address.
    {
      std::lock_guard lock(relay.children->mutex);
      ASSERT_EQ(relay.children->entries.size(), 1u);
      const std::string& peer = relay.children->entries.begin()->second.peer_addr;
      EXPECT_EQ(peer.rfind("[" + address.to_string() + "]:", 0), 0u) << peer;
    }

    // Three windows later the stream and its connection are still up.
    child.pump_for(3 * limits.handshake_timeout);
    EXPECT_TRUE(child.open());
    EXPECT_FALSE(child.got_goaway());
    EXPECT_EQ(child.closed_streams(), 0u);
    EXPECT_EQ(state::child_count(*relay.children), 1u);
  }
  EXPECT_TRUE(eventually([&] { return state::child_count(*relay.children) == 0; }));
  accept_loop.abort();
  EXPECT_TRUE(eventually([&] { return accept_loop.is_finished(); }));
  server.reset();
}

}  // namespace
}  // namespace quennet::testing
