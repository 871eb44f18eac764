#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "config/load_edge_config.hpp"
#include "logging/logging.hpp"

namespace quennet::config {
namespace {

// Collects the WARN lines of the loader.
class WarningSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    if (message.level == spdlog::level::warn) messages_.emplace_back(message.payload.data(), message.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> messages_;
};

struct File {
  std::string name;
  std::string contents;
};

struct Case {
  std::string name;
  std::vector<File> files;
  Environment environment;
  // Turns the configuration with only the required keys into the expected one; unset when an
  // error is expected.
  std::function<void(EdgeConfig&)> expect;
  std::string error;
  std::vector<std::string> warnings;
};

const Environment required = {
    {"EDGE_BACKEND_GRPC", "http://127.0.0.1:50051"},
    {"EDGE_HTTP_ADDR", "127.0.0.1:8080"},
    {"EDGE_CLIENT_ID", "id"},
    {"EDGE_CLIENT_SECRET", "secret"},
};

Environment with_required(Environment extra) {
  Environment environment = required;
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

EdgeConfig required_only() {
  EdgeConfig config;
  config.backend_grpc = "http://127.0.0.1:50051";
  config.http_addr = "127.0.0.1:8080";
  config.client_id = "id";
  config.client_secret = "secret";
  return config;
}

class LoadEdgeConfig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sink_ = std::make_shared<WarningSink>();
    logging::get("quennet::config")->sinks().push_back(sink_);
  }

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    directory_ =
        std::filesystem::temp_directory_path() / ("quennet_config_" + std::to_string(::getpid()) + "_" + info->name());
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
    sink_->take();
  }

  void TearDown() override { std::filesystem::remove_all(directory_); }

  void run(const std::vector<Case>& cases) {
    for (const auto& test_case : cases) {
      SCOPED_TRACE(test_case.name);
      std::filesystem::remove_all(directory_);
      std::filesystem::create_directories(directory_);
      for (const auto& file : test_case.files) {
        const auto path = directory_ / file.name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << file.contents;
      }
      const LoadResult result = load_edge_config(test_case.environment, directory_);
      if (test_case.expect) {
        ASSERT_TRUE(result.ok()) << result.error;
        EXPECT_TRUE(result.error.empty());
        EdgeConfig expected = required_only();
        test_case.expect(expected);
        EXPECT_EQ(*result.config, expected);
      } else {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error, test_case.error);
      }
      EXPECT_EQ(sink_->take(), test_case.warnings);
    }
  }

  std::filesystem::path directory_;
  static inline std::shared_ptr<WarningSink> sink_;
};

void no_change(EdgeConfig&) {}

// Every key set away from its default, the same in each format.
void every_key(EdgeConfig& config) {
  config.node_id = "node-7";
  config.grpc = {1, 2, 3, 4, false, 64, false, GrpcCompression::gzip, "/etc/ca.pem"};
  config.flush = {11, 12, 13, 14, 15, 16, 17, 18};
  config.retry = {21, 22, 23, 24};
  config.cache = {31, 32, 33, 34, 35, 36};
  config.resilience = {41, 42};
  config.snapshot = {"/var/lib/edge", 51, "https://127.0.0.1/boot.ksn", {"k1:a", "k2:b"}, 52, 53};
  config.relay = {true, "127.0.0.1:50061", false, "/etc/cert.pem", "/etc/key.pem", true, 61};
}

const char* every_key_toml = R"(
backend_grpc = "http://127.0.0.1:50051"
http_addr = "127.0.0.1:8080"
client_id = "id"
client_secret = "secret"
node_id = "node-7"

[grpc]
connect_timeout_secs = 1
timeout_secs = 2
tcp_keepalive_secs = 3
http2_keepalive_secs = 4
keep_alive_while_idle = false
concurrency_limit = 64
tcp_nodelay = false
compression = "gzip"
tls_ca_file = "/etc/ca.pem"

[flush]
assignment_flush_secs = 11
evaluation_flush_secs = 12
evaluation_event_queue_capacity = 13
assignment_flush_batch_size = 14
assignment_queue_capacity = 15
evaluation_flush_batch_size = 16
assignment_queue_max_bytes = 17
evaluation_event_queue_max_bytes = 18

[retry]
base_delay_ms = 21
max_attempts = 22
stream_initial_delay_secs = 23
stream_max_delay_secs = 24

[cache]
max_capacity = 31
client_ttl_secs = 32
client_max_capacity = 33
assignment_max_capacity = 34
assignment_time_to_idle_secs = 35
assignment_max_bytes = 36

[resilience]
client_stale_if_error_secs = 41
ready_max_age_secs = 42

[snapshot]
dir = "/var/lib/edge"
write_interval_secs = 51
bootstrap = "https://127.0.0.1/boot.ksn"
trusted_keys = ["k1:a", "k2:b"]
startup_wait_secs = 52
max_age_secs = 53

[relay]
enabled = true
grpc_addr = "127.0.0.1:50061"
serve_http = false
tls_cert_file = "/etc/cert.pem"
tls_key_file = "/etc/key.pem"
allow_insecure = true
max_children = 61
)";

const char* every_key_json = R"({
  "backend_grpc": "http://127.0.0.1:50051", "http_addr": "127.0.0.1:8080",
  "client_id": "id", "client_secret": "secret", "node_id": "node-7",
  "grpc": {"connect_timeout_secs": 1, "timeout_secs": 2, "tcp_keepalive_secs": 3, "http2_keepalive_secs": 4,
           "keep_alive_while_idle": false, "concurrency_limit": 64, "tcp_nodelay": false,
           "compression": "gzip", "tls_ca_file": "/etc/ca.pem"},
  "flush": {"assignment_flush_secs": 11, "evaluation_flush_secs": 12, "evaluation_event_queue_capacity": 13,
            "assignment_flush_batch_size": 14, "assignment_queue_capacity": 15, "evaluation_flush_batch_size": 16,
            "assignment_queue_max_bytes": 17, "evaluation_event_queue_max_bytes": 18},
  "retry": {"base_delay_ms": 21, "max_attempts": 22, "stream_initial_delay_secs": 23, "stream_max_delay_secs": 24},
  "cache": {"max_capacity": 31, "client_ttl_secs": 32, "client_max_capacity": 33, "assignment_max_capacity": 34,
            "assignment_time_to_idle_secs": 35, "assignment_max_bytes": 36},
  "resilience": {"client_stale_if_error_secs": 41, "ready_max_age_secs": 42},
  "snapshot": {"dir": "/var/lib/edge", "write_interval_secs": 51, "bootstrap": "https://127.0.0.1/boot.ksn",
               "trusted_keys": ["k1:a", "k2:b"], "startup_wait_secs": 52, "max_age_secs": 53},
  "relay": {"enabled": true, "grpc_addr": "127.0.0.1:50061", "serve_http": false, "tls_cert_file": "/etc/cert.pem",
            "tls_key_file": "/etc/key.pem", "allow_insecure": true, "max_children": 61}
})";

