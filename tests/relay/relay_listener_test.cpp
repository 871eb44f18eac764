// The relay's listener under attack from raw HTTP/2 and TCP peers: what a stranger can make it hold
// (memory, calls, connections, descriptors) stays bounded and is given back, and the relay goes on
// serving children meanwhile.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <memory>
#include <stdexcept>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "async_test_support.hpp"
#include "backend_test_state.hpp"
#include "captured_log.hpp"
#include "rpc/feature_evaluation_client.hpp"
#include "rpc/feature_evaluation_server.hpp"
#include "rpc/method_table.hpp"
#include "proto/codec.hpp"
#include "raw_h2.hpp"
#include "relay/detail/relay_service.hpp"
#include "relay/relay_server.hpp"
#include "runtime/spawn.hpp"
#include "state/edge_status.hpp"
#include "state/relay_state.hpp"
#include "state/team_binding.hpp"

namespace quennet::testing {
namespace {

using rpc::StatusCode;

using RawPeers = std::vector<std::unique_ptr<RawH2Connection>>;

std::size_t closed_streams(const RawPeers& peers) {
  std::size_t count = 0;
  for (const auto& peer : peers) count += peer->closed_streams();
  return count;
}

// Pumps every peer until `count` of their streams have been closed; false after 20 seconds.
bool pump_until_closed(const RawPeers& peers, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (closed_streams(peers) < count && std::chrono::steady_clock::now() < until) {
    for (const auto& peer : peers) peer->pump_for(std::chrono::milliseconds(5));
  }
  return closed_streams(peers) >= count;
}

// Kilobytes of /proc/self/status's `field` ("VmRSS", "VmHWM").
std::size_t status_kb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  }
  return 0;
}

// The process's peak resident memory since the last reset, as a rise over what it held then.
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    base_kb_ = status_kb("VmRSS");
  }
  std::size_t rise_mib() const {
    const std::size_t peak = status_kb("VmHWM");
    return peak > base_kb_ ? (peak - base_kb_) / 1024 : 0;
  }

 private:
  std::size_t base_kb_ = 0;
};

// `size` zero bytes as gzip, made a block at a time.
std::string gzip_of_zeros(std::size_t size) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  const std::string block(1 << 20, '\0');
  std::string output;
  char chunk[65536];
  std::size_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    const std::size_t take = std::min(left, block.size());
    left -= take;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    stream.avail_in = static_cast<uInt>(take);
    do {
      stream.next_out = reinterpret_cast<Bytef*>(chunk);
      stream.avail_out = sizeof chunk;
      deflate(&stream, flush);
      output.append(chunk, sizeof chunk - stream.avail_out);
    } while (stream.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&stream);
  return output;
}

// A frame header that announces `length` bytes, without them.
std::string frame_header(std::uint32_t length, std::uint8_t flag = 0) {
  std::string header(5, '\0');
  header[0] = static_cast<char>(flag);
  for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<char>((length >> (8 * (3 - i))) & 0xff);
  return header;
}

std::pair<std::string, std::string> status_of(const H2Exchange& exchange) {
  const H2Headers& block = exchange.trailers.empty() ? exchange.headers : exchange.trailers;
  const std::string* code = find_header(block, "grpc-status");
  const std::string* message = find_header(block, "grpc-message");
  return {code ? *code : "", message ? *message : ""};
}

