/*
 * Tests build_backend_endpoint, which turns the configured backend address and [grpc] settings
 * into either a channel description (target, TLS root certificates, link settings) or an error
 * text. The file also tests is_https_url and the bundled public_web_roots_pem. The CaFileTest
 * fixture uses the openssl command line to create a self-signed certificate and key in a temporary
 * directory for each test. Tests write CA files from them and serve the fake backend over TLS with
 * them. Calls over real channels run on a MainRuntime through run_coroutine, and one test routes
 * logging to a file and polls it for grpc-core's handshake error.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "rpc/feature_evaluation_client.hpp"
#include "grpc_client/backend_endpoint.hpp"
#include "logging/logging.hpp"
#include "logging_files.hpp"
#include "test_doubles/fake_backend.hpp"

namespace quennet::grpc_client {
namespace {

namespace fs = std::filesystem;

TEST(IsHttpsUrl, ComparesTheFirstEightCharactersIgnoringCase) {
  struct Case {
    std::string text;
    bool https;
  };
  const std::vector<Case> cases = {
      {"https://", true},       {"https://backend:443", true}, {"HTTPS://backend", true}, {"hTtPs://backend", true},
      {"https:/", false},       {" https://backend", false},   {"http://backend", false}, {"", false},
      {"https:backend", false}, {"httpss://backend", false},
  };
  for (const auto& test : cases) EXPECT_EQ(is_https_url(test.text), test.https) << test.text;
}

// Counts PEM begin markers. Searching again from at + 1 moves past the marker just found, so none
// is counted twice.
TEST(PublicWebRoots, HoldTheBundleOfTheBuild) {
  const std::string_view roots = public_web_roots_pem();
  std::size_t count = 0;
  for (auto at = roots.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = roots.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++count;
  }
  EXPECT_GT(count, 100u);
}

// Makes a self-signed certificate and key with the openssl command line, in a fresh directory.
class CaFileTest : public ::testing::Test {
 protected:
  // The directory name joins the process id and the test name, so concurrent test processes and
  // tests never share files.
  void SetUp() override {
    directory_ = fs::temp_directory_path() / ("quennet-endpoint-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(directory_);
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=backend.test "
        "-addext subjectAltName=DNS:backend.test,IP:127.0.0.1 -keyout " +
        (directory_ / "key.pem").string() + " -out " + (directory_ / "cert.pem").string() + " > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "the openssl command line is needed";
    certificate_ = read(directory_ / "cert.pem");
    key_ = read(directory_ / "key.pem");
  }
  void TearDown() override { fs::remove_all(directory_); }

  // Reads the whole file in binary; a file that cannot be opened yields an empty string.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string write(const std::string& name, const std::string& contents) {
    const auto path = directory_ / name;
    std::ofstream(path, std::ios::binary) << contents;
    return path.string();
  }
  // Sets only tls_ca_file and leaves every other setting at its default.
  config::GrpcConfig with_ca(std::string path) {
    config::GrpcConfig settings;
    settings.tls_ca_file = std::move(path);
    return settings;
  }

  fs::path directory_;
  std::string certificate_;
  std::string key_;
};

TEST_F(CaFileTest, EveryErrorHasItsText) {
  const std::string missing = (directory_ / "missing.pem").string();
  const std::string only_key = write("key-only.pem", key_);
  std::string damaged = certificate_;
  // Overwrites 20 characters starting 10 past the first newline, inside the base64 body. The begin
  // marker stays, so the file passes the PEM check but its certificate cannot be decoded.
  damaged.replace(damaged.find('\n') + 10, 20, "AAAAAAAAAAAAAAAAAAAA");
  const std::string damaged_path = write("damaged.pem", damaged);
  const std::string marker_only = write("marker.pem", "-----BEGIN CERTIFICATE-----\n");

  struct Case {
    std::string address;
    std::string ca_file;  // none when empty
    std::string error;
  };
  const std::vector<Case> cases = {
      {"http://back end:50051", "", "invalid gRPC address http://back end:50051: invalid URI"},
      {"", "", "invalid gRPC address : invalid URI (backend_grpc is empty: set it to an http:// or https:// address)"},
      {"127.0.0.1:50051", "",
       "invalid gRPC address 127.0.0.1:50051: invalid URI (no scheme: write http://127.0.0.1:50051, or "
       "https://127.0.0.1:50051 for TLS)"},
      {"[::1]:50051", "",
       "invalid gRPC address [::1]:50051: invalid URI (no scheme: write http://[::1]:50051, or https://[::1]:50051 "
       "for TLS)"},
      {"https://backend.test:443", missing,
       "cannot read [grpc] tls_ca_file " + missing + ": No such file or directory"},
      {"https://backend.test:443", directory_.string(),
       "cannot read [grpc] tls_ca_file " + directory_.string() + ": Is a directory"},
      {"https://backend.test:443", only_key, "[grpc] tls_ca_file " + only_key + " contains no PEM certificate"},
      {"https://backend.test:443", damaged_path, "invalid TLS settings for https://backend.test:443: transport error"},
      {"https://backend.test:443", marker_only, "invalid TLS settings for https://backend.test:443: transport error"},
      {"https://", "", "invalid TLS settings for https://: transport error"},
      {"https://bad_label-.test", "", "invalid TLS settings for https://bad_label-.test: transport error"},
  };
  for (const auto& test : cases) {
    // Built here rather than in the table: g++ takes the strings of a table of whole settings for
    // maybe uninitialised in an optimised build.
    const config::GrpcConfig settings = test.ca_file.empty() ? config::GrpcConfig{} : with_ca(test.ca_file);
    auto result = build_backend_endpoint(test.address, settings);
    EXPECT_FALSE(result.endpoint.has_value()) << test.address;
    EXPECT_EQ(result.error, test.error);
  }
}

TEST_F(CaFileTest, AnHttpsAddressTrustsOnlyTheCaFileWhenOneIsSet) {
  const std::string several = write("several.pem", key_ + certificate_ + certificate_);
  auto result = build_backend_endpoint("HTTPS://backend.test:8443", with_ca(several));
  ASSERT_TRUE(result.endpoint.has_value()) << result.error;
  EXPECT_EQ(result.endpoint->channel.tls_root_certificates_pem, key_ + certificate_ + certificate_);
  EXPECT_EQ(result.endpoint->channel.target, "dns:///backend.test:8443");

  // Without a CA file the bundled public roots are used, and an https address with no port gets
  // 443.
  auto public_roots = build_backend_endpoint("https://backend.test", {});
  ASSERT_TRUE(public_roots.endpoint.has_value()) << public_roots.error;
  EXPECT_EQ(public_roots.endpoint->channel.tls_root_certificates_pem, std::string(public_web_roots_pem()));
  EXPECT_EQ(public_roots.endpoint->channel.target, "dns:///backend.test:443");
}

TEST_F(CaFileTest, APlaintextAddressNeverOpensTheCaFile) {
  // The CA file named here does not exist, yet the plaintext address succeeds, and the IPv4
  // literal becomes an ipv4: target.
  auto result = build_backend_endpoint("http://127.0.0.1:50051", with_ca((directory_ / "missing.pem").string()));
  ASSERT_TRUE(result.endpoint.has_value()) << result.error;
  EXPECT_FALSE(result.endpoint->channel.tls_root_certificates_pem.has_value());
  EXPECT_EQ(result.endpoint->channel.target, "ipv4:127.0.0.1:50051");
}

TEST_F(CaFileTest, ACallOverTlsSucceedsOnlyAgainstTheTrustedRoots) {
  // The fake backend serves TLS with the self-signed identity, and its own address is given to
  // build_backend_endpoint unchanged.
  testing::FakeBackend backend(rpc::ServerTlsIdentity{certificate_, key_});
  corvel::GetClientInfoResponse info;
  info.id = "over-tls";
  backend.get_client_info.answer(info);
  runtime::MainRuntime runtime{2, 1};
  auto call_with = [&](const config::GrpcConfig& settings) {
    auto endpoint = build_backend_endpoint(backend.address(), settings);
    EXPECT_TRUE(endpoint.endpoint.has_value()) << endpoint.error;
    rpc::FeatureEvaluationClient client(
        rpc::Channel::open(endpoint.endpoint->channel, rpc::ChannelUse::own_connection, settings.compression));
    return testing::run_coroutine(runtime, [&] { return rpc::get_client_info(client, {}); });
  };

  auto trusted = call_with(with_ca(write("ca.pem", certificate_)));
  ASSERT_TRUE(trusted.has_value()) << trusted.status().message;
  EXPECT_EQ(trusted.message().id, "over-tls");

  // The public web roots do not include the test's own certificate.
  auto untrusted = call_with(config::GrpcConfig{});
  ASSERT_FALSE(untrusted.has_value());
  // A certificate that fails verification ends the call as unavailable, not as a distinct TLS
  // code.
  EXPECT_EQ(untrusted.status().code, rpc::StatusCode::unavailable);
}

// grpc-core reports the refused certificate itself; the line comes through the edge's logging, not
// straight to standard error.
TEST_F(CaFileTest, ARefusedCertificateIsLoggedThroughTheEdgesLogging) {
  const fs::path log_path = directory_ / "edge.log";
  // Logs at info level to a file inside the test directory, which TearDown removes afterwards.
  auto error = logging::init_from_text(quennet::testing::file_logging_yaml(log_path, "info"), "endpoint-test.yaml");
  ASSERT_FALSE(error) << *error;
  testing::FakeBackend backend(rpc::ServerTlsIdentity{certificate_, key_});
  runtime::MainRuntime runtime{2, 1};
  auto endpoint = build_backend_endpoint(backend.address(), config::GrpcConfig{});
  ASSERT_TRUE(endpoint.endpoint.has_value()) << endpoint.error;
  rpc::FeatureEvaluationClient client(
      rpc::Channel::open(endpoint.endpoint->channel, rpc::ChannelUse::own_connection, config::GrpcCompression::none));
  auto refused = testing::run_coroutine(runtime, [&] { return rpc::get_client_info(client, {}); });
  ASSERT_FALSE(refused.has_value());

  const std::string expected = "ERROR quennet::grpc Handshake failed";
  bool found = false;
  std::string log;
  // Polls up to 200 times with 10 ms sleeps, about 2 s in all, flushing before each read, because
  // the handshake line may be written after the call has already returned.
  for (int attempt = 0; attempt < 200 && !found; ++attempt) {
    logging::flush_all();
    log = read(log_path);
    found = log.find(expected) != std::string::npos;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)logging::init_from_text("root: {level: off}\n", "silent.yaml");
  EXPECT_TRUE(found) << log;
}

// Zero timeouts stay zero rather than being replaced by defaults, and every link setting is copied
// to the channel. Compression is not part of the channel description; Channel::open receives it
// separately.
TEST(BackendEndpoint, AppliesTheLinkSettingsAsConfigured) {
  config::GrpcConfig settings;
  settings.connect_timeout_secs = 0;
  settings.timeout_secs = 0;
  settings.tcp_keepalive_secs = 7;
  settings.http2_keepalive_secs = 9;
  settings.keep_alive_while_idle = false;
  settings.concurrency_limit = 3;
  settings.tcp_nodelay = false;
  settings.compression = config::GrpcCompression::gzip;
  auto result = build_backend_endpoint("http://[::1]:7000", settings);
  ASSERT_TRUE(result.endpoint.has_value()) << result.error;
  const auto& channel = result.endpoint->channel;
  EXPECT_EQ(result.endpoint->address, "http://[::1]:7000");
  // The address is kept as written, and the IPv6 literal becomes an ipv6: target with its
  // brackets.
  EXPECT_EQ(channel.target, "ipv6:[::1]:7000");
  EXPECT_EQ(channel.connect_timeout, std::chrono::seconds(0));
  EXPECT_EQ(channel.request_timeout, std::chrono::seconds(0));
  EXPECT_EQ(channel.tcp_keepalive, std::chrono::seconds(7));
  EXPECT_EQ(channel.http2_keepalive, std::chrono::seconds(9));
  EXPECT_FALSE(channel.keep_alive_while_idle);
  EXPECT_EQ(channel.concurrency_limit, 3u);
  EXPECT_FALSE(channel.tcp_nodelay);

  auto no_port = build_backend_endpoint("http://backend.test", settings);
  ASSERT_TRUE(no_port.endpoint.has_value());
  EXPECT_EQ(no_port.endpoint->channel.target, "dns:///backend.test:80");
}

}  // namespace
}  // namespace quennet::grpc_client