const char* every_key_yaml = R"(
backend_grpc: http://127.0.0.1:50051
http_addr: 127.0.0.1:8080
client_id: id
client_secret: secret
node_id: node-7
grpc:
  connect_timeout_secs: 1
  timeout_secs: 2
  tcp_keepalive_secs: 3
  http2_keepalive_secs: 4
  keep_alive_while_idle: false
  concurrency_limit: 64
  tcp_nodelay: false
  compression: gzip
  tls_ca_file: /etc/ca.pem
flush:
  assignment_flush_secs: 11
  evaluation_flush_secs: 12
  evaluation_event_queue_capacity: 13
  assignment_flush_batch_size: 14
  assignment_queue_capacity: 15
  evaluation_flush_batch_size: 16
  assignment_queue_max_bytes: 17
  evaluation_event_queue_max_bytes: 18
retry: {base_delay_ms: 21, max_attempts: 22, stream_initial_delay_secs: 23, stream_max_delay_secs: 24}
cache:
  max_capacity: 31
  client_ttl_secs: 32
  client_max_capacity: 33
  assignment_max_capacity: 34
  assignment_time_to_idle_secs: 35
  assignment_max_bytes: 36
resilience:
  client_stale_if_error_secs: 41
  ready_max_age_secs: 42
snapshot:
  dir: /var/lib/edge
  write_interval_secs: 51
  bootstrap: "https://127.0.0.1/boot.ksn"
  trusted_keys:
    - k1:a
    - 'k2:b'
  startup_wait_secs: 52
  max_age_secs: 53
relay:
  enabled: true
  grpc_addr: 127.0.0.1:50061
  serve_http: false
  tls_cert_file: /etc/cert.pem
  tls_key_file: /etc/key.pem
  allow_insecure: true
  max_children: 61
)";

const char* every_key_ini = R"(; every key away from its default
backend_grpc = http://127.0.0.1:50051
http_addr = 127.0.0.1:8080
client_id = id
client_secret = secret
node_id = node-7

[grpc]
connect_timeout_secs = 1
timeout_secs = 2
tcp_keepalive_secs = 3
http2_keepalive_secs = 4
keep_alive_while_idle = false
concurrency_limit = 64
tcp_nodelay = FALSE
compression = gzip
tls_ca_file = /etc/ca.pem

[flush]
assignment_flush_secs = 11
evaluation_flush_secs = 12
evaluation_event_queue_capacity = 13
assignment_flush_batch_size = 14
assignment_queue_capacity = 15
evaluation_flush_batch_size = 16
assignment_queue_max_bytes = 17
evaluation_event_queue_max_bytes = 18

[retry]
base_delay_ms = 21
max_attempts = 22
stream_initial_delay_secs = 23
stream_max_delay_secs = 24

[cache]
max_capacity = 31
client_ttl_secs = 32
client_max_capacity = 33
assignment_max_capacity = 34
assignment_time_to_idle_secs = 35
assignment_max_bytes = 36

[resilience]
client_stale_if_error_secs = 41
ready_max_age_secs = 42

[snapshot]
dir = /var/lib/edge
write_interval_secs = 51
bootstrap = https://127.0.0.1/boot.ksn
trusted_keys = k1:a,k2:b
startup_wait_secs = 52
max_age_secs = 53

[relay]
enabled = true
grpc_addr = 127.0.0.1:50061
serve_http = false
tls_cert_file = /etc/cert.pem
tls_key_file = /etc/key.pem
allow_insecure = True
max_children = 61
)";

const char* every_key_json5 = R"(// every key away from its default
{
  backend_grpc: 'http://127.0.0.1:50051',
  http_addr: "127.0.0.1:8080",
  client_id: 'id', client_secret: 'secret', node_id: 'node-7',
  grpc: {
    connect_timeout_secs: 0x1, timeout_secs: +2, tcp_keepalive_secs: 3, http2_keepalive_secs: 4,
    keep_alive_while_idle: false, concurrency_limit: 0x40, tcp_nodelay: false,
    compression: 'gzip', tls_ca_file: '/etc/ca.pem',
  },
  flush: {assignment_flush_secs: 11, evaluation_flush_secs: 12, evaluation_event_queue_capacity: 13,
          assignment_flush_batch_size: 14, assignment_queue_capacity: 15, evaluation_flush_batch_size: 16,
          assignment_queue_max_bytes: 17, evaluation_event_queue_max_bytes: 18},
  /* sections may be lists too */
  retry: [21, 22, 23, 24,],
  cache: {max_capacity: 31, client_ttl_secs: 32, client_max_capacity: 33, assignment_max_capacity: 34,
          assignment_time_to_idle_secs: 35, assignment_max_bytes: 36},
  resilience: {client_stale_if_error_secs: 41, ready_max_age_secs: 42},
  snapshot: {dir: '/var/lib/edge', write_interval_secs: 51, bootstrap: 'https://127.0.0.1/boot.ksn',
             trusted_keys: ['k1:a', "k2:b",], startup_wait_secs: 52, max_age_secs: 53},
  'relay': {enabled: true, grpc_addr: '127.0.0.1:50061', serve_http: false, tls_cert_file: '/etc/cert.pem',
            tls_key_file: '/etc/\
key.pem', allow_insecure: true, max_children: 61},
}
)";