// A plain TCP connection to 127.0.0.1:port, or -1.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once the peer has closed `fd` (EOF or reset), waiting at most `limit`.
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
  pollfd poll_fd{fd, POLLIN, 0};
  if (::poll(&poll_fd, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

std::string read_answer(int fd) {
  std::string text;
  char buffer[16];
  pollfd poll_fd{fd, POLLIN, 0};
  while (::poll(&poll_fd, 1, 5000) > 0) {
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

config::EdgeConfig relay_config() {
  auto config = backend_test_config();
  config.relay.enabled = true;
  config.relay.grpc_addr = "127.0.0.1:0";
  return config;
}

// A relay server fed by its own accept loop, with short connection limits in real time and the
// request limits on the edge's manual time.
class RelayListenerTest : public ::testing::Test {
 protected:
  static relay::RelayListenerLimits test_limits() {
    relay::RelayListenerLimits limits;
    limits.handshake_timeout = std::chrono::milliseconds(300);
    limits.idle_timeout = std::chrono::milliseconds(600);
    limits.max_concurrent_streams = 16;
    limits.max_waiting_calls = 32;
    limits.max_waiting_calls_per_connection = 16;
    limits.max_waiting_calls_per_address = 32;
    // Room for a few large pushes at once.
    limits.request_bytes_in_flight = std::size_t{64} << 20;
    // Small enough that a message announced huge is cut off well before the bound of its case.
    limits.transport_memory_bytes = std::size_t{64} << 20;
    return limits;
  }

  explicit RelayListenerTest(relay::RelayListenerLimits chosen = test_limits(),
                             const boost::asio::ip::address& listen = boost::asio::ip::address_v4::loopback())
      : limits(chosen) {
    edge.backend.get_client_info.answer(client_info("child-1"));
    const auto executor = edge.runtime.executor();
    server = std::make_unique<rpc::FeatureEvaluationServer>(
        std::make_shared<relay::RelayService>(edge.state, executor, edge.time), executor,
        relay::relay_server_settings(limits, edge.time));
    EXPECT_FALSE(server->start(std::nullopt).error);
    boost::asio::ip::tcp::acceptor listener(executor, boost::asio::ip::tcp::endpoint(listen, 0));
    port = listener.local_endpoint().port();
    accept_loop = runtime::spawn_abortable(
        executor, relay::serve_relay_listener(std::move(listener), *server, limits, edge.time), "relay listener");
  }

  ~RelayListenerTest() override {
    accept_loop.abort();
    EXPECT_TRUE(eventually([&] { return accept_loop.is_finished(); }));
    server.reset();
  }

  // A child's call on a connection of its own, as the edge's client makes it.
  rpc::CallResult<corvel::GetClientInfoResponse> child_call() {
    rpc::FeatureEvaluationClient child(
        rpc::Channel::open(local_channel_settings("ipv4:127.0.0.1:" + std::to_string(port)),
                           rpc::ChannelUse::own_connection, config::GrpcCompression::gzip));
    return edge.run([&] { return rpc::get_client_info(child, {"child-1", "child-secret"}); });
  }

  BackendTestState edge{relay_config()};
  relay::RelayListenerLimits limits;
  std::unique_ptr<rpc::FeatureEvaluationServer> server;
  std::uint16_t port = 0;
  runtime::AbortHandle accept_loop;
};

const std::string client_info_path(rpc::method_path(rpc::Method::get_client_info));
const std::string push_events_path(rpc::method_path(rpc::Method::push_evaluation_events));

// A push of one event whose user context fills the message to just under the request limit:
// about 4 KiB as gzip.
std::string large_push_message() {
  corvel::PushEvaluationEventsRequest request;
  request.events.emplace_back();
  request.events.back().user_context = std::string(rpc::max_message_bytes - 64, 'u');
  std::string bytes;
  corvel::encode(request, bytes);
  return bytes;
}

// Every stream's (grpc-status, grpc-message), counted.
using Outcomes = std::map<std::pair<std::string, std::string>, std::size_t>;

// Each attack with what it may cost at most (peak resident memory over what the process held
// before, generous for the sanitizers; undefended, each costs several times its bound), and what
// the peer must see. After each, the server holds no call and a child is still served.
TEST_F(RelayListenerTest, AttacksFromRawPeersCostBoundedMemoryAndTimeAndAreGivenBack) {
  const H2Headers gzip_headers = grpc_request_headers(client_info_path, {{"grpc-encoding", "gzip"}});
  const std::string bomb = grpc_frame(gzip_of_zeros(std::size_t{256} << 20), 1);  // 256 MiB in ~250 KB
  const std::string too_large =
      "Error, decoded message length too large: found more than 4194304 bytes, the limit is: 4194304 bytes";
  struct Attack {
    const char* name;
    std::size_t max_peak_mib;
    std::function<void()> run;
  };
  const std::vector<Attack> attacks = {
      {"three gzip bombs at once", 200,
       [&] {
         std::vector<std::unique_ptr<RawH2Connection>> peers;
         std::vector<std::int32_t> ids;
         for (int i = 0; i < 3; ++i) {
           peers.push_back(std::make_unique<RawH2Connection>(port));
           ids.push_back(peers.back()->open_stream(gzip_headers, bomb));
         }
         for (int i = 0; i < 3; ++i) {
           ASSERT_TRUE(peers[i]->pump_until([&] { return peers[i]->closed_streams() == 1; }, std::chrono::seconds(20)));
           EXPECT_EQ(status_of(*peers[i]->exchange(ids[i])), std::make_pair(std::string("11"), too_large));
         }
       }},
      {"messages that announce 4 GiB and send 256 MiB", 300,
       [&] {
         // grpc-core gathers a message whole, so only its memory quota stops the sending: it
         // cancels the calls or closes the connections long before the 256 MiB are in.
         std::vector<std::unique_ptr<RawH2Connection>> peers;
         std::vector<std::int32_t> ids;
         for (int i = 0; i < 2; ++i) {
           peers.push_back(std::make_unique<RawH2Connection>(port));
           ids.push_back(peers.back()->open_stream(grpc_request_headers(client_info_path), frame_header(0xfffffff0u),
                                                   std::uint64_t{256} << 20, false));
         }
         auto all_cut_off = [&] {
           for (auto& peer : peers) {
             if (peer->open() && peer->closed_streams() == 0) return false;
           }
           return true;
         };
         const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         while (!all_cut_off() && std::chrono::steady_clock::now() < until) {
           for (auto& peer : peers) peer->pump_for(std::chrono::milliseconds(10));
         }
         ASSERT_TRUE(all_cut_off());
         for (int i = 0; i < 2; ++i) EXPECT_LT(peers[i]->sent(ids[i]), std::uint64_t{256} << 20);
       }},
      {"requests that stop half way", 64,
       [&] {
         RawH2Connection peer(port);
         corvel::UserFlagAssignment row{"user", "feature", "env", true, "client", "secret", ""};
         std::string row_bytes;
         corvel::encode(row, row_bytes);
         struct Held {
           std::int32_t id;
           std::string message;
         };
         const std::vector<Held> held = {
             // A unary body that announces 1 KiB and brings 100 bytes.
             {peer.open_stream(grpc_request_headers(client_info_path), frame_header(1024) + std::string(100, 'x'), 0,
                               false),
              "request not received within 10 seconds"},
             // An assignment stream that stops after its first row.
             {peer.open_stream(grpc_request_headers(rpc::method_path(rpc::Method::push_user_assignments)),
                               grpc_frame(row_bytes), 0, false),
              "request not received within 10 seconds"},
             // An update stream that never subscribes.
             {peer.open_stream(grpc_request_headers(rpc::method_path(rpc::Method::stream_updates)), "", 0, false),
              "no subscribe message within 10 seconds"},
         };
         peer.pump_until([&] { return server->activity().waiting_calls == 2; }, std::chrono::seconds(5));
         peer.pump_for(std::chrono::milliseconds(100));
         EXPECT_EQ(peer.closed_streams(), 0u);
         edge.advance(std::chrono::seconds(10));
         ASSERT_TRUE(peer.pump_until([&] { return peer.closed_streams() == held.size(); }, std::chrono::seconds(20)));
         for (const auto& call : held) {
           EXPECT_EQ(status_of(*peer.exchange(call.id)), std::make_pair(std::string("4"), call.message));
         }
       }},
      {"calls that send their headers and nothing else", 64,
       [&] {
         // Four connections of 16 streams each: the first 32 wait, the others are refused at once.
         std::vector<std::unique_ptr<RawH2Connection>> peers;
         for (int i = 0; i < 4; ++i) {
           peers.push_back(std::make_unique<RawH2Connection>(port));
           for (int j = 0; j < 16; ++j) {
             peers.back()->open_stream(grpc_request_headers(client_info_path), "", 0, false);
           }
         }
         auto closed = [&] { return closed_streams(peers); };
         auto pump_until = [&](std::size_t count) { return pump_until_closed(peers, count); };
         ASSERT_TRUE(pump_until(32));
         EXPECT_EQ(closed(), 32u);
         EXPECT_EQ(server->activity().waiting_calls, 32u);
         edge.advance(std::chrono::seconds(10));
         ASSERT_TRUE(pump_until(64));
         std::map<std::pair<std::string, std::string>, std::size_t> outcomes;
         for (auto& peer : peers) {
           for (std::int32_t id = 1; id < 32; id += 2) ++outcomes[status_of(*peer->exchange(id))];
         }
         EXPECT_EQ(outcomes, (std::map<std::pair<std::string, std::string>, std::size_t>{
                                 {{"14", "too many calls are waiting for their requests"}, 32},
                                 {{"4", "request not received within 10 seconds"}, 32}}));
       }},
      {"gzip pushes of 4 MiB each while the backend is slow", 300,
       [&] {
         // The budget holds a few of them at once; the others wait for room and are refused once
         // the wait is over. A child's small call is served meanwhile.
         edge.backend.push_evaluation_events.keep_requests(false);
         edge.backend.push_evaluation_events.delay(std::chrono::seconds(3));
         const std::string push = grpc_frame(gzip(large_push_message()), 1);
         const H2Headers headers = grpc_request_headers(push_events_path, {{"grpc-encoding", "gzip"}});
         std::vector<std::unique_ptr<RawH2Connection>> peers;
         std::vector<std::int32_t> ids;
         for (int i = 0; i < 2; ++i) {
           peers.push_back(std::make_unique<RawH2Connection>(port));
           for (int j = 0; j < 16; ++j) ids.push_back(peers.back()->open_stream(headers, push));
         }
         std::size_t most_held = 0;
         auto pump = [&](std::chrono::milliseconds duration) {
           const auto until = std::chrono::steady_clock::now() + duration;
           while (std::chrono::steady_clock::now() < until) {
             for (auto& peer : peers) peer->pump_for(std::chrono::milliseconds(5));
             most_held = std::max(most_held, server->activity().request_bytes);
           }
         };
         const auto arrived = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         while (server->activity().calls < 32 && std::chrono::steady_clock::now() < arrived) {
           pump(std::chrono::milliseconds(20));
         }
         pump(std::chrono::milliseconds(300));
         EXPECT_GT(most_held, std::size_t{8} << 20);
         auto served = child_call();
         EXPECT_TRUE(served.has_value()) << served.status().message;
         edge.advance(limits.request_bytes_wait);
         auto closed = [&] { return peers[0]->closed_streams() + peers[1]->closed_streams(); };
         const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         while (closed() < 32 && std::chrono::steady_clock::now() < until) pump(std::chrono::milliseconds(20));
         ASSERT_EQ(closed(), 32u);
         EXPECT_LE(most_held, limits.request_bytes_in_flight);
         Outcomes outcomes;
         for (std::size_t i = 0; i < ids.size(); ++i) ++outcomes[status_of(*peers[i / 16]->exchange(ids[i]))];
         const std::pair<std::string, std::string> ok{"0", ""};
         const std::pair<std::string, std::string> refused{"8", "too many request bytes are in flight"};
         EXPECT_GE(outcomes[ok], 1u);
         EXPECT_GE(outcomes[refused], 1u);
         EXPECT_EQ(outcomes[ok] + outcomes[refused], 32u) << ::testing::PrintToString(outcomes);
         edge.backend.push_evaluation_events.delay(std::chrono::milliseconds(0));
       }},
      {"a 4 KiB gzip push of two million empty events", 64,
       [&] {
         // Two bytes on the wire each, some 280 bytes each decoded: it could never fit, so it is
         // refused at once, before it is decoded.
         std::string empty_events;
         for (std::size_t i = 0; i < rpc::max_message_bytes / 2; ++i) empty_events.append("\x0a\x00", 2);
         RawH2Connection peer(port);
         const auto id = peer.open_stream(grpc_request_headers(push_events_path, {{"grpc-encoding", "gzip"}}),
                                          grpc_frame(gzip(empty_events), 1));
         ASSERT_TRUE(peer.pump_until([&] { return peer.closed_streams() == 1; }, std::chrono::seconds(20)));
         EXPECT_EQ(status_of(*peer.exchange(id)),
                   std::make_pair(std::string("8"), std::string("too many request bytes are in flight")));
       }},
      {"a peer that never acknowledges the stream limit", 64,
       [&] {
         // It opens 12 pushes and 18 calls that never send their request, within the twice 16
         // open streams the guard lets a connection have: the connection holds 16 calls whatever
         // the peer made of the limit, and the others are refused at once.
         edge.backend.push_evaluation_events.delay(std::chrono::seconds(2));
         std::string small_push;
         corvel::encode(corvel::PushEvaluationEventsRequest{{corvel::FeatureEvaluationEvent{}}}, small_push);
         std::vector<std::string> requests(12, grpc_frame(small_push));
         requests.resize(30);
         std::size_t most_calls = 0;
         SettingsIgnoringPeer peer(port, grpc_request_headers(push_events_path), requests);
         const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         bool open = true;
         while (open && server->activity().calls < 16 && std::chrono::steady_clock::now() < until) {
           open = peer.drain_for(std::chrono::milliseconds(5));
           most_calls = std::max(most_calls, server->activity().calls);
         }
         for (int i = 0; open && i < 100; ++i) {
           open = peer.drain_for(std::chrono::milliseconds(5));
           most_calls = std::max(most_calls, server->activity().calls);
         }
         EXPECT_EQ(most_calls, 16u);
         auto served = child_call();
         EXPECT_TRUE(served.has_value()) << served.status().message;
         // Calls arrive on several queues, so a stream without a request may have got a place
         // before a push did; it waits out its time.
         edge.advance(std::chrono::seconds(10));
         EXPECT_TRUE(eventually([&] { return server->activity().calls == 0; }));
         edge.backend.push_evaluation_events.delay(std::chrono::milliseconds(0));
       }},
      {"connections that never start HTTP/2 or never call", 64,
       [&] {
         std::vector<int> silent;
         std::vector<std::unique_ptr<RawH2Connection>> idle;
         for (int i = 0; i < 10; ++i) {
           silent.push_back(connect_to(port));
           idle.push_back(std::make_unique<RawH2Connection>(port));
         }
         // Half a preface, then nothing.
         for (int i = 0; i < 5; ++i) {
           silent.push_back(connect_to(port));
           EXPECT_EQ(::send(silent.back(), "PRI * HTTP/2.0\r\n", 16, MSG_NOSIGNAL), 16);
         }
         for (int fd : silent) {
           EXPECT_TRUE(closed_by_peer(fd, std::chrono::seconds(10)));
           ::close(fd);
         }
         // Closed for want of a call once handed over, before grpc-core's idle limit would say GOAWAY.
         for (auto& peer : idle) {
           peer->pump_until([&] { return !peer->open(); }, std::chrono::seconds(10));
           EXPECT_FALSE(peer->open());
         }
       }},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    PeakMemory peak;
    attack.run();
    EXPECT_LT(peak.rise_mib(), attack.max_peak_mib);
    EXPECT_TRUE(eventually([&] { return server->activity().calls == 0; })) << server->activity().calls;
    EXPECT_EQ(server->activity().waiting_calls, 0u);
    EXPECT_EQ(server->activity().request_bytes, 0u);
    auto served = child_call();
    EXPECT_TRUE(served.has_value()) << served.status().message;
  }
}

TEST_F(RelayListenerTest, AGzipRequestOfSeveralMembersIsInflatedWhole) {
  // The size that gzip data declares is its last member's: the server reserves that much, finds
  // more, and inflates again with room for the whole limit.
  std::string request;
  corvel::encode(corvel::GetClientInfoRequest{"child-1", "child-secret"}, request);
  const std::string members = gzip(request.substr(0, request.size() / 2)) + gzip(request.substr(request.size() / 2));
  const auto exchange = raw_h2_call(port, grpc_request_headers(client_info_path, {{"grpc-encoding", "gzip"}}),
                                    grpc_frame(members, 1));
  EXPECT_EQ(status_of(exchange).first, "0");
  const auto frames = split_grpc_frames(exchange.body);
  ASSERT_EQ(frames.size(), 1u);
  auto answer = corvel::decode<corvel::GetClientInfoResponse>(frames[0].payload);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->id, "child-1");
  EXPECT_TRUE(eventually([&] { return server->activity().request_bytes == 0; }));
}

// Strangers at other loopback addresses than the child's own (127.0.0.1): with a small share of
// the waiting calls each (true), or, as the relay is deployed, with only the bound in all (false).
class StrangerListenerTest : public RelayListenerTest, public ::testing::WithParamInterface<bool> {
 protected:
  static relay::RelayListenerLimits stranger_limits(bool bounds_per_peer) {
    auto limits = test_limits();
    limits.max_waiting_calls_per_connection.reset();
    limits.max_waiting_calls_per_address.reset();
    if (bounds_per_peer) {
      limits.max_waiting_calls_per_connection = 8;
      limits.max_waiting_calls_per_address = 16;
    }
    return limits;
  }
  StrangerListenerTest() : RelayListenerTest(stranger_limits(GetParam())) {}
};

INSTANTIATE_TEST_SUITE_P(BoundsPerPeer, StrangerListenerTest, ::testing::Bool());

TEST_P(StrangerListenerTest, StrangersHoldingWaitingCallsFromOtherAddressesDoNotLockAChildOut) {
  // Two strangers, four connections of 16 calls without a request each, fill the 32 places
  // between them: each 8 per connection and 16 in all where those bounds hold, else by taking
  // each other's places.
  std::vector<std::unique_ptr<RawH2Connection>> peers;
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < 4; ++i) {
      peers.push_back(std::make_unique<RawH2Connection>(port, source));
      ASSERT_TRUE(peers.back()->open());
      for (int j = 0; j < 16; ++j) peers.back()->open_stream(grpc_request_headers(client_info_path), "", 0, false);
    }
  }
  auto closed = [&] { return closed_streams(peers); };
  auto pump_until = [&](std::size_t count) { return pump_until_closed(peers, count); };
  ASSERT_TRUE(pump_until(128 - 32));
  EXPECT_EQ(server->activity().waiting_calls, 32u);

  // A child's call finds every place taken and takes that of a stranger's oldest waiting call.
  std::size_t served = 0;
  for (int i = 0; i < 10; ++i) served += child_call().has_value() ? 1 : 0;
  EXPECT_EQ(served, 10u);
  ASSERT_TRUE(pump_until(128 - 32 + 1));
  const std::size_t displaced = closed() - (128 - 32);

  edge.advance(std::chrono::seconds(10));
  ASSERT_TRUE(pump_until(128));
  Outcomes outcomes;
  for (auto& peer : peers) {
    for (std::int32_t id = 1; id < 32; id += 2) ++outcomes[status_of(*peer->exchange(id))];
  }
  EXPECT_EQ(outcomes, (Outcomes{{{"14", "too many calls are waiting for their requests"}, 128 - 32 + displaced},
                                {{"4", "request not received within 10 seconds"}, 32 - displaced}}));
  EXPECT_TRUE(eventually([&] { return server->activity().calls == 0; }));
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Pumps every peer for `duration` in all.
void pump_all(const RawPeers& peers, std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& peer : peers) peer->pump_for(std::chrono::milliseconds(1));
  }
}

