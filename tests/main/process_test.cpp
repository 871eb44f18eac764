// Starts the real binary in a temporary directory and checks what it prints and how it ends.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "edge_process.hpp"
#include "proto/messages.hpp"
#include "test_doubles/fake_backend.hpp"

namespace {

namespace fs = std::filesystem;
namespace corvel = quennet::corvel;
using namespace std::chrono_literals;

using quennet::testing::console_logging_yaml;

// The binary under test in `directory`.
class EdgeProcess : public quennet::testing::EdgeProcess {
 public:
  EdgeProcess(const fs::path& directory, std::vector<std::string> environment, std::vector<std::string> arguments = {})
      : quennet::testing::EdgeProcess(QUENNET_BINARY, directory, std::move(environment), std::move(arguments)) {}
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = fs::temp_directory_path() / ("quennet-process-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(directory_);
    fs::create_directories(directory_);
  }
  void TearDown() override { fs::remove_all(directory_); }

  void write(const std::string& name, const std::string& contents) { std::ofstream(directory_ / name) << contents; }

  std::vector<std::string> environment(const std::string& http_addr) const {
    return {"EDGE_BACKEND_GRPC=http://127.0.0.1:9", "EDGE_HTTP_ADDR=" + http_addr,
            "EDGE_CLIENT_ID=5f0c6e1a-2b3c-4d5e-8f90-123456789abc", "EDGE_CLIENT_SECRET=secret",
            "EDGE_NODE_ID=test-node"};
  }

  fs::path directory_;
};

TEST_F(ProcessTest, WithoutTheLoggingFileItEndsBeforeLoggingAnything) {
  EdgeProcess edge(directory_, environment("127.0.0.1:0"));
  EXPECT_EQ(edge.wait(), 1);
  EXPECT_EQ(edge.stderr_text().rfind("Error: ", 0), 0u) << edge.stderr_text();
  EXPECT_EQ(edge.stdout_text(), "");
}

// The edge reads no arguments: any argument gets the usage and no start, even where the files and
// variables it would start with are all present.
TEST_F(ProcessTest, AnyArgumentGetsTheUsageInsteadOfAStart) {
  write("logging.yaml", console_logging_yaml);
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string unknown;  // the argument named on standard error; empty: the usage goes to standard output
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, ""},
      {{"-h"}, 0, ""},
      {{"--port=8080"}, 2, "--port=8080"},
      {{"config.toml"}, 2, "config.toml"},
      {{"--help", "-v"}, 2, "-v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    EdgeProcess edge(directory_, environment("127.0.0.1:0"), c.arguments);
    EXPECT_EQ(edge.wait(std::chrono::seconds(10)), c.status) << edge.output();
    const std::string usage_stream = c.unknown.empty() ? edge.stdout_text() : edge.stderr_text();
    const std::string other_stream = c.unknown.empty() ? edge.stderr_text() : edge.stdout_text();
    EXPECT_EQ(usage_stream.rfind(c.unknown.empty() ? "usage: quennet\n" : "quennet: unknown argument '" + c.unknown + "'\n", 0),
              0u)
        << usage_stream;
    for (const char* source : {"logging.yaml", "EDGE_CONFIG_FILE", "EDGE_"}) {
      EXPECT_NE(usage_stream.find(source), std::string::npos) << source;
    }
    EXPECT_EQ(other_stream, "");
  }
}

TEST_F(ProcessTest, AConfigurationErrorIsLoggedOnceAndEndsStartUp) {
  write("logging.yaml", console_logging_yaml);
  EdgeProcess edge(directory_, {"EDGE_HTTP_ADDR=127.0.0.1:0"});
  EXPECT_EQ(edge.wait(), 1);
  auto out = edge.stdout_text();
  EXPECT_NE(out.find("ERROR quennet - Failed to load configuration: "), std::string::npos) << out;
  EXPECT_EQ(out.find("Edge server configuration loaded"), std::string::npos) << out;
  EXPECT_EQ(edge.stderr_text().rfind("Error: ", 0), 0u) << edge.stderr_text();
}