TEST_F(LoadEdgeConfig, DefaultsAndRequiredKeys) {
  run({
      {"only the required variables", {}, required, no_change, {}, {}},
      {"nothing at all", {}, {}, nullptr, "missing field `backend_grpc`", {}},
      {"the first missing required key in declaration order",
       {},
       {{"EDGE_BACKEND_GRPC", "http://127.0.0.1:50051"}, {"EDGE_CLIENT_ID", "id"}},
       nullptr,
       "missing field `http_addr`",
       {}},
      {"only client_secret missing",
       {{"config.toml", "backend_grpc = \"b\"\nhttp_addr = \"h\"\nclient_id = \"i\"\n"}},
       {},
       nullptr,
       "missing field `client_secret`",
       {}},
      {"an empty required text is still given",
       {},
       {{"EDGE_BACKEND_GRPC", ""}, {"EDGE_HTTP_ADDR", ""}, {"EDGE_CLIENT_ID", ""}, {"EDGE_CLIENT_SECRET", ""}},
       [](EdgeConfig& config) {
         config.backend_grpc.clear();
         config.http_addr.clear();
         config.client_id.clear();
         config.client_secret.clear();
       },
       {},
       {}},
  });
  const EdgeConfig defaults = required_only();
  EXPECT_EQ(defaults.relay.grpc_addr, "0.0.0.0:50061");
  EXPECT_EQ(defaults.grpc.compression, GrpcCompression::none);
  EXPECT_EQ(defaults.flush.assignment_queue_capacity, 100000U);
  EXPECT_EQ(defaults.flush.assignment_queue_max_bytes, 67108864U);
  EXPECT_EQ(defaults.flush.evaluation_event_queue_max_bytes, 67108864U);
  EXPECT_EQ(defaults.cache.assignment_max_bytes, 67108864U);
  EXPECT_EQ(defaults.resilience.client_stale_if_error_secs, 86400U);
}

TEST_F(LoadEdgeConfig, EverySectionInEveryFormat) {
  run({
      {"toml", {{"config.toml", every_key_toml}}, {}, every_key, {}, {}},
      {"json", {{"edge.json", every_key_json}}, {{"EDGE_CONFIG_FILE", "edge.json"}}, every_key, {}, {}},
      {"yaml", {{"edge.yaml", every_key_yaml}}, {{"EDGE_CONFIG_FILE", "edge.yaml"}}, every_key, {}, {}},
      {"ini", {{"edge.ini", every_key_ini}}, {{"EDGE_CONFIG_FILE", "edge.ini"}}, every_key, {}, {}},
      {"json5", {{"edge.json5", every_key_json5}}, {{"EDGE_CONFIG_FILE", "edge.json5"}}, every_key, {}, {}},
      {"yml in a sub-directory, extension in capitals",
       {{"conf/EDGE.YML", every_key_yaml}},
       {{"EDGE_CONFIG_FILE", "conf/EDGE.YML"}},
       every_key,
       {},
       {}},
      {"ini, extension in capitals",
       {{"EDGE.INI", every_key_ini}},
       {{"EDGE_CONFIG_FILE", "EDGE.INI"}},
       every_key,
       {},
       {}},
      {"json5, extension in mixed case",
       {{"edge.Json5", every_key_json5}},
       {{"EDGE_CONFIG_FILE", "edge.Json5"}},
       every_key,
       {},
       {}},
  });
}

TEST_F(LoadEdgeConfig, SectionsTakeDefaultsForWhatTheyLack) {
  run({
      {"grpc with only timeout_secs",
       {{"config.toml", "[grpc]\ntimeout_secs = 3\n"}},
       required,
       [](EdgeConfig& config) { config.grpc.timeout_secs = 3; },
       {},
       {}},
      {"retry as a list of five numbers",
       {{"config.toml", "retry = [7, 8, 9, 10, 11]\n"}},
       required,
       [](EdgeConfig& config) {
         config.retry = {7, 8, 9, 10};
       },
       {},
       {}},
      {"retry as a list of two numbers",
       {{"config.toml", "retry = [7, 8]\n"}},
       required,
       [](EdgeConfig& config) {
         config.retry = {7, 8, 1, 30};
       },
       {},
       {}},
      {"an empty relay section",
       {{"config.json", R"({"relay": {}})"}},
       with_required({{"EDGE_CONFIG_FILE", "config.json"}}),
       no_change,
       {},
       {}},
      {"unknown keys at every level, whatever their values",
       {{"config.toml",
         "unknown = 1\n[grpc]\nretries = { a = [1, {b = 2}] }\ntimeout_secs = 4\n[unknown_section]\nx = \"y\"\n"
         "[relay.nested]\nz = true\n"}},
       with_required({{"EDGE_UNKNOWN__KEY", "x"}, {"EDGE_GRPC__NOT_A_KEY", "-1"}}),
       [](EdgeConfig& config) { config.grpc.timeout_secs = 4; },
       {},
       {}},
      {"keys in the file are matched in lower case only",
       {{"config.toml", "[grpc]\nTimeout_Secs = 3\n"}},
       required,
       no_change,
       {},
       {}},
      {"node_id as a number becomes its text",
       {{"config.toml", "node_id = 42\n"}},
       required,
       [](EdgeConfig& config) { config.node_id = "42"; },
       {},
       {}},
      {"node_id null in JSON stays absent",
       {{"config.json", R"({"node_id": null})"}},
       with_required({{"EDGE_CONFIG_FILE", "config.json"}}),
       no_change,
       {},
       {}},
      {"node_id as a JSON number keeps its digits",
       {{"config.json", R"({"node_id": 1.50})"}},
       with_required({{"EDGE_CONFIG_FILE", "config.json"}}),
       [](EdgeConfig& config) { config.node_id = "1.50"; },
       {},
       {}},
      {"number keys take texts of decimal digits",
       {{"config.toml", "[grpc]\ntimeout_secs = \"12\"\nconcurrency_limit = \"+7\"\n"}},
       required,
       [](EdgeConfig& config) {
         config.grpc.timeout_secs = 12;
         config.grpc.concurrency_limit = 7;
       },
       {},
       {}},
      {"boolean keys take the words true and false in any case",
       {{"config.json", R"({"relay": {"enabled": "TRUE", "serve_http": "False"}})"}},
       with_required({{"EDGE_CONFIG_FILE", "config.json"}}),
       [](EdgeConfig& config) {
         config.relay.enabled = true;
         config.relay.serve_http = false;
       },
       {},
       {}},
      {"the largest unsigned 64-bit number from JSON",
       {{"config.json", R"({"cache": {"max_capacity": 18446744073709551615}})"}},
       with_required({{"EDGE_CONFIG_FILE", "config.json"}}),
       [](EdgeConfig& config) { config.cache.max_capacity = 18446744073709551615ULL; },
       {},
       {}},
      {"an empty YAML file sets nothing",
       {{"config.yaml", ""}},
       with_required({{"EDGE_CONFIG_FILE", "config.yaml"}}),
       no_change,
       {},
       {}},
  });
}