std::size_t open_peers(const RawPeers& peers) {
  return static_cast<std::size_t>(std::count_if(peers.begin(), peers.end(), [](const auto& peer) { return peer->open(); }));
}

// A child's GetClientInfo request as it goes over the wire.
std::string client_info_request() {
  std::string bytes;
  corvel::encode(corvel::GetClientInfoRequest{"child-1", "child-secret"}, bytes);
  return grpc_frame(bytes);
}

// Connections that send the HTTP/2 preface and SETTINGS and then nothing, from a stranger at
// 127.0.0.2, with grpc-core's idle limit far away: only the wait for a first call can close them.
class BareConnectionTest : public RelayListenerTest {
 protected:
  static relay::RelayListenerLimits bare_limits() {
    auto limits = test_limits();
    limits.idle_timeout = std::chrono::minutes(5);
    return limits;
  }
  explicit BareConnectionTest(const boost::asio::ip::address& listen = boost::asio::ip::address_v4::loopback())
      : RelayListenerTest(bare_limits(), listen) {}
  void expect_bare_connections_closed_and_callers_kept();
};

// The same on an IPv6 socket that takes IPv4 connections, whose peers it sees as IPv4-mapped.
class MappedBareConnectionTest : public BareConnectionTest {
 protected:
  MappedBareConnectionTest()
      : BareConnectionTest(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped,
                                                            boost::asio::ip::address_v4::loopback())) {}
};

