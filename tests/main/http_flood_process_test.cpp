// The real binary under a low descriptor limit, flooded with idle HTTP connections.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "edge_process.hpp"
#include "eventually.hpp"
#include "proto/messages.hpp"
#include "test_doubles/fake_backend.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace corvel = quennet::corvel;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
const char* const client_id = "5f0c6e1a-2b3c-4d5e-8f90-123456789abc";

// Carries every connection made to its own port on to the target port, and cuts them all on
// demand, as a backend that restarts does; the port stays its own throughout, so the edge dials
// the same address before and after.
class CuttingProxy {
 public:
  explicit CuttingProxy(unsigned short target) : target_(target) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(context_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~CuttingProxy() {
    context_.stop();
    thread_.join();
  }
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  unsigned short port() const { return port_; }
  // Connections carried so far.
  std::size_t carried() const { return carried_.load(); }

  // Closes every connection carried so far, both ways; later ones are carried as before.
  void cut() {
    asio::post(context_, [this] {
      boost::system::error_code ignored;
      for (auto& link : links_) {
        for (tcp::socket* socket : {&link->first, &link->second}) {
          socket->shutdown(tcp::socket::shutdown_both, ignored);
          socket->close(ignored);
        }
      }
      links_.clear();
    });
  }

 private:
  using Link = std::pair<tcp::socket, tcp::socket>;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, client] = co_await acceptor_.async_accept(use_tuple);
      if (error) co_return;
      auto link = std::make_shared<Link>(std::move(client), tcp::socket(context_));
      auto [connect_error] = co_await link->second.async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_), use_tuple);
      if (connect_error) continue;
      links_.push_back(link);
      ++carried_;
      asio::co_spawn(context_, pump(link, link->first, link->second), asio::detached);
      asio::co_spawn(context_, pump(link, link->second, link->first), asio::detached);
    }
  }

  static asio::awaitable<void> pump(std::shared_ptr<Link> link, tcp::socket& from, tcp::socket& to) {
    char chunk[16384];
    for (;;) {
      auto [read_error, got] = co_await from.async_read_some(asio::buffer(chunk), use_tuple);
      if (read_error) break;
      auto [write_error, written] = co_await asio::async_write(to, asio::buffer(chunk, got), use_tuple);
      if (write_error) break;
    }
    boost::system::error_code ignored;
    link->first.close(ignored);
    link->second.close(ignored);
  }

  unsigned short target_;
  asio::io_context context_;
  tcp::acceptor acceptor_{context_};
  unsigned short port_ = 0;
  std::vector<std::shared_ptr<Link>> links_;  // on the context's thread
  std::atomic<std::size_t> carried_{0};
  std::thread thread_;
};

// Keeps `count` connections to the port open that never send a byte: every few hundred
// milliseconds it opens a new one in place of each that the server closed.
class IdleFlood {
 public:
  IdleFlood(unsigned short port, std::size_t count) : port_(port), sockets_(count, -1) {
    thread_ = std::thread([this] { run(); });
  }
  ~IdleFlood() {
    stopping_ = true;
    thread_.join();
    for (int socket : sockets_) {
      if (socket >= 0) ::close(socket);
    }
  }
  IdleFlood(const IdleFlood&) = delete;
  IdleFlood& operator=(const IdleFlood&) = delete;

  std::uint64_t rounds() const { return rounds_.load(); }

 private:
  int open() {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket >= 0 && ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return socket;
    if (socket >= 0) ::close(socket);
    return -1;
  }

  void run() {
    while (!stopping_) {
      std::vector<pollfd> watched;
      for (int socket : sockets_) watched.push_back(pollfd{socket, POLLIN | POLLRDHUP, 0});
      ::poll(watched.data(), watched.size(), 0);
      for (std::size_t index = 0; index < sockets_.size(); ++index) {
        if (sockets_[index] >= 0 && watched[index].revents == 0) continue;
        if (sockets_[index] >= 0) ::close(sockets_[index]);
        sockets_[index] = open();
      }
      ++rounds_;
      std::this_thread::sleep_for(250ms);
    }
  }

  unsigned short port_;
  std::vector<int> sockets_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> rounds_{0};
  std::thread thread_;
};