TEST_F(LoadEdgeConfig, EnvironmentOverridesTheFile) {
  run({
      {"a section variable wins over the file and leaves the file's other keys",
       {{"config.toml", "[grpc]\ntimeout_secs = 3\nconnect_timeout_secs = 9\n"}},
       with_required({{"EDGE_GRPC__TIMEOUT_SECS", "7"}, {"EDGE_GRPC__COMPRESSION", "gzip"}}),
       [](EdgeConfig& config) {
         config.grpc.timeout_secs = 7;
         config.grpc.connect_timeout_secs = 9;
         config.grpc.compression = GrpcCompression::gzip;
       },
       {},
       {}},
      {"EDGE_CLIENT_ID wins over the file",
       {{"config.toml", "client_id = \"from-file\"\nclient_secret = \"file-secret\"\n"}},
       {{"EDGE_BACKEND_GRPC", "http://127.0.0.1:50051"},
        {"EDGE_HTTP_ADDR", "127.0.0.1:8080"},
        {"EDGE_CLIENT_ID", "id"}},
       [](EdgeConfig& config) { config.client_secret = "file-secret"; },
       {},
       {}},
      {"names in any letter case, values typed",
       {},
       {{"edge_backend_grpc", "http://127.0.0.1:50051"},
        {"Edge_Http_Addr", "127.0.0.1:8080"},
        {"EDGE_CLIENT_ID", "id"},
        {"EDGE_CLIENT_SECRET", "secret"},
        {"EDGE_RELAY__ENABLED", "TRUE"},
        {"edge_relay__serve_http", "false"},
        {"EDGE_GRPC__CONCURRENCY_LIMIT", "64"},
        {"Edge_Grpc__Tcp_Nodelay", "fALSe"},
        {"EDGE_CACHE__MAX_CAPACITY", "+5"}},
       [](EdgeConfig& config) {
         config.relay.enabled = true;
         config.relay.serve_http = false;
         config.grpc.concurrency_limit = 64;
         config.grpc.tcp_nodelay = false;
         config.cache.max_capacity = 5;
       },
       {},
       {}},
      {"the later of two spellings of one variable wins",
       {},
       with_required({{"EDGE_GRPC__TIMEOUT_SECS", "1"}, {"edge_grpc__timeout_secs", "2"}}),
       [](EdgeConfig& config) { config.grpc.timeout_secs = 2; },
       {},
       {}},
      {"the explicit overrides are read under their exact names only; the lower-case form is an ordinary key",
       {},
       {{"EDGE_BACKEND_GRPC", "http://127.0.0.1:50051"},
        {"EDGE_HTTP_ADDR", "127.0.0.1:8080"},
        {"edge_client_id", "lower"},
        {"EDGE_CLIENT_ID", "id"},
        {"edge_client_secret", "secret"}},
       no_change,
       {},
       {}},
      {"EDGE_NODE_ID sets node_id as its text",
       {{"config.toml", "node_id = \"from-file\"\n"}},
       with_required({{"EDGE_NODE_ID", "0042"}}),
       [](EdgeConfig& config) { config.node_id = "0042"; },
       {},
       {}},
      {"largest unsigned 64-bit numbers from the environment stay exact",
       {},
       with_required({{"EDGE_CACHE__MAX_CAPACITY", "18446744073709551615"},
                      {"EDGE_CACHE__CLIENT_MAX_CAPACITY", "18446744073709551614"},
                      {"EDGE_CACHE__ASSIGNMENT_MAX_CAPACITY", "9223372036854775809"},
                      {"EDGE_CACHE__ASSIGNMENT_MAX_BYTES", "18446744073709551613"}}),
       [](EdgeConfig& config) {
         config.cache.max_capacity = 18446744073709551615ULL;
         config.cache.client_max_capacity = 18446744073709551614ULL;
         config.cache.assignment_max_capacity = 9223372036854775809ULL;
         config.cache.assignment_max_bytes = 18446744073709551613ULL;
       },
       {},
       {}},
      {"the byte budgets from the environment, in any letter case",
       {},
       with_required({{"EDGE_FLUSH__ASSIGNMENT_QUEUE_MAX_BYTES", "1"},
                      {"edge_flush__evaluation_event_queue_max_bytes", "2048"},
                      {"EDGE_CACHE__ASSIGNMENT_MAX_BYTES", "1048576"}}),
       [](EdgeConfig& config) {
         config.flush.assignment_queue_max_bytes = 1;
         config.flush.evaluation_event_queue_max_bytes = 2048;
         config.cache.assignment_max_bytes = 1048576;
       },
       {},
       {}},
      {"a variable that sets a whole section replaces the file's section",
       {{"config.toml", "[retry]\nbase_delay_ms = 9\n"}},
       with_required({{"EDGE_RETRY__MAX_ATTEMPTS", "0"}}),
       [](EdgeConfig& config) {
         config.retry.base_delay_ms = 9;
         config.retry.max_attempts = 0;
       },
       {},
       {}},
  });
}