TEST_F(BareConnectionTest, AConnectionWithoutACallIsClosedAfterTheWindowAndLetGoOf) {
  expect_bare_connections_closed_and_callers_kept();
}

TEST_F(MappedBareConnectionTest, AConnectionWithoutACallIsClosedAfterTheWindowAndLetGoOf) {
  expect_bare_connections_closed_and_callers_kept();
}

void BareConnectionTest::expect_bare_connections_closed_and_callers_kept() {
  // What a served child leaves open (its channel's threads, the sanitizers' own) is open before.
  ASSERT_TRUE(child_call().has_value());
  const std::size_t before = open_descriptors();
  RawPeers bare;
  RawPeers calling;
  for (int i = 0; i < 10; ++i) bare.push_back(std::make_unique<RawH2Connection>(port, "127.0.0.2"));
  // A call refused at once keeps the connection up as well as one served.
  const std::vector<H2Headers> first_calls = {grpc_request_headers(client_info_path),
                                              grpc_request_headers("/corvel.FeatureEvaluation/MadeUp")};
  for (const auto& headers : first_calls) {
    calling.push_back(std::make_unique<RawH2Connection>(port, "127.0.0.2"));
    calling.back()->open_stream(headers, client_info_request());
  }
  auto served = child_call();
  EXPECT_TRUE(served.has_value()) << served.status().message;

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (open_peers(bare) != 0 && std::chrono::steady_clock::now() < until) {
    pump_all(bare, std::chrono::milliseconds(5));
  }
  EXPECT_EQ(open_peers(bare), 0u);
  // Several windows later the connections that called are still up.
  pump_all(calling, 3 * limits.handshake_timeout);
  EXPECT_EQ(open_peers(calling), calling.size());
  EXPECT_EQ(closed_streams(calling), calling.size());
  // The relay's and grpc-core's descriptors of every connection go with it.
  bare.clear();
  calling.clear();
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= before; })) << open_descriptors() << " > " << before;
}

// A small share of connections without a call per address, held for a minute.
class AddressShareTest : public RelayListenerTest {
 protected:
  static constexpr std::size_t share = 4;
  static relay::RelayListenerLimits share_limits() {
    auto limits = test_limits();
    limits.handshake_timeout = std::chrono::minutes(1);
    limits.idle_timeout = std::chrono::minutes(5);
    limits.max_unproven_connections_per_address = share;
    return limits;
  }
  AddressShareTest() : RelayListenerTest(share_limits()) {}
};