// One request on a connection of its own, with `Connection: close`; the answer's status line.
std::string status_line(unsigned short port, const std::string& target) {
  asio::io_context context;
  tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (!error) asio::write(socket, asio::buffer(request), error);
  if (error) return "failed: " + error.message();
  pollfd ready{socket.native_handle(), POLLIN, 0};
  if (::poll(&ready, 1, 20'000) != 1) return "no answer within 20 s";
  std::string answer;
  asio::read(socket, asio::dynamic_buffer(answer), error);
  return answer.substr(0, answer.find("\r\n"));
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The number that follows `marker` in the text, once it is there.
std::optional<unsigned short> port_after(const quennet::testing::EdgeProcess& edge, const std::string& marker) {
  if (!edge.wait_for_output(marker)) return std::nullopt;
  const std::string text = edge.output();
  return static_cast<unsigned short>(std::stoi(text.substr(text.find(marker) + marker.size(), 5)));
}

class HttpFloodProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = fs::temp_directory_path() / ("quennet-flood-" + std::to_string(::getpid()));
    fs::remove_all(directory_);
    fs::create_directories(directory_ / "relay");
    fs::create_directories(directory_ / "child");
    for (const char* part : {"relay", "child"}) {
      std::ofstream(directory_ / part / "logging.yaml") << quennet::testing::console_logging_yaml;
    }
    // The relay edge starts with a soft and hard limit of 256 descriptors.
    launcher_ = directory_ / "relay" / "limited.sh";
    std::ofstream(launcher_) << "#!/bin/sh\nulimit -n 256 || exit 125\nexec '" << QUENNET_BINARY << "'\n";
    fs::permissions(launcher_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(directory_); }

  fs::path directory_;
  fs::path launcher_;
};

// With 256 descriptors, half of them at most go to HTTP connections. An idle flood of 400
// connections, renewed as the edge closes them, takes its whole share; meanwhile the relay admits
// a child, a good request is answered, and the backend link reconnects after every connection
// to the backend was cut.
TEST_F(HttpFloodProcessTest, AnIdleHttpFloodLeavesTheRelayAndTheBackendLinkTheirDescriptors) {
  quennet::testing::FakeBackend backend;
  corvel::GetClientInfoResponse info;
  info.id = client_id;
  info.team_id = "team-a";
  info.enabled = true;
  backend.get_client_info.answer(info);
  // A subscription learns that the relay is registered and gets one flag.
  backend.on_stream_request([](quennet::testing::FakeStreamSession& session, const corvel::StreamRequest& request) {
    if (!std::holds_alternative<corvel::SubscribeRequest>(request.payload)) return;
    corvel::FeatureUpdate registration;
    registration.action = static_cast<std::int32_t>(corvel::FeatureUpdateAction::RELAY_STATUS);
    registration.relay_status = corvel::RelayStatus{true, {}};
    session.push(std::move(registration));
    corvel::FeatureFull flag;
    flag.id = "id-1";
    flag.key = "flag-1";
    flag.team_id = "team-a";
    flag.feature_type = "Simple";
    session.push_snapshot({flag});
  });
  CuttingProxy proxy(backend.port());

  const std::vector<std::string> common = {"EDGE_HTTP_ADDR=127.0.0.1:0", std::string("EDGE_CLIENT_ID=") + client_id,
                                           "EDGE_CLIENT_SECRET=secret", "EDGE_RETRY__STREAM_INITIAL_DELAY_SECS=0",
                                           "EDGE_RETRY__STREAM_MAX_DELAY_SECS=1"};
  std::vector<std::string> relay_environment = common;
  relay_environment.push_back("EDGE_BACKEND_GRPC=http://127.0.0.1:" + std::to_string(proxy.port()));
  relay_environment.push_back("EDGE_NODE_ID=relay-1");
  relay_environment.push_back("EDGE_RELAY__ENABLED=true");
  relay_environment.push_back("EDGE_RELAY__GRPC_ADDR=127.0.0.1:0");
  relay_environment.push_back("EDGE_RELAY__ALLOW_INSECURE=true");
  quennet::testing::EdgeProcess relay(launcher_.string(), directory_ / "relay", relay_environment);
  ASSERT_TRUE(relay.wait_for_output("Open file limit: 256")) << relay.output();
  const auto http_port = relay.wait_for_http_port();
  ASSERT_TRUE(http_port) << relay.output();
  const auto relay_port = port_after(relay, "Relay gRPC listening on 127.0.0.1:");
  ASSERT_TRUE(relay_port) << relay.output();
  ASSERT_TRUE(relay.wait_for_output("Stream connection established")) << relay.output();

  IdleFlood flood(*http_port, 400);
  // Two full rounds: more connections than the edge's limit allows have been opened.
  ASSERT_TRUE(quennet::testing::eventually([&] { return flood.rounds() >= 2; })) << relay.output();

  const std::uint64_t rounds_before = flood.rounds();
  EXPECT_EQ(status_line(*http_port, "/health/live"), "HTTP/1.1 200 OK");

  std::vector<std::string> child_environment = common;
  child_environment.push_back("EDGE_BACKEND_GRPC=http://127.0.0.1:" + std::to_string(*relay_port));
  child_environment.push_back("EDGE_NODE_ID=child-1");
  quennet::testing::EdgeProcess child(QUENNET_BINARY, directory_ / "child", child_environment);
  EXPECT_TRUE(child.wait_for_output("Stream connection established", 60s)) << child.output() << relay.output();
  EXPECT_TRUE(relay.wait_for_output("Relay child connected: client=" + std::string(client_id) + " node='child-1'"))
      << relay.output();

  // The backend goes away and comes back: the link opens new connections.
  const std::size_t streams_before = count_of(relay.output(), "Stream connection established");
  proxy.cut();
  EXPECT_TRUE(quennet::testing::eventually([&] {
    return count_of(relay.output(), "Stream connection established") > streams_before;
  })) << proxy.carried() << " connections carried\n"
      << relay.output();
  // The flood went on meanwhile, and goes on.
  EXPECT_TRUE(quennet::testing::eventually([&] { return flood.rounds() >= rounds_before + 2; }));
  EXPECT_EQ(status_line(*http_port, "/health/ready"), "HTTP/1.1 200 OK");

  const std::string output = relay.output();
  EXPECT_EQ(output.find("Too many open files"), std::string::npos) << output;
  EXPECT_EQ(output.find("Relay gRPC closed"), std::string::npos) << output;
  child.signal(SIGTERM);
  relay.signal(SIGTERM);
  EXPECT_EQ(child.wait(30s), 0) << child.output();
  EXPECT_EQ(relay.wait(60s), 0) << relay.output();
}

}  // namespace