TEST_F(LoadEdgeConfig, TextSettingsKeepTheirRawText) {
  run({
      {"digits with leading zeros",
       {},
       with_required({{"EDGE_SNAPSHOT__DIR", "007"}, {"EDGE_RELAY__TLS_CERT_FILE", "-0"}}),
       [](EdgeConfig& config) {
         config.snapshot.dir = "007";
         config.relay.tls_cert_file = "-0";
       },
       {},
       {}},
      {"EDGE_CLIENT_ID and EDGE_CLIENT_SECRET of digits",
       {},
       {{"EDGE_BACKEND_GRPC", "http://127.0.0.1:50051"},
        {"EDGE_HTTP_ADDR", "127.0.0.1:8080"},
        {"EDGE_CLIENT_ID", "007"},
        {"EDGE_CLIENT_SECRET", "000123"}},
       [](EdgeConfig& config) {
         config.client_id = "007";
         config.client_secret = "000123";
       },
       {},
       {}},
      {"a lower-case client id variable through the environment source",
       {},
       {{"EDGE_BACKEND_GRPC", "http://127.0.0.1:50051"},
        {"EDGE_HTTP_ADDR", "127.0.0.1:8080"},
        {"edge_client_id", "007"},
        {"EDGE_CLIENT_SECRET", "secret"}},
       [](EdgeConfig& config) { config.client_id = "007"; },
       {},
       {}},
      {"floats and booleans written as they were",
       {},
       with_required({{"EDGE_SNAPSHOT__DIR", "1.50"},
                      {"EDGE_SNAPSHOT__BOOTSTRAP", "TRUE"},
                      {"EDGE_GRPC__TLS_CA_FILE", "1e3"},
                      {"EDGE_NODE_ID", "12"}}),
       [](EdgeConfig& config) {
         config.snapshot.dir = "1.50";
         config.snapshot.bootstrap = "TRUE";
         config.grpc.tls_ca_file = "1e3";
         config.node_id = "12";
       },
       {},
       {}},
      {"an empty variable sets an empty text",
       {{"config.toml", "[relay]\ngrpc_addr = \"127.0.0.1:1\"\n"}},
       with_required({{"EDGE_RELAY__GRPC_ADDR", ""}}),
       [](EdgeConfig& config) { config.relay.grpc_addr = ""; },
       {},
       {}},
      {"INI values are text as written",
       {{"edge.ini", "client_id = 007\nnode_id = 1.0\n[snapshot]\ndir = 007\n"}},
       {{"EDGE_BACKEND_GRPC", "http://127.0.0.1:50051"},
        {"EDGE_HTTP_ADDR", "127.0.0.1:8080"},
        {"EDGE_CLIENT_SECRET", "secret"},
        {"EDGE_CONFIG_FILE", "edge.ini"}},
       [](EdgeConfig& config) {
         config.client_id = "007";
         config.node_id = "1.0";
         config.snapshot.dir = "007";
       },
       {},
       {}},
      {"JSON5 numbers reach a text key as written",
       {{"edge.json5", "{node_id: 0x2A, snapshot: {dir: +7, bootstrap: .5}}"}},
       with_required({{"EDGE_CONFIG_FILE", "edge.json5"}}),
       [](EdgeConfig& config) {
         config.node_id = "0x2A";
         config.snapshot.dir = "+7";
         config.snapshot.bootstrap = ".5";
       },
       {},
       {}},
      {"plain YAML scalars keep their text",
       {{"config.yaml", "relay:\n  grpc_addr: 0123\nnode_id: 1.0\nsnapshot:\n  dir: 007\n"}},
       with_required({{"EDGE_CONFIG_FILE", "config.yaml"}}),
       [](EdgeConfig& config) {
         config.relay.grpc_addr = "0123";
         config.node_id = "1.0";
         config.snapshot.dir = "007";
       },
       {},
       {}},
  });
}

TEST_F(LoadEdgeConfig, TrustedKeys) {
  run({
      {"two entries",
       {},
       with_required({{"EDGE_SNAPSHOT__TRUSTED_KEYS", "a:1, b:2"}}),
       [](EdgeConfig& config) {
         config.snapshot.trusted_keys = {"a:1", " b:2"};
       },
       {},
       {}},
      {"one entry",
       {},
       with_required({{"EDGE_SNAPSHOT__TRUSTED_KEYS", "a:1"}}),
       [](EdgeConfig& config) { config.snapshot.trusted_keys = {"a:1"}; },
       {},
       {}},
      {"empty value and empty elements",
       {},
       with_required({{"edge_snapshot__trusted_keys", ""}}),
       [](EdgeConfig& config) { config.snapshot.trusted_keys = {""}; },
       {},
       {}},
      {"empty elements are kept",
       {},
       with_required({{"EDGE_SNAPSHOT__TRUSTED_KEYS", ",a,"}}),
       [](EdgeConfig& config) {
         config.snapshot.trusted_keys = {"", "a", ""};
       },
       {},
       {}},
      {"a word that would read as a boolean is still a key entry",
       {},
       with_required({{"EDGE_SNAPSHOT__TRUSTED_KEYS", "true"}}),
       [](EdgeConfig& config) { config.snapshot.trusted_keys = {"true"}; },
       {},
       {}},
      {"an INI file's list, replaced key by key by the environment",
       {{"edge.ini", "[snapshot]\ntrusted_keys = f:1,f:2\ndir = /d\n"}},
       with_required({{"EDGE_CONFIG_FILE", "edge.ini"}, {"EDGE_SNAPSHOT__BOOTSTRAP", "/b"}}),
       [](EdgeConfig& config) {
         config.snapshot.trusted_keys = {"f:1", "f:2"};
         config.snapshot.dir = "/d";
         config.snapshot.bootstrap = "/b";
       },
       {},
       {}},
      {"the environment replaces the file's list",
       {{"config.toml", "[snapshot]\ntrusted_keys = [\"f:1\", \"f:2\"]\n"}},
       with_required({{"EDGE_SNAPSHOT__TRUSTED_KEYS", "e:1"}}),
       [](EdgeConfig& config) { config.snapshot.trusted_keys = {"e:1"}; },
       {},
       {}},
      {"a single text in the file is refused",
       {{"config.toml", "[snapshot]\ntrusted_keys = \"a:1\"\n"}},
       required,
       nullptr,
       "invalid type: string \"a:1\", expected a sequence for key `snapshot.trusted_keys` in config.toml",
       {}},
      {"an element that is no text",
       {{"config.toml", "[snapshot]\ntrusted_keys = [\"a:1\", { x = 1 }]\n"}},
       required,
       nullptr,
       "invalid type: map, expected a string for key `snapshot.trusted_keys[1]` in config.toml",
       {}},
  });
}

TEST_F(LoadEdgeConfig, Compression) {
  run({
      {"upper-case name",
       {},
       with_required({{"EDGE_GRPC__COMPRESSION", "GZIP"}}),
       [](EdgeConfig& config) { config.grpc.compression = GrpcCompression::gzip; },
       {},
       {}},
      {"mixed-case none",
       {{"config.toml", "[grpc]\ncompression = \"gzip\"\n"}},
       with_required({{"EDGE_GRPC__COMPRESSION", "NoNe"}}),
       no_change,
       {},
       {}},
      {"a one-key table whatever its value",
       {{"config.toml", "[grpc]\ncompression = { GZip = [1, 2] }\n"}},
       required,
       [](EdgeConfig& config) { config.grpc.compression = GrpcCompression::gzip; },
       {},
       {}},
      {"unknown name",
       {},
       with_required({{"EDGE_GRPC__COMPRESSION", "zstd"}}),
       nullptr,
       "enum GrpcCompression does not have variant constructor zstd",
       {}},
      {"a leading blank matches nothing",
       {{"config.toml", "[grpc]\ncompression = \" gzip\"\n"}},
       required,
       nullptr,
       "enum GrpcCompression does not have variant constructor  gzip",
       {}},
      {"empty name",
       {},
       with_required({{"EDGE_GRPC__COMPRESSION", ""}}),
       nullptr,
       "enum GrpcCompression does not have variant constructor ",
       {}},
      {"a number",
       {},
       with_required({{"EDGE_GRPC__COMPRESSION", "1"}}),
       nullptr,
       "value of enum GrpcCompression should be represented by either string or table with exactly one key",
       {}},
      {"a table of two keys",
       {{"config.toml", "[grpc.compression]\ngzip = 1\nnone = 1\n"}},
       required,
       nullptr,
       "value of enum GrpcCompression should be represented by either string or table with exactly one key",
       {}},
      {"a list",
       {{"config.toml", "[grpc]\ncompression = [\"gzip\"]\n"}},
       required,
       nullptr,
       "value of enum GrpcCompression should be represented by either string or table with exactly one key",
       {}},
  });
}