TEST_F(AddressShareTest, OneAddressHoldsItsShareOfConnectionsWithoutACallAndChildrenKeepTheirs) {
  handlers::testing::CapturedLog log("quennet");
  RawPeers bare;
  for (int i = 0; i < 10; ++i) bare.push_back(std::make_unique<RawH2Connection>(port, "127.0.0.2"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (open_peers(bare) > share && std::chrono::steady_clock::now() < until) {
    pump_all(bare, std::chrono::milliseconds(5));
  }
  pump_all(bare, std::chrono::milliseconds(200));
  EXPECT_EQ(open_peers(bare), share);

  // Children at another address are served meanwhile; and children at one address, more of them
  // than the share, each opening its call as soon as it connects, are all served and kept: a
  // call admitted with verified credentials gives the connection's place back.
  for (int i = 0; i < 3; ++i) {
    auto served = child_call();
    EXPECT_TRUE(served.has_value()) << served.status().message;
  }
  RawPeers children;
  for (std::size_t i = 0; i < 3 * share; ++i) {
    children.push_back(std::make_unique<RawH2Connection>(port, "127.0.0.3"));
    const auto id = children.back()->open_stream(grpc_request_headers(client_info_path), client_info_request());
    auto& child = *children.back();
    ASSERT_TRUE(child.pump_until([&] { return child.closed_streams() == 1; }, std::chrono::seconds(10))) << i;
    EXPECT_EQ(status_of(*child.exchange(id)).first, "0") << i;
  }
  pump_all(children, std::chrono::milliseconds(100));
  EXPECT_EQ(open_peers(children), children.size());

  const std::string refused =
      "warning|Relay gRPC closed 1 new connection(s) at once: 127.0.0.2 holds 4 connection(s) that have not proven "
      "credentials yet, the most one address may hold";
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), refused), 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("Relay gRPC closed") != std::string::npos; }),
            1);
}

// A stranger's connection that calls without proving credentials: the call it makes first, on the
// path, with the request, and the status it gets.
struct UnprovenCall {
  const char* name;
  std::string path;
  std::string request;
  std::string status;
};
void PrintTo(const UnprovenCall& call, std::ostream* out) { *out << call.name; }

std::string framed(const auto& message) {
  std::string bytes;
  corvel::encode(message, bytes);
  return grpc_frame(bytes);
}

class UnprovenCallTest : public AddressShareTest, public ::testing::WithParamInterface<UnprovenCall> {};

// Any call is no proof: connections that call once without credentials the relay verified, then
// idle, go on counting against their address's share, and children elsewhere are served.
TEST_P(UnprovenCallTest, ConnectionsThatCallWithoutProvenCredentialsKeepCountingAgainstTheirAddress) {
  edge.backend.get_client_info.answer_with([](const rpc::Request<corvel::GetClientInfoRequest>& request) {
    if (request.message.client_secret != "child-secret") {
      return rpc::CallResult<corvel::GetClientInfoResponse>(
          rpc::CallStatus{StatusCode::unauthenticated, "unknown client", {}, {}});
    }
    return rpc::CallResult<corvel::GetClientInfoResponse>(
        rpc::Response<corvel::GetClientInfoResponse>{client_info("child-1"), {}});
  });
  const auto& row = GetParam();
  RawPeers strangers;
  for (std::size_t i = 0; i < share; ++i) {
    strangers.push_back(std::make_unique<RawH2Connection>(port, "127.0.0.2"));
    const auto id = strangers.back()->open_stream(grpc_request_headers(row.path), row.request);
    auto& stranger = *strangers.back();
    ASSERT_TRUE(stranger.pump_until([&] { return stranger.closed_streams() == 1; }, std::chrono::seconds(10))) << i;
    EXPECT_EQ(status_of(*stranger.exchange(id)).first, row.status) << i;
  }
  RawPeers over_share;
  over_share.push_back(std::make_unique<RawH2Connection>(port, "127.0.0.2"));
  EXPECT_FALSE(over_share.back()->pump_until([] { return false; }, std::chrono::seconds(2)));
  EXPECT_FALSE(over_share.back()->open());
  auto served = child_call();
  EXPECT_TRUE(served.has_value()) << served.status().message;
  pump_all(strangers, std::chrono::milliseconds(100));
  EXPECT_EQ(open_peers(strangers), share);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, UnprovenCallTest,
    ::testing::Values(
        UnprovenCall{"no_method", "/corvel.FeatureEvaluation/MadeUp", client_info_request(), "12"},
        UnprovenCall{"evaluate", std::string(rpc::method_path(rpc::Method::evaluate)),
                     framed(corvel::EvaluateRequest{}), "12"},
        UnprovenCall{"client_info_refused", client_info_path, framed(corvel::GetClientInfoRequest{"child-1", "wrong"}),
                     "16"},
        UnprovenCall{"feature_without_credentials", std::string(rpc::method_path(rpc::Method::get_feature_by_key)),
                     framed(corvel::GetFeatureByKeyRequest{"flag", "", ""}), "16"},
        UnprovenCall{"push", push_events_path, framed(corvel::PushEvaluationEventsRequest{}), "0"}),
    [](const auto& info) { return std::string(info.param.name); });

// A child's first call with credentials the relay verifies: the path, the request, and whether
// the call stays open (an update stream).
struct ProvingCall {
  const char* name;
  std::string path;
  std::string request;
  bool stream;
};
void PrintTo(const ProvingCall& call, std::ostream* out) { *out << call.name; }

class ProvingCallTest : public AddressShareTest, public ::testing::WithParamInterface<ProvingCall> {};