TEST_F(ProcessTest, AnHttpAddressThatIsNoSocketAddressEndsStartUp) {
  write("logging.yaml", console_logging_yaml);
  EdgeProcess edge(directory_, environment("localhost:8080"));
  EXPECT_EQ(edge.wait(), 1);
  EXPECT_EQ(edge.stderr_text(), "Error: invalid HTTP address in configuration\n");
  EXPECT_EQ(edge.stdout_text().find("ERROR"), std::string::npos) << edge.stdout_text();
}

TEST_F(ProcessTest, ATakenPortEndsStartUpNamingTheListenerAndItsAddress) {
  write("logging.yaml", console_logging_yaml);
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor occupant(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto taken = "127.0.0.1:" + std::to_string(occupant.local_endpoint().port());
  struct Case {
    const char* listener;
    std::vector<std::string> environment;
    std::string error;
    std::string logged;  // a line of the log before the end
  };
  auto relay = environment("127.0.0.1:0");
  relay.insert(relay.end(),
               {"EDGE_RELAY__ENABLED=true", "EDGE_RELAY__ALLOW_INSECURE=true", "EDGE_RELAY__GRPC_ADDR=" + taken});
  const std::vector<Case> cases = {
      {"HTTP", environment(taken), "Cannot bind HTTP address " + taken + ": Address already in use",
       "quennet listening on " + taken + " (HTTP), streaming from http://127.0.0.1:9"},
      {"relay", relay, "Cannot bind relay gRPC address " + taken + ": Address already in use",
       "ERROR quennet - Cannot bind relay gRPC address " + taken + ": Address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listener);
    EdgeProcess edge(directory_, c.environment);
    EXPECT_EQ(edge.wait(), 1);
    auto out = edge.stdout_text();
    EXPECT_NE(out.find(c.logged), std::string::npos) << out;
    EXPECT_NE(out.find("INFO quennet - Open file limit: "), std::string::npos) << out;
    EXPECT_EQ(edge.stderr_text(), "Error: " + c.error + "\n");
  }
}

// Whether the HTTP server at `address` (IPv4 literal and port) answers within a few seconds (404
// for an unrouted path). The termination signals are the server's to handle only once it serves;
// a signal sent before that ends the process by the signal's default action.
bool answers_http(const std::string& address) {
  boost::asio::io_context context;
  auto port = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
  for (int attempt = 0; attempt < 200; ++attempt) {
    boost::asio::ip::tcp::socket socket(context);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    std::string request = "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (!error) boost::asio::write(socket, boost::asio::buffer(request), error);
    std::string answer;
    if (!error) boost::asio::read(socket, boost::asio::dynamic_buffer(answer), error);
    if (answer.rfind("HTTP/1.1 404", 0) == 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The orderly end (queues closed and flushed, tasks stopped, the final snapshot write) is bounded:
// with the backend unreachable and a snapshot directory set the edge still ends well within the
// wait below, and without a line about a flush or write that did not finish.
TEST_F(ProcessTest, SigtermEndsPromptlyWithAnUnreachableBackend) {
  write("logging.yaml", console_logging_yaml);
  auto env = environment("127.0.0.1:0");
  env.push_back("EDGE_SNAPSHOT__DIR=" + (directory_ / "snapshots").string());
  fs::create_directories(directory_ / "snapshots");
  EdgeProcess edge(directory_, env);
  const auto port = edge.wait_for_http_port();
  ASSERT_TRUE(port) << edge.output();
  const auto address = "127.0.0.1:" + std::to_string(*port);
  ASSERT_TRUE(edge.wait_for_output("quennet listening on 127.0.0.1:0")) << edge.output();
  ASSERT_TRUE(answers_http(address));
  edge.signal(SIGTERM);
  EXPECT_EQ(edge.wait(15s), 0) << edge.stdout_text() << edge.stderr_text();
  auto out = edge.stdout_text();
  EXPECT_EQ(out.find("did not finish within"), std::string::npos) << out;
}

// Whether nothing listens on the HTTP address any more: the server closes its listeners as soon as
// it has been asked to stop.
bool refuses_http(const std::string& address) {
  boost::asio::io_context context;
  auto port = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
  for (int attempt = 0; attempt < 500; ++attempt) {
    boost::asio::ip::tcp::socket socket(context);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    if (error == boost::asio::error::connection_refused) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A stop that was asked for is no failure: with a live stream and a snapshot directory, neither a
// stop of the edge alone nor one where the backend goes down with it (as a Ctrl-C in a terminal
// running both does) logs an error or a retry.
TEST_F(ProcessTest, ARequestedStopWithALiveStreamLogsNoErrorAndNoRetry) {
  write("logging.yaml", console_logging_yaml);
  struct Case {
    const char* name;
    int signal;
    bool backend_stops_too;
  };
  const std::vector<Case> cases = {
      {"SIGTERM to the edge alone", SIGTERM, false},
      {"SIGINT with the backend stopping too", SIGINT, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    quennet::testing::FakeBackend backend;
    corvel::GetClientInfoResponse info;
    info.id = "5f0c6e1a-2b3c-4d5e-8f90-123456789abc";
    info.team_id = "team-a";
    info.enabled = true;
    backend.get_client_info.answer(info);
    // A subscription gets a full snapshot of one flag; the stream then stays open.
    backend.on_stream_request([](quennet::testing::FakeStreamSession& session, const corvel::StreamRequest& request) {
      if (!std::holds_alternative<corvel::SubscribeRequest>(request.payload)) return;
      corvel::FeatureFull flag;
      flag.id = "id-1";
      flag.key = "flag-1";
      flag.team_id = "team-a";
      flag.feature_type = "Simple";
      session.push_snapshot({flag});
    });

    const fs::path snapshots = directory_ / test.name;
    fs::create_directories(snapshots);
    auto env = environment("127.0.0.1:0");
    env[0] = "EDGE_BACKEND_GRPC=" + backend.address();
    env.push_back("EDGE_SNAPSHOT__DIR=" + snapshots.string());
    EdgeProcess edge(directory_, env);
    const auto port = edge.wait_for_http_port();
    ASSERT_TRUE(port) << edge.output();
    const auto address = "127.0.0.1:" + std::to_string(*port);
    ASSERT_TRUE(edge.wait_for_output("Stream connection established")) << edge.stdout_text() << edge.stderr_text();
    // The writer has written the stream's snapshot: every task of the edge is at work.
    const fs::path snapshot = snapshots / "local-5f0c6e1a-2b3c-4d5e-8f90-123456789abc.ksn";
    for (int attempt = 0; attempt < 1000 && !fs::exists(snapshot); ++attempt) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(snapshot)) << edge.stdout_text();
    ASSERT_TRUE(answers_http(address));

    // A request that has begun and never ends holds the edge's stop in its HTTP drain (until the
    // request time-out), so that the backend's end of the stream reaches the edge while it stops,
    // before its tasks are stopped, as when both get the same Ctrl-C.
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket begun(context);
    if (test.backend_stops_too) {
      auto port = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
      begun.connect({boost::asio::ip::make_address("127.0.0.1"), port});
      boost::asio::write(begun, boost::asio::buffer(std::string("GET /nothing HTTP/1.1\r\nHost: x\r\n")));
    }
    edge.signal(test.signal);
    if (test.backend_stops_too) {
      ASSERT_TRUE(refuses_http(address)) << edge.stdout_text();
      backend.stop();
    }
    EXPECT_EQ(edge.wait(15s), 0) << edge.stdout_text() << edge.stderr_text();
    const std::string out = edge.stdout_text();
    for (const char* unwanted : {"ERROR", "retry", "Retrying", "did not finish within"}) {
      EXPECT_EQ(out.find(unwanted), std::string::npos) << unwanted << "\n" << out;
    }
  }
}

TEST_F(ProcessTest, ServesUntilSigtermAndThenExitsCleanly) {
  write("logging.yaml", console_logging_yaml);
  EdgeProcess edge(directory_, environment("127.0.0.1:0"));
  const auto port = edge.wait_for_http_port();
  ASSERT_TRUE(port) << edge.output();
  const auto address = "127.0.0.1:" + std::to_string(*port);
  ASSERT_TRUE(edge.wait_for_output("quennet listening on 127.0.0.1:0")) << edge.output();
  // Stop the edge once the server answers.
  EXPECT_TRUE(answers_http(address));
  edge.signal(SIGTERM);
  EXPECT_EQ(edge.wait(), 0) << edge.stdout_text() << edge.stderr_text();
  auto out = edge.stdout_text();
  for (const char* line :
       {"INFO quennet - Edge server configuration loaded", "INFO quennet - Backend gRPC: http://127.0.0.1:9",
        "INFO quennet - Edge node id: test-node"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

}  // namespace