TEST_F(LoadEdgeConfig, LegacyCompressionVariable) {
  const std::string deprecated = "EDGE_GRPC_COMPRESSION is deprecated; use EDGE_GRPC__COMPRESSION";
  const std::string ignored = "EDGE_GRPC_COMPRESSION is deprecated and ignored because EDGE_GRPC__COMPRESSION is set";
  run({
      {"alone",
       {},
       with_required({{"EDGE_GRPC_COMPRESSION", "gzip"}}),
       [](EdgeConfig& config) { config.grpc.compression = GrpcCompression::gzip; },
       {},
       {deprecated}},
      {"alone, matched in any case, winning over the file",
       {{"config.toml", "[grpc]\ncompression = \"none\"\n"}},
       with_required({{"EDGE_GRPC_COMPRESSION", "Gzip"}}),
       [](EdgeConfig& config) { config.grpc.compression = GrpcCompression::gzip; },
       {},
       {deprecated}},
      {"beside the new name",
       {},
       with_required({{"EDGE_GRPC_COMPRESSION", "gzip"}, {"EDGE_GRPC__COMPRESSION", "none"}}),
       no_change,
       {},
       {ignored}},
      {"beside the new name in lower case",
       {},
       with_required({{"EDGE_GRPC_COMPRESSION", "none"}, {"edge_grpc__compression", "gzip"}}),
       [](EdgeConfig& config) { config.grpc.compression = GrpcCompression::gzip; },
       {},
       {ignored}},
      {"beside an empty new name: the new one fails, the legacy one stays ignored",
       {},
       with_required({{"EDGE_GRPC_COMPRESSION", "gzip"}, {"EDGE_GRPC__COMPRESSION", ""}}),
       nullptr,
       "enum GrpcCompression does not have variant constructor ",
       {ignored}},
      {"an unknown legacy name fails after its warning",
       {},
       with_required({{"EDGE_GRPC_COMPRESSION", "brotli"}}),
       nullptr,
       "enum GrpcCompression does not have variant constructor brotli",
       {deprecated}},
      {"the warning comes even when loading fails for another reason",
       {},
       {{"EDGE_GRPC_COMPRESSION", "gzip"}},
       nullptr,
       "missing field `backend_grpc`",
       {deprecated}},
      {"the lower-case legacy name is no legacy variable",
       {},
       with_required({{"edge_grpc_compression", "gzip"}}),
       no_change,
       {},
       {}},
  });
}