// NAT stays served: connections whose calls were admitted with verified credentials no longer count
// against their address's share, however many there are.
TEST_P(ProvingCallTest, ConnectionsThatProveCredentialsNoLongerCountAgainstTheirAddress) {
  auto& relay = *edge.state->backend.relay;
  relay.registration.send(state::RelayRegistration{true, {}});
  state::check_reported_team(*edge.state->stores.team_binding, "team-a", false);
  edge.state->signals.status->modify(
      [](state::EdgeStatus& status) { status.synced_at = state::WallTime(std::chrono::seconds(1)); });
  const auto& row = GetParam();
  RawPeers children;
  for (std::size_t i = 0; i < 3 * share; ++i) {
    children.push_back(std::make_unique<RawH2Connection>(port, "127.0.0.3"));
    const auto id = children.back()->open_stream(grpc_request_headers(row.path), row.request, 0, !row.stream);
    auto& child = *children.back();
    if (row.stream) {
      ASSERT_TRUE(child.pump_until([&] { return state::child_count(*relay.children) == i + 1; },
                                   std::chrono::seconds(10)))
          << i;
    } else {
      ASSERT_TRUE(child.pump_until([&] { return child.closed_streams() == 1; }, std::chrono::seconds(10))) << i;
      EXPECT_EQ(status_of(*child.exchange(id)).first, "0") << i;
    }
  }
  pump_all(children, std::chrono::milliseconds(100));
  EXPECT_EQ(open_peers(children), children.size());
  children.clear();
  EXPECT_TRUE(eventually([&] { return state::child_count(*relay.children) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ProvingCallTest,
    ::testing::Values(
        ProvingCall{"client_info", client_info_path, client_info_request(), false},
        ProvingCall{"feature", std::string(rpc::method_path(rpc::Method::get_feature_by_key)),
                    framed(corvel::GetFeatureByKeyRequest{"flag", "child-1", "child-secret"}), false},
        ProvingCall{"update_stream", std::string(rpc::method_path(rpc::Method::stream_updates)),
                    framed(corvel::StreamRequest{corvel::SubscribeRequest{"child-1", "child-secret", {}, {}, "node-1"}}),
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// The share of 1: a connection that goes must give its place back at once, not after the window.
class SingleShareTest : public RelayListenerTest {
 protected:
  static relay::RelayListenerLimits single_share_limits() {
    auto limits = test_limits();
    limits.handshake_timeout = std::chrono::minutes(1);
    limits.idle_timeout = std::chrono::minutes(5);
    limits.max_unproven_connections_per_address = 1;
    return limits;
  }
  SingleShareTest() : RelayListenerTest(single_share_limits()) {}
};

TEST_F(SingleShareTest, AConnectionThatClosesAtOnceGivesItsAddressPlaceBackAtOnce) {
  for (int round = 0; round < 3; ++round) {
    {
      // Handed over (the server's SETTINGS come back), then gone without a call.
      RawH2Connection gone(port, "127.0.0.2");
      gone.pump_for(std::chrono::milliseconds(200));
      ASSERT_TRUE(gone.open());
    }
    // The next connection from that address is served, well within the minute the gone one's
    // place would otherwise be held.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    bool served = false;
    while (!served && std::chrono::steady_clock::now() < until) {
      RawH2Connection next(port, "127.0.0.2");
      const auto id = next.open_stream(grpc_request_headers(client_info_path), client_info_request());
      served = next.pump_until([&] { return next.closed_streams() == 1; }, std::chrono::seconds(1)) &&
               status_of(*next.exchange(id)).first == "0";
    }
    EXPECT_TRUE(served) << round;
  }
}

TEST_F(RelayListenerTest, AConnectionWithoutOpenStreamsIsClosedWithGoawayAfterTheIdleTime) {
  // One connection's call ends; another's stays open (its request never comes, and the request
  // limits run on the manual clock).
  RawH2Connection done(port);
  RawH2Connection busy(port);
  const auto id = done.open_stream(grpc_request_headers(client_info_path), client_info_request());
  busy.open_stream(grpc_request_headers(client_info_path), "", 0, false);
  ASSERT_TRUE(done.pump_until([&] { return done.closed_streams() == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(status_of(*done.exchange(id)).first, "0");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (done.open() && std::chrono::steady_clock::now() < until) {
    done.pump_for(std::chrono::milliseconds(5));
    busy.pump_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(done.open());
  EXPECT_TRUE(done.got_goaway());
  // Several idle times later the connection with a stream is up.
  const auto later = std::chrono::steady_clock::now() + 3 * limits.idle_timeout;
  while (std::chrono::steady_clock::now() < later) busy.pump_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(busy.open());
  EXPECT_FALSE(busy.got_goaway());
}

// An HPACK string length: a 7-bit prefix, then 7 bits per byte.
void append_hpack_length(std::string& block, std::size_t value) {
  if (value < 127) {
    block += static_cast<char>(value);
    return;
  }
  block += static_cast<char>(127);
  value -= 127;
  while (value >= 128) {
    block += static_cast<char>((value % 128) + 128);
    value /= 128;
  }
  block += static_cast<char>(value);
}

// An HPACK block of literal fields that are not indexed.
std::string literal_header_block(const H2Headers& headers) {
  std::string block;
  for (const auto& [name, value] : headers) {
    block += '\0';
    append_hpack_length(block, name.size());
    block += name;
    append_hpack_length(block, value.size());
    block += value;
  }
  return block;
}

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string frame;
  const std::size_t length = payload.size();
  for (int shift : {16, 8, 0}) frame += static_cast<char>((length >> shift) & 0xff);
  frame += static_cast<char>(type);
  frame += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) frame += static_cast<char>((stream >> shift) & 0xff);
  return frame + std::string(payload);
}

// A plaintext HTTP/2 peer below any HTTP/2 library, from `source`: it sends the preface, empty
// SETTINGS and then whatever it is given, as far as the relay reads it, while it reads the relay's
// frames (acknowledging its SETTINGS) until the relay closes the connection.
class FramePeer {
 public:
  FramePeer(std::uint16_t port, const char* source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(port);
    ::connect(fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
    outgoing_ = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + h2_frame(0x4, 0, 0, "");
  }
  ~FramePeer() { ::close(fd_); }
  FramePeer(const FramePeer&) = delete;
  FramePeer& operator=(const FramePeer&) = delete;

  void send(std::string bytes) { outgoing_ += bytes; }

  // Exchanges bytes until the relay closes the connection; false when it is still open after
  // `limit`.
  bool run_until_closed(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!closed_ && std::chrono::steady_clock::now() < until) {
      pollfd poll_fd{fd_, static_cast<short>(POLLIN | (sent_ < outgoing_.size() && !send_failed_ ? POLLOUT : 0)), 0};
      if (::poll(&poll_fd, 1, 10) <= 0) continue;
      if (poll_fd.revents & POLLOUT) {
        const ssize_t count = ::send(fd_, outgoing_.data() + sent_, outgoing_.size() - sent_, MSG_NOSIGNAL);
        if (count > 0) sent_ += static_cast<std::size_t>(count);
        if (count < 0 && errno != EAGAIN) send_failed_ = true;
      }
      if (poll_fd.revents & (POLLIN | POLLHUP | POLLERR)) read_some();
    }
    return closed_;
  }

  std::optional<std::uint32_t> goaway_code() const { return goaway_code_; }
  std::size_t sent() const { return sent_; }

 private:
  void read_some() {
    char buffer[16384];
    const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
    if (count == 0 || (count < 0 && errno != EAGAIN)) {
      closed_ = true;
      return;
    }
    if (count < 0) return;
    incoming_.append(buffer, static_cast<std::size_t>(count));
    while (incoming_.size() >= 9) {
      const auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(incoming_[at])); };
      const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
      if (incoming_.size() < 9 + length) break;
      const std::uint32_t type = byte(3);
      if (type == 0x7 && length >= 8) goaway_code_ = (byte(13) << 24) | (byte(14) << 16) | (byte(15) << 8) | byte(16);
      if (type == 0x4 && !(byte(4) & 0x1)) outgoing_ += h2_frame(0x4, 0x1, 0, "");
      incoming_.erase(0, 9 + length);
    }
  }

  int fd_ = -1;
  std::string outgoing_;
  std::size_t sent_ = 0;
  bool send_failed_ = false;
  std::string incoming_;
  bool closed_ = false;
  std::optional<std::uint32_t> goaway_code_;
};

// Frame-level attacks from a stranger at 127.0.0.2: each connection is closed with GOAWAY
// ENHANCE_YOUR_CALM before grpc-core sees the frame past the bound (grpc-core 1.51 would hold a
// call per reset stream, or the header block, without bound), said in one line per kind, and a
// child is served after it.
TEST_F(RelayListenerTest, FrameLevelAttacksCloseTheConnectionWithEnhanceYourCalm) {
  handlers::testing::CapturedLog log("quennet");
  const std::string call_block = literal_header_block(grpc_request_headers(client_info_path));
  struct Attack {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  std::vector<Attack> attacks;
  {
    std::string bytes;
    for (std::uint32_t stream = 1; stream < 2 * 1000; stream += 2) {
      bytes += h2_frame(0x1, 0x4, stream, call_block) + h2_frame(0x3, 0, stream, std::string("\0\0\0\x08", 4));
    }
    attacks.push_back({"rapid reset", bytes, "it reset streams faster than the limit"});
  }
  {
    // A field whose value announces 100 MB and comes in 16 KiB CONTINUATION frames.
    std::string block = call_block + std::string("\0\x07x-flood", 9);
    append_hpack_length(block, 100'000'000);
    std::string bytes = h2_frame(0x1, 0, 1, block);
    for (int i = 0; i < 40; ++i) bytes += h2_frame(0x9, 0, 1, std::string(16384, 'a'));
    attacks.push_back({"CONTINUATION flood", bytes, "it sent a header block over the size limit"});
  }
  {
    std::string bytes = h2_frame(0x1, 0x4, 1, call_block + std::string(70000, 'a'));
    attacks.push_back({"a header block over the bound in one frame", bytes, "it sent a header block over the size limit"});
  }
  for (auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    FramePeer stranger(port, "127.0.0.2");
    stranger.send(attack.bytes);
    EXPECT_TRUE(stranger.run_until_closed(std::chrono::seconds(10)));
    EXPECT_EQ(stranger.goaway_code(), std::optional<std::uint32_t>(0xb));
    auto served = child_call();
    EXPECT_TRUE(served.has_value()) << served.status().message;
    const std::string line = std::string("warning|Relay gRPC closed a connection from 127.0.0.2 with GOAWAY: ") + attack.reason;
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << ::testing::PrintToString(lines);
  }
  EXPECT_TRUE(eventually([&] { return server->activity().calls == 0; }));
}

TEST(RelayListeningLine, TheLineNamesTheBoundAddress) {
  handlers::testing::CapturedLog log("quennet");
  BackendTestState edge{relay_config()};
  boost::asio::ip::tcp::acceptor listener(edge.runtime.executor(),
                                          boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const auto port = listener.local_endpoint().port();
  auto task = runtime::spawn_abortable(
      edge.runtime.executor(), relay::run_relay_grpc_server(std::move(listener), edge.state, std::nullopt, edge.time),
      "relay gRPC server");
  const std::string expected =
      "info|Relay gRPC listening on 127.0.0.1:" + std::to_string(port) + " (plaintext), serve_http=true";
  EXPECT_TRUE(eventually([&] {
    auto lines = log.lines();
    return std::find(lines.begin(), lines.end(), expected) != lines.end();
  })) << ::testing::PrintToString(log.lines());
  task.abort();
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
}

// The relay of a process whose descriptor limit is small, in a process of its own (this test
// program again, running only RelayDescriptorChild.Serve) so that the test runner keeps its limit
// and the child starts without the runner's threads. The parent is the attacker; the child answers
// commands on a pipe.
constexpr const char* descriptor_child_variable = "QUENNET_RELAY_DESCRIPTOR_CHILD";

class DescriptorChild {
 public:
  static constexpr rlim_t limit = 1024;
  static constexpr std::size_t reserve = 64;
  static constexpr std::size_t flood = 1100;

  DescriptorChild() {
    // A child that died must fail the test with its status, not end the runner at its next command.
    ::signal(SIGPIPE, SIG_IGN);
    int commands[2];
    int reports[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(reports, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The child's ends survive the exec at fixed numbers.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, commands[0], child_commands_fd);
    posix_spawn_file_actions_adddup2(&actions, reports[1], child_reports_fd);
    std::string filter = "--gtest_filter=RelayDescriptorChild.Serve";
    std::string self = "/proc/self/exe";
    std::vector<char*> argv = {self.data(), filter.data(), nullptr};
    std::vector<std::string> environment_text;
    for (char** entry = environ; *entry; ++entry) environment_text.emplace_back(*entry);
    environment_text.push_back(std::string(descriptor_child_variable) + "=1");
    std::vector<char*> environment;
    for (auto& entry : environment_text) environment.push_back(entry.data());
    environment.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(commands[0]);
    ::close(reports[1]);
    commands_ = commands[1];
    reports_ = reports[0];
    if (spawned != 0) throw std::runtime_error("posix_spawn");
    std::istringstream ports(read_line());
    ports >> relay_port >> other_port;
  }

  ~DescriptorChild() {
    command('q');
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(commands_);
    ::close(reports_);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "the relay child ended "
                    << (WIFSIGNALED(status) ? "by signal " + std::to_string(WTERMSIG(status))
                                            : "with status " + std::to_string(WEXITSTATUS(status)));
    }
  }

  static constexpr int child_commands_fd = 100;
  static constexpr int child_reports_fd = 101;

  // Sends a command and returns the child's one-line answer.
  std::string command(char what) {
    if (::write(commands_, &what, 1) != 1) return {};
    return what == 'q' ? std::string() : read_line();
  }

  std::uint16_t relay_port = 0;
  std::uint16_t other_port = 0;

 private:
  std::string read_line() {
    std::string line;
    char c = 0;
    while (::read(reports_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

 public:
  static void report(int fd, const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
  }

  static std::int64_t cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return std::int64_t{t.tv_sec} * 1000 + t.tv_usec / 1000; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
  }

  // The child: a relay beside a stand-in for the HTTP API (a listener that answers "ok").
  [[noreturn]] static void run(int commands, int reports) {
    rlimit small{};
    ::getrlimit(RLIMIT_NOFILE, &small);
    small.rlim_cur = limit;
    if (::setrlimit(RLIMIT_NOFILE, &small) != 0) ::_exit(2);
    handlers::testing::CapturedLog log("quennet");
    BackendTestState edge{relay_config()};
    edge.backend.get_client_info.answer_with([](const rpc::Request<corvel::GetClientInfoRequest>& request) {
      return rpc::CallResult<corvel::GetClientInfoResponse>(
          rpc::Response<corvel::GetClientInfoResponse>{client_info(request.message.client_id), {}});
    });
    const auto executor = edge.runtime.executor();
    relay::RelayListenerLimits limits;
    limits.descriptor_reserve = reserve;
    // The flood below must stay while the test looks.
    limits.handshake_timeout = std::chrono::minutes(1);
    rpc::FeatureEvaluationServer server(std::make_shared<relay::RelayService>(edge.state, executor, edge.time),
                                        executor, relay::relay_server_settings(limits, edge.time));
    if (server.start(std::nullopt).error) ::_exit(3);
    namespace ip = boost::asio::ip;
    ip::tcp::acceptor listener(executor, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    ip::tcp::acceptor other(executor, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    report(reports,
           std::to_string(listener.local_endpoint().port()) + " " + std::to_string(other.local_endpoint().port()));
    runtime::spawn_detached(
        executor, relay::serve_relay_listener(std::move(listener), server, limits, runtime::system_time_source()),
        "relay listener");
    auto answer = [](ip::tcp::acceptor& other) -> boost::asio::awaitable<void> {
      for (;;) {
        auto socket = co_await other.async_accept(boost::asio::use_awaitable);
        boost::system::error_code ignored;
        socket.write_some(boost::asio::buffer(std::string_view("ok\n")), ignored);
      }
    };
    runtime::spawn_detached(executor, answer(other), "other listener");

    std::vector<int> filler;
    std::int64_t cpu_mark = cpu_ms();
    char what = 0;
    while (::read(commands, &what, 1) == 1) {
      // No orderly end: the parent only waits for the process to go.
      if (what == 'q') ::_exit(0);
      if (what == 'f') {
        // The undefined-behaviour sanitizer checks a polymorphic call it has not met before with a
        // pipe of its own, and takes the call for a fault when no descriptor is left for that pipe.
        // The calls served so far are let go first, so that none of them is torn down (a first
        // destruction of its type) while the descriptors are taken.
        for (int i = 0; i < 1000 && server.activity().calls != 0; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Something else takes every descriptor left.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
        cpu_mark = cpu_ms();
        report(reports, std::to_string(filler.size()));
      } else if (what == 'r') {
        for (int fd : filler) ::close(fd);
        filler.clear();
        report(reports, "released");
      } else if (what == 'c') {
        // CPU time since the descriptors ran out, and the accept failures logged.
        std::size_t failures = 0;
        std::size_t refusals = 0;
        for (const auto& line : log.lines()) {
          if (line.find("Relay gRPC accept failed") != std::string::npos) ++failures;
          if (line.find("Relay gRPC closed") != std::string::npos) ++refusals;
        }
        report(reports,
               std::to_string(cpu_ms() - cpu_mark) + " " + std::to_string(failures) + " " + std::to_string(refusals));
      }
    }
    ::_exit(0);
  }

 private:
  pid_t pid_ = -1;
  int commands_ = -1;
  int reports_ = -1;
};

// Runs only as the child of the test below.
TEST(RelayDescriptorChild, Serve) {
  if (!std::getenv(descriptor_child_variable)) GTEST_SKIP() << "the relay of RelayDescriptorTest's child process";
  DescriptorChild::run(DescriptorChild::child_commands_fd, DescriptorChild::child_reports_fd);
}

TEST(RelayDescriptorTest, TheRelayKeepsDescriptorsInReserveAndPausesWhenNoneAreLeft) {
  DescriptorChild child;
  ASSERT_NE(child.relay_port, 0) << "the child did not start";
  const H2Headers made_up = grpc_request_headers("/corvel.FeatureEvaluation/MadeUp");
  ASSERT_EQ(status_of(raw_h2_call(child.relay_port, made_up, grpc_frame(""))).first, "12");
  // A child connected before the flood; its connection is up, the relay's backend channel not yet.
  runtime::MainRuntime runtime{1, 1};
  rpc::FeatureEvaluationClient early(
      rpc::Channel::open(local_channel_settings("ipv4:127.0.0.1:" + std::to_string(child.relay_port)),
                         rpc::ChannelUse::own_connection, config::GrpcCompression::none));
  auto connected = run_coroutine(runtime, [&] { return rpc::connect(early, runtime.blocking_executor()); });
  ASSERT_FALSE(connected.has_value()) << *connected;

  // A flood of idle connections: the relay takes what the reserve leaves and closes the others at
  // once.
  std::vector<int> flood;
  for (std::size_t i = 0; i < DescriptorChild::flood; ++i) {
    const int fd = connect_to(child.relay_port);
    ASSERT_GE(fd, 0);
    flood.push_back(fd);
  }
  auto refused = [&] {
    std::size_t count = 0;
    for (int fd : flood) count += closed_by_peer(fd, std::chrono::milliseconds(0)) ? 1 : 0;
    return count;
  };
  EXPECT_TRUE(eventually([&] {
    return refused() >= DescriptorChild::flood - DescriptorChild::limit + DescriptorChild::reserve;
  })) << refused();
  EXPECT_LT(refused(), DescriptorChild::flood);

  // The rest of the process still gets descriptors: the stand-in for the HTTP API answers, and the
  // relay's backend channel still reaches the backend for a child that was connected before.
  const int other = connect_to(child.other_port);
  ASSERT_GE(other, 0);
  EXPECT_EQ(read_answer(other), "ok\n");
  ::close(other);
  auto verified = run_coroutine(runtime, [&] { return rpc::get_client_info(early, {"child-1", "child-secret"}); });
  ASSERT_TRUE(verified.has_value()) << verified.status().message;
  EXPECT_EQ(verified.message().id, "child-1");

  // Once nothing is left at all, the accept loop pauses instead of spinning, and says so once.
  const int taken = std::stoi(child.command('f'));
  EXPECT_GT(taken, 0);
  std::vector<int> waiting;
  for (int i = 0; i < 5; ++i) waiting.push_back(connect_to(child.relay_port));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the window measured, not a wait for an event
  std::istringstream usage(child.command('c'));
  std::int64_t cpu_ms = 0;
  std::size_t failures = 0;
  std::size_t refusals = 0;
  usage >> cpu_ms >> failures >> refusals;
  EXPECT_LT(cpu_ms, 500) << "the accept loop spun while descriptors ran out";
  EXPECT_EQ(failures, 1u);
  EXPECT_GE(refusals, 1u);
  EXPECT_EQ(child.command('r'), "released");

  // The flood goes; the relay serves new connections again.
  for (int fd : flood) ::close(fd);
  for (int fd : waiting) ::close(fd);
  EXPECT_TRUE(
      eventually([&] { return status_of(raw_h2_call(child.relay_port, made_up, grpc_frame(""))).first == "12"; }));
}

}  // namespace
}  // namespace quennet::testing
