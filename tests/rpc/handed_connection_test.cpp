// Connections handed to the server from outside: a call is matched to its connection by the
// connection's peer address as a structure, whichever way grpc-core renders it, and the events of
// the connection (its first call, the first proof of credentials) reach whoever handed it over.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "eventually.hpp"
#include "proto/codec.hpp"
#include "rpc/detail/handed_connections.hpp"
#include "rpc/feature_evaluation_server.hpp"
#include "rpc/method_table.hpp"
#include "refusing_service.hpp"

namespace quennet::testing {
namespace {

using rpc::CallStatus;
using rpc::StatusCode;
using rpc::detail::connection_key_of_address;
using rpc::detail::connection_key_of_peer;

// A socket address, as getpeername would give it.
struct Address {
  // storage is big enough for any family; length says how many of its bytes count, as
  // getpeername's out-length would.
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The port goes in network byte order, and length covers only a sockaddr_in, so the key code reads
// just the IPv4 part of storage.
Address ipv4(const char* text, std::uint16_t port) {
  Address address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  ::inet_pton(AF_INET, text, &v4->sin_addr);
  address.length = sizeof(sockaddr_in);
  return address;
}

// scope defaults to 0. The link-local cases pass the loopback interface's index or a plain number
// such as 17 or 18.
Address ipv6(const char* text, std::uint16_t port, std::uint32_t scope = 0) {
  Address address;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  v6->sin6_scope_id = scope;
  ::inet_pton(AF_INET6, text, &v6->sin6_addr);
  address.length = sizeof(sockaddr_in6);
  return address;
}

// `name` with a leading NUL for an abstract name.
Address unix_socket(std::string_view name) {
  Address address;
  auto* local = reinterpret_cast<sockaddr_un*>(&address.storage);
  local->sun_family = AF_UNIX;
  std::memcpy(local->sun_path, name.data(), name.size());
  // No trailing NUL is counted. For "\0quennet-relay.1234.17" (22 bytes) the length is
  // offsetof(sun_path) + 22, with the leading NUL inside it. An empty name leaves only the family,
  // which is the unnamed case below.
  address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  return address;
}

// grpc_peer is the text as grpc-core renders a peer; same says whether its key must equal the key
// built from address.
struct PeerCase {
  const char* name;
  std::string grpc_peer;
  Address address;
  bool same;
};
// Makes gtest print a failing row as its peer text rather than as the struct's raw bytes.
void PrintTo(const PeerCase& row, std::ostream* out) { *out << row.grpc_peer; }

class PeerKeyTest : public ::testing::TestWithParam<PeerCase> {};

// Both sides must give a key before they are compared, so a row where either fails to parse stops
// at the ASSERT instead of counting as "not same".
TEST_P(PeerKeyTest, APeerTextMatchesTheSocketAddressItRenders) {
  const auto& row = GetParam();
  const auto from_text = connection_key_of_peer(row.grpc_peer);
  const auto from_address = connection_key_of_address(row.address.storage, row.address.length);
  ASSERT_TRUE(from_text.has_value()) << row.grpc_peer;
  ASSERT_TRUE(from_address.has_value());
  EXPECT_EQ(*from_text == *from_address, row.same) << row.grpc_peer;
}

// if_nametoindex returns 0 when no interface has that name. The %25lo cases then expect scope 0.
const std::uint32_t loopback_index = ::if_nametoindex("lo");

// The rows cover percent-escaped brackets in either letter case, a scope given by interface name
// or by number, and a v4-mapped IPv6 address matching plain IPv4 in both directions. They also
// cover unix paths versus abstract names of the same text. Each instance is named after the row's
// name.
INSTANTIATE_TEST_SUITE_P(
    Peers, PeerKeyTest,
    ::testing::Values(
        PeerCase{"ipv4", "ipv4:127.0.0.1:51934", ipv4("127.0.0.1", 51934), true},
        PeerCase{"ipv4_other_port", "ipv4:127.0.0.1:51935", ipv4("127.0.0.1", 51934), false},
        PeerCase{"ipv4_other_address", "ipv4:127.0.0.2:51934", ipv4("127.0.0.1", 51934), false},
        PeerCase{"ipv6", "ipv6:%5B::1%5D:48352", ipv6("::1", 48352), true},
        PeerCase{"ipv6_lower_case_escapes", "ipv6:%5b::1%5d:48352", ipv6("::1", 48352), true},
        PeerCase{"scope_by_name", "ipv6:%5Bfe80::1%25lo%5D:5678", ipv6("fe80::1", 5678, loopback_index), true},
        PeerCase{"scope_by_number", "ipv6:%5Bfe80::1%2517%5D:5678", ipv6("fe80::1", 5678, 17), true},
        PeerCase{"scope_missing", "ipv6:%5Bfe80::1%5D:5678", ipv6("fe80::1", 5678, loopback_index), false},
        PeerCase{"scope_other", "ipv6:%5Bfe80::1%2517%5D:5678", ipv6("fe80::1", 5678, 18), false},
        PeerCase{"mapped_address_rendered_as_ipv4", "ipv4:192.0.2.1:80", ipv6("::ffff:192.0.2.1", 80), true},
        PeerCase{"mapped_text", "ipv6:%5B::ffff:192.0.2.1%5D:80", ipv4("192.0.2.1", 80), true},
        PeerCase{"abstract", "unix-abstract:quennet-relay.1234.17",
                 unix_socket(std::string_view("\0quennet-relay.1234.17", 22)), true},
        PeerCase{"abstract_other", "unix-abstract:quennet-relay.1234.18",
                 unix_socket(std::string_view("\0quennet-relay.1234.17", 22)), false},
        PeerCase{"path", "unix:/run/quennet.sock", unix_socket("/run/quennet.sock"), true},
        PeerCase{"path_is_not_abstract", "unix:quennet-relay.1", unix_socket(std::string_view("\0quennet-relay.1", 16)),
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// The rejected texts lack a port, give a port out of range, negative or half-escaped, or use a
// hostname. Others leave an IPv6 address unbracketed, name an unknown interface, give an empty
// unix name, or use a scheme other than ipv4, ipv6, unix or unix-abstract.
TEST(PeerKey, TextsThatNameNoPeerAddressGiveNoKey) {
  for (const std::string text :
       {"", "ipv4:127.0.0.1", "ipv4:127.0.0.1:65536", "ipv4:127.0.0.1:-1", "ipv4:localhost:80", "ipv4:127.0.0.1:8%",
        "ipv6:::1:80", "ipv6:%5B::1%5D", "ipv6:%5Bfe80::1%25no-such-interface%5D:1", "ipv6:%5B::1%5D:8%2",
        "unix:", "unix-abstract:", "dns:host:1", "127.0.0.1:80"}) {
    EXPECT_EQ(connection_key_of_peer(text), std::nullopt) << text;
  }
  // An unnamed unix socket (one end of a pair nobody bound): every such peer would look alike.
  const Address unnamed = unix_socket("");
  EXPECT_EQ(connection_key_of_address(unnamed.storage, unnamed.length), std::nullopt);
}

// Records the peer of each call; TrackMetrics proves the call's credentials, everything else is
// refused without a proof.
struct ProvingService final : quennet::testing::RefusingService {
  std::vector<std::string> peers;
  // Guards peers: the service runs on the runtime's threads while the test body reads peers on its
  // own thread.
  std::mutex mutex;

  boost::asio::awaitable<rpc::CallResult<corvel::TrackMetricResponse>> track_metrics(
      rpc::Request<corvel::TrackMetricRequest> request) override {
    {
      std::lock_guard lock(mutex);
      peers.push_back(request.head.peer);
    }
    // Marks the call's connection proven. The tests below expect on_proven to fire only once,
    // however many calls do this.
    request.head.connection.credentials_proven();
    co_return rpc::Response<corvel::TrackMetricResponse>{corvel::TrackMetricResponse{7}, {}};
  }
};

// grpc++'s own client on a connected socket it takes over; calls on a completion queue of its own.
class SocketClient {
 public:
  // The channel takes over fd. channel_ is declared before stub_, so it is already built when the
  // stub is made from it.
  explicit SocketClient(int fd) : channel_(grpc::CreateInsecureChannelFromFd("handed", fd)), stub_(channel_) {}
  // grpc requires a completion queue to be shut down and drained until Next returns false before
  // it is destroyed.
  ~SocketClient() {
    queue_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
    }
  }

  // A unary call on the private queue with a 10-second deadline. It waits for the one tag it
  // queued; if the queue ends or yields another tag, it reports UNKNOWN instead of a status.
  grpc::StatusCode call(const std::string& path, const std::string& body = {}) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    grpc::Slice slice(body);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    grpc::Status status;
    auto reader = stub_.PrepareUnaryCall(&context, path, request, &queue_);
    reader->StartCall();
    int tag = 0;
    reader->Finish(&response, &status, &tag);
    void* got = nullptr;
    bool ok = false;
    if (!queue_.Next(&got, &ok) || got != &tag) return grpc::StatusCode::UNKNOWN;
    return status.error_code();
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  grpc::GenericStub stub_;
  grpc::CompletionQueue queue_;
};

// The server is started in the constructor. A failure is recorded with EXPECT and does not stop
// the test.
class HandedSocketTest : public ::testing::Test {
 protected:
  HandedSocketTest() {
    auto started = server.start(std::nullopt);
    EXPECT_FALSE(started.error.has_value()) << *started.error;
  }

  // The counters are atomics because the server may run these callbacks on its own threads.
  rpc::HandedConnectionEvents counting_events() {
    rpc::HandedConnectionEvents events;
    events.on_first_call = [this] { ++first_calls; };
    events.on_proven = [this] { ++proofs; };
    return events;
  }

  // Declared before server, which takes its executor, so the server is destroyed before the
  // runtime it runs on.
  runtime::MainRuntime runtime{2, 1};
  std::shared_ptr<ProvingService> service = std::make_shared<ProvingService>();
  rpc::FeatureEvaluationServer server{service, runtime.executor()};
  std::atomic<int> first_calls{0};
  std::atomic<int> proofs{0};
};

// Full method paths built from the method table, so the calls hit the real routes.
const std::string track_metrics_path(rpc::method_path(rpc::Method::track_metrics));
const std::string evaluate_path(rpc::method_path(rpc::Method::evaluate));

// The relay's own end of a socket pair carries the peer's bytes; bound to an abstract name of its
// own, it is what grpc-core sees as the handed connection's peer.
TEST_F(HandedSocketTest, OneEndOfASocketPairIsMatchedByTheAbstractNameOfTheOther) {
  int ends[2];
  // ends[0] is handed to the server and ends[1] becomes the client, so grpc-core sees ends[1]'s
  // bound name as the peer.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  // The pid and the ".1" suffix keep the abstract name apart from other processes and from the
  // other test.
  const std::string name = "quennet-test." + std::to_string(::getpid()) + ".1";
  const Address bound = unix_socket(std::string(1, '\0') + name);
  ASSERT_EQ(::bind(ends[1], reinterpret_cast<const sockaddr*>(&bound.storage), bound.length), 0) << std::strerror(errno);

  // This text is unlike the socket's real peer. It can only reach the service if the call was
  // matched to the handed record.
  const std::string peer = "ipv6:%5Bfe80::1%25lo%5D:5678";
  auto handed = server.serve_connection(ends[0], peer, counting_events());
  SocketClient client(ends[1]);

  // A path that is no method, and a method the service refuses: calls, but no proof.
  EXPECT_EQ(client.call("/corvel.FeatureEvaluation/MadeUp"), grpc::StatusCode::UNIMPLEMENTED);
  // Any call opens the connection, even one answered UNIMPLEMENTED.
  EXPECT_TRUE(handed.opened_call());
  EXPECT_EQ(first_calls.load(), 1);
  EXPECT_EQ(client.call(evaluate_path), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(proofs.load(), 0);
  EXPECT_FALSE(handed.proven());

  // The proof is reported once, however many calls prove.
  EXPECT_EQ(client.call(track_metrics_path), grpc::StatusCode::OK);
  EXPECT_TRUE(handed.proven());
  EXPECT_EQ(client.call(track_metrics_path), grpc::StatusCode::OK);
  EXPECT_EQ(first_calls.load(), 1);
  EXPECT_EQ(proofs.load(), 1);
  std::lock_guard lock(service->mutex);
  // Both calls report the handed peer text, not "unix-abstract:" plus the bound name.
  EXPECT_THAT(service->peers, ::testing::ElementsAre(peer, peer));
}

// Once the record is let go of, nothing is reported and calls report grpc++'s own peer.
TEST_F(HandedSocketTest, NothingIsReportedOnceTheRecordIsGone) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const std::string name = "quennet-test." + std::to_string(::getpid()) + ".2";
  const Address bound = unix_socket(std::string(1, '\0') + name);
  ASSERT_EQ(::bind(ends[1], reinterpret_cast<const sockaddr*>(&bound.storage), bound.length), 0) << std::strerror(errno);

  auto handed = server.serve_connection(ends[0], "ipv4:192.0.2.1:4242", counting_events());
  SocketClient client(ends[1]);
  // Replacing handed with a default HandedConnection lets go of the record before any call is
  // made.
  handed = rpc::HandedConnection();
  EXPECT_EQ(client.call(track_metrics_path), grpc::StatusCode::OK);
  EXPECT_EQ(first_calls.load(), 0);
  EXPECT_EQ(proofs.load(), 0);
  std::lock_guard lock(service->mutex);
  // With no record to match, the service sees the peer as grpc-core renders the socket.
  EXPECT_THAT(service->peers, ::testing::ElementsAre("unix-abstract:" + name));
}

// A TCP connection accepted by the test itself and handed over directly.
TEST_F(HandedSocketTest, AHandedTcpConnectionIsMatchedByItsPeerAddress) {
  // Each family gets a fresh listener and connection. The shared counters are reset so each round
  // is checked on its own.
  for (const int family : {AF_INET, AF_INET6}) {
    first_calls = 0;
    proofs = 0;
    // Port 0 lets the kernel choose a port; getsockname reads the chosen one back before
    // connecting.
    const Address loopback = family == AF_INET ? ipv4("127.0.0.1", 0) : ipv6("::1", 0);
    const int listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&loopback.storage), loopback.length), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    Address bound;
    bound.length = sizeof bound.storage;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound.storage), &bound.length);
    const int dialled = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(dialled, reinterpret_cast<const sockaddr*>(&bound.storage), bound.length), 0);
    // connect has already finished through the listen backlog, so accept4 returns at once. The
    // listener is no longer needed after that.
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(accepted, 0);

    // The handed peer text differs from the accepted socket's real loopback address. The proof and
    // first call still reach these callbacks, which shows the match goes by the accepted socket's
    // address.
    auto handed = server.serve_connection(accepted, "ipv4:192.0.2.1:4242", counting_events());
    SocketClient client(dialled);
    EXPECT_EQ(client.call(track_metrics_path), grpc::StatusCode::OK) << family;
    EXPECT_EQ(first_calls.load(), 1) << family;
    EXPECT_EQ(proofs.load(), 1) << family;
  }
}

}  // namespace
}  // namespace quennet::testing