TEST_F(LoadEdgeConfig, ConversionErrorsNameKeyAndOrigin) {
  run({
      {"a word for a number",
       {},
       with_required({{"EDGE_GRPC__TIMEOUT_SECS", "ten"}}),
       nullptr,
       "invalid type: string \"ten\", expected an integer for key `grpc.timeout_secs` in the environment",
       {}},
      {"an empty value for a number",
       {},
       with_required({{"EDGE_FLUSH__ASSIGNMENT_FLUSH_SECS", ""}}),
       nullptr,
       "invalid type: string \"\", expected an integer for key `flush.assignment_flush_secs` in the environment",
       {}},
      {"a negative number",
       {},
       with_required({{"EDGE_RETRY__MAX_ATTEMPTS", "-1"}}),
       nullptr,
       "invalid type: 64-bit integer `-1`, expected an unsigned 64 bit or less integer for key `retry.max_attempts` "
       "in the environment",
       {}},
      {"a number beyond 64 bits",
       {},
       with_required({{"EDGE_CACHE__MAX_CAPACITY", "18446744073709551616"}}),
       nullptr,
       "invalid type: 128-bit unsigned integer `18446744073709551616`, expected an unsigned 64 bit or less integer "
       "for key `cache.max_capacity` in the environment",
       {}},
      {"a large negative number",
       {},
       with_required({{"EDGE_CACHE__MAX_CAPACITY", "-18446744073709551616"}}),
       nullptr,
       "invalid type: 128-bit integer `-18446744073709551616`, expected an unsigned 64 bit or less integer "
       "for key `cache.max_capacity` in the environment",
       {}},
      {"a fraction is not rounded",
       {},
       with_required({{"EDGE_RELAY__MAX_CHILDREN", "1.5"}}),
       nullptr,
       "invalid type: floating point `1.5`, expected an integer for key `relay.max_children` in the environment",
       {}},
      {"a boolean is no number",
       {},
       with_required({{"EDGE_RELAY__MAX_CHILDREN", "true"}}),
       nullptr,
       "invalid type: boolean `true`, expected an integer for key `relay.max_children` in the environment",
       {}},
      {"a word that is no boolean",
       {},
       with_required({{"EDGE_RELAY__ENABLED", "yes"}}),
       nullptr,
       "invalid type: string \"yes\", expected a boolean for key `relay.enabled` in the environment",
       {}},
      {"a number is no boolean",
       {},
       with_required({{"EDGE_GRPC__TCP_NODELAY", "1"}}),
       nullptr,
       "invalid type: 64-bit integer `1`, expected a boolean for key `grpc.tcp_nodelay` in the environment",
       {}},
      {"a negative number in TOML",
       {{"config.toml", "[grpc]\ntimeout_secs = -5\n"}},
       required,
       nullptr,
       "invalid type: 64-bit integer `-5`, expected an unsigned 64 bit or less integer for key `grpc.timeout_secs` "
       "in config.toml",
       {}},
      {"a quoted negative number in TOML",
       {{"config.toml", "[grpc]\ntimeout_secs = \"-5\"\n"}},
       required,
       nullptr,
       "invalid type: string \"-5\", expected an integer for key `grpc.timeout_secs` in config.toml",
       {}},
      {"a float in TOML",
       {{"config.toml", "[flush]\nevaluation_flush_secs = 2.0\n"}},
       required,
       nullptr,
       "invalid type: floating point `2`, expected an integer for key `flush.evaluation_flush_secs` in config.toml",
       {}},
      {"a number beyond 64 bits in JSON",
       {{"edge.json", R"({"cache": {"client_ttl_secs": 18446744073709551616}})"}},
       with_required({{"EDGE_CONFIG_FILE", "edge.json"}}),
       nullptr,
       "invalid type: 128-bit unsigned integer `18446744073709551616`, expected an unsigned 64 bit or less integer "
       "for key `cache.client_ttl_secs` in edge.json",
       {}},
      {"a string with escapes in YAML",
       {{"edge.yaml", "relay:\n  enabled: \"on\\t\\\"x\\\"\"\n"}},
       with_required({{"EDGE_CONFIG_FILE", "edge.yaml"}}),
       nullptr,
       "invalid type: string \"on\\t\\\"x\\\"\", expected a boolean for key `relay.enabled` in edge.yaml",
       {}},
      {"YAML 1.1 words are text",
       {{"edge.yaml", "relay:\n  enabled: yes\n"}},
       with_required({{"EDGE_CONFIG_FILE", "edge.yaml"}}),
       nullptr,
       "invalid type: string \"yes\", expected a boolean for key `relay.enabled` in edge.yaml",
       {}},
      {"a null text in YAML",
       {{"edge.yaml", "grpc:\n  tls_ca_file:\n"}},
       with_required({{"EDGE_CONFIG_FILE", "edge.yaml"}}),
       nullptr,
       "invalid type: unit value, expected a string for key `grpc.tls_ca_file` in edge.yaml",
       {}},
      {"a list for a text",
       {{"config.toml", "backend_grpc = [1]\n"}},
       {},
       nullptr,
       "invalid type: sequence, expected a string for key `backend_grpc` in config.toml",
       {}},
      {"a table for a number",
       {},
       with_required({{"EDGE_GRPC__TIMEOUT_SECS__X", "1"}}),
       nullptr,
       "invalid type: map, expected an integer for key `grpc.timeout_secs` in the environment",
       {}},
      {"an element of a section given as a list",
       {{"config.toml", "retry = [1, \"x\"]\n"}},
       required,
       nullptr,
       "invalid type: string \"x\", expected an integer for key `retry[1]` in config.toml",
       {}},
      {"a word for a number in INI",
       {{"edge.ini", "[grpc]\ntimeout_secs = ten\n"}},
       with_required({{"EDGE_CONFIG_FILE", "edge.ini"}}),
       nullptr,
       "invalid type: string \"ten\", expected an integer for key `grpc.timeout_secs` in edge.ini",
       {}},
      {"a negative number in INI is a text that is no number",
       {{"edge.ini", "[retry]\nmax_attempts = -1\n"}},
       with_required({{"EDGE_CONFIG_FILE", "edge.ini"}}),
       nullptr,
       "invalid type: string \"-1\", expected an integer for key `retry.max_attempts` in edge.ini",
       {}},
      {"a word that is no boolean in INI",
       {{"edge.ini", "[relay]\nenabled = yes\n"}},
       with_required({{"EDGE_CONFIG_FILE", "edge.ini"}}),
       nullptr,
       "invalid type: string \"yes\", expected a boolean for key `relay.enabled` in edge.ini",
       {}},
      {"Infinity for a number in JSON5",
       {{"edge.json5", "{grpc: {timeout_secs: Infinity}}"}},
       with_required({{"EDGE_CONFIG_FILE", "edge.json5"}}),
       nullptr,
       "invalid type: floating point `inf`, expected an integer for key `grpc.timeout_secs` in edge.json5",
       {}},
      {"a negative hexadecimal number in JSON5",
       {{"edge.json5", "{retry: {max_attempts: -0x1}}"}},
       with_required({{"EDGE_CONFIG_FILE", "edge.json5"}}),
       nullptr,
       "invalid type: 64-bit integer `-1`, expected an unsigned 64 bit or less integer for key `retry.max_attempts` "
       "in edge.json5",
       {}},
      {"a type error wins over a missing key",
       {{"config.toml", "[grpc]\ntimeout_secs = \"x\"\n"}},
       {},
       nullptr,
       "invalid type: string \"x\", expected an integer for key `grpc.timeout_secs` in config.toml",
       {}},
  });
}

TEST_F(LoadEdgeConfig, RecordErrorsAreTheReadersTextAlone) {
  run({
      {"a section given as a number",
       {{"config.toml", "grpc = 5\n"}},
       required,
       nullptr,
       "invalid type: integer `5`, expected struct GrpcConfig",
       {}},
      {"a section given as a text from the environment",
       {},
       with_required({{"EDGE_SNAPSHOT", "x"}}),
       nullptr,
       "invalid type: string \"x\", expected struct SnapshotConfig",
       {}},
      {"a section given as null",
       {{"config.json", R"({"relay": null})"}},
       with_required({{"EDGE_CONFIG_FILE", "config.json"}}),
       nullptr,
       "invalid type: unit value, expected struct RelayConfig",
       {}},
      {"a section given as a top-level INI key",
       {{"config.ini", "grpc = 5\n"}},
       with_required({{"EDGE_CONFIG_FILE", "config.ini"}}),
       nullptr,
       "invalid type: string \"5\", expected struct GrpcConfig",
       {}},
      {"a section given as a boolean",
       {{"config.yaml", "cache: true\n"}},
       with_required({{"EDGE_CONFIG_FILE", "config.yaml"}}),
       nullptr,
       "invalid type: boolean `true`, expected struct CacheConfig",
       {}},
  });
}

TEST_F(LoadEdgeConfig, ConfigurationFile) {
  run({
      {"a missing config.toml is no error and no warning", {}, required, no_change, {}, {}},
      {"a missing file named by EDGE_CONFIG_FILE is reported and left out",
       {},
       with_required({{"EDGE_CONFIG_FILE", "absent.toml"}}),
       no_change,
       {},
       {"Configuration file absent.toml named by EDGE_CONFIG_FILE does not exist; it is left out"}},
      {"an unknown extension is reported and left out",
       {{"edge.conf", "[grpc]\ntimeout_secs = 3\n"}},
       with_required({{"EDGE_CONFIG_FILE", "edge.conf"}}),
       no_change,
       {},
       {"Configuration file edge.conf has no known format (extension .toml, .json, .yaml, .yml, .ini or .json5); it "
        "is left out"}},
      {"a name without extension is reported and left out",
       {{"config", "[grpc]\ntimeout_secs = 3\n"}},
       with_required({{"EDGE_CONFIG_FILE", "config"}}),
       no_change,
       {},
       {"Configuration file config has no known format (extension .toml, .json, .yaml, .yml, .ini or .json5); it is "
        "left out"}},
      {"a file that cannot be read is reported and left out",
       {{"config.toml/inner", "x"}},
       required,
       no_change,
       {},
       {"Configuration file config.toml cannot be read: it is a directory; it is left out"}},
      {"the name is used unchanged, not trimmed",
       {{"config.json", "{\"grpc\": {\"timeout_secs\": 3}}"}},
       with_required({{"EDGE_CONFIG_FILE", " config.json"}}),
       no_change,
       {},
       {"Configuration file  config.json named by EDGE_CONFIG_FILE does not exist; it is left out"}},
      {"an EDGE_CONFIG_FILE that is not valid UTF-8 counts as unset",
       {{"config.toml", "[grpc]\ntimeout_secs = 3\n"}},
       with_required({{"EDGE_CONFIG_FILE", "edge\xff.json"}}),
       [](EdgeConfig& config) { config.grpc.timeout_secs = 3; },
       {},
       {"Environment variable EDGE_CONFIG_FILE is not valid UTF-8; it is left out"}},
      {"a JSON root that is no object",
       {{"config.json", "[1, 2]"}},
       with_required({{"EDGE_CONFIG_FILE", "config.json"}}),
       nullptr,
       "invalid type: sequence, expected a map in config.json",
       {}},
      {"a repeated JSON key",
       {{"config.json", "{\"client_id\": \"a\",\n \"client_id\": \"b\"}"}},
       with_required({{"EDGE_CONFIG_FILE", "config.json"}}),
       nullptr,
       "duplicate key `client_id` at line 2 column 17 in config.json",
       {}},
      {"a repeated YAML key",
       {{"config.yaml", "grpc:\n  timeout_secs: 1\n  timeout_secs: 2\n"}},
       with_required({{"EDGE_CONFIG_FILE", "config.yaml"}}),
       nullptr,
       "duplicate key `timeout_secs` at line 3 column 3 in config.yaml",
       {}},
      {"YAML aliases that expand beyond the value budget",
       {{"config.yaml",
         "a: &a [1, 1, 1, 1, 1, 1, 1, 1, 1, 1]\n"
         "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
         "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
         "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
         "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n"}},
       with_required({{"EDGE_CONFIG_FILE", "config.yaml"}}),
       nullptr,
       "more than 100000 values in config.yaml",
       {}},
      {"invalid JSON",
       {{"config.json", "{\"a\": }"}},
       with_required({{"EDGE_CONFIG_FILE", "config.json"}}),
       nullptr,
       "syntax error at line 1 column 7 in config.json",
       {}},
  });
}

TEST_F(LoadEdgeConfig, ParseErrorsNameLineAndColumnInEveryFormat) {
  const auto refused = [](std::string name, std::string contents, std::string error) {
    return Case{
        name, {{name, std::move(contents)}}, with_required({{"EDGE_CONFIG_FILE", name}}), nullptr, std::move(error),
        {}};
  };
  run({
      refused("edge.toml", "[grpc]\ntimeout_secs = = 3\n",
              "Error while parsing value: could not determine value type at line 2 column 16 in edge.toml"),
      refused("edge.json", "{\n  \"grpc\": {\"timeout_secs\": }\n}", "syntax error at line 2 column 28 in edge.json"),
      refused("edge.yaml", "grpc:\n  timeout_secs: [1, 2\n",
              "end of sequence flow not found at line 3 column 1 in edge.yaml"),
      refused("edge.ini", "[grpc]\ntimeout_secs 3\n", "expected `=` after the key at line 2 column 15 in edge.ini"),
      refused("edge.json5", "{\n  grpc: {timeout_secs: 3 concurrency_limit: 4},\n}",
              "expected `,` or `}` at line 2 column 26 in edge.json5"),
  });
}

TEST_F(LoadEdgeConfig, FileParseErrorsEndWithTheFileName) {
  struct ParseCase {
    std::string name;
    std::string contents;
  };
  const std::vector<ParseCase> cases = {
      {"config.toml", "[grpc\n"},    {"config.toml", "client_id = 007\n"}, {"config.toml", "a = 1\na = 2\n"},
      {"config.yaml", "a: [1, 2\n"}, {"config.json", "{\"a\": 1} x"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.contents);
    std::ofstream(directory_ / test_case.name, std::ios::binary) << test_case.contents;
    const LoadResult result = load_edge_config(with_required({{"EDGE_CONFIG_FILE", test_case.name}}), directory_);
    ASSERT_FALSE(result.ok());
    const std::string suffix = " in " + test_case.name;
    ASSERT_GT(result.error.size(), suffix.size());
    EXPECT_EQ(result.error.substr(result.error.size() - suffix.size()), suffix) << result.error;
    std::filesystem::remove(directory_ / test_case.name);
  }
}

TEST_F(LoadEdgeConfig, AbsoluteFileNameAndInvalidEnvironmentBytes) {
  const auto absolute = directory_ / "elsewhere.toml";
  std::ofstream(absolute) << "[grpc]\ntimeout_secs = 8\n";
  LoadResult result =
      load_edge_config(with_required({{"EDGE_CONFIG_FILE", absolute.string()}}), directory_ / "not-here");
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.config->grpc.timeout_secs, 8U);

  // An EDGE_CLIENT_ID that is no UTF-8 counts as unset, and the environment source leaves it out.
  result = load_edge_config({{"EDGE_BACKEND_GRPC", "b"},
                             {"EDGE_HTTP_ADDR", "h"},
                             {"EDGE_CLIENT_ID", "\xc3\x28"},
                             {"EDGE_CLIENT_SECRET", "s"}},
                            directory_);
  EXPECT_EQ(result.error, "missing field `client_id`");
  EXPECT_EQ(sink_->take(),
            std::vector<std::string>{"Environment variable EDGE_CLIENT_ID is not valid UTF-8; it is left out"});
}

// The shipped example states every default; it must keep doing so.
TEST_F(LoadEdgeConfig, ExampleFileHoldsEveryDefault) {
  const LoadResult result = load_edge_config({{"EDGE_CONFIG_FILE", QUENNET_EXAMPLES_DIR "/config.toml"}}, directory_);
  ASSERT_TRUE(result.ok()) << result.error;
  EdgeConfig expected = required_only();
  expected.client_id = "00000000-0000-4000-8000-000000000000";
  expected.client_secret = "replace-with-the-client-secret";
  EXPECT_EQ(*result.config, expected);
  EXPECT_TRUE(sink_->take().empty());
}

}  // namespace
}  // namespace quennet::config
