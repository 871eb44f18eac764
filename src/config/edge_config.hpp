#pragma once

// The configuration model of the edge: every key, its type and its default. Loaded once at start-up
// (see config/load_edge_config.hpp) and shared read-only afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quennet::config {

// gRPC message compression on the backend link.
enum class GrpcCompression : std::uint8_t {
  none = 0,
  gzip = 1,
};

// "none" or "gzip".
std::string_view to_text(GrpcCompression compression);

// Section `grpc`: the backend channel.
struct GrpcConfig {
  std::uint64_t connect_timeout_secs = 5;
  std::uint64_t timeout_secs = 10;
  std::uint64_t tcp_keepalive_secs = 30;
  std::uint64_t http2_keepalive_secs = 20;
  bool keep_alive_while_idle = true;
  std::uint64_t concurrency_limit = 256;
  bool tcp_nodelay = true;
  GrpcCompression compression = GrpcCompression::none;
  // PEM file replacing the public roots for an https:// backend; empty: the public roots.
  std::string tls_ca_file;

  bool operator==(const GrpcConfig&) const = default;
};

// Section `flush`: queues and flush loops of evaluation events and sticky assignments.
struct FlushConfig {
  std::uint64_t assignment_flush_secs = 10;
  std::uint64_t evaluation_flush_secs = 30;
  std::uint64_t evaluation_event_queue_capacity = 10000;
  std::uint64_t assignment_flush_batch_size = 1000;
  std::uint64_t assignment_queue_capacity = 100000;
  std::uint64_t evaluation_flush_batch_size = 500;
  // Byte budgets beside the counts: one entry can hold a request-sized text, so a count alone does
  // not bound memory. At least 1.
  std::uint64_t assignment_queue_max_bytes = 67108864;
  std::uint64_t evaluation_event_queue_max_bytes = 67108864;

  bool operator==(const FlushConfig&) const = default;
};

// Section `retry`: retries of unary backend calls and reconnects of the update stream.
struct RetryConfig {
  std::uint64_t base_delay_ms = 500;
  std::uint64_t max_attempts = 3;
  std::uint64_t stream_initial_delay_secs = 1;
  std::uint64_t stream_max_delay_secs = 30;

  bool operator==(const RetryConfig&) const = default;
};

// Section `cache`: capacities and lifetimes of the caches.
struct CacheConfig {
  std::uint64_t max_capacity = 10000;
  std::uint64_t client_ttl_secs = 300;
  std::uint64_t client_max_capacity = 1000;
  std::uint64_t assignment_max_capacity = 50000;
  // 0: sticky assignments do not expire by idleness.
  std::uint64_t assignment_time_to_idle_secs = 0;
  // Byte budget of the sticky-assignment store beside its count. At least 1.
  std::uint64_t assignment_max_bytes = 67108864;

  bool operator==(const CacheConfig&) const = default;
};

// Section `resilience`: stale-if-error serving and readiness age.
struct ResilienceConfig {
  // 0: stale-if-error serving is off and no last good client information is kept.
  std::uint64_t client_stale_if_error_secs = 86400;
  // 0: no age limit for readiness.
  std::uint64_t ready_max_age_secs = 0;

  bool operator==(const ResilienceConfig&) const = default;
};

// Section `snapshot`: local snapshot, bootstrap snapshot and trusted keys.
struct SnapshotConfig {
  // Empty (exactly): local snapshots are off.
  std::string dir;
  std::uint64_t write_interval_secs = 30;
  // A file path or an address containing "://"; blank after trimming: no bootstrap.
  std::string bootstrap;
  // Each "<key_id>:<base64 Ed25519 public key>".
  std::vector<std::string> trusted_keys;
  std::uint64_t startup_wait_secs = 5;
  // 0: no age check of bootstrap snapshots.
  std::uint64_t max_age_secs = 0;

  bool operator==(const SnapshotConfig&) const = default;
};

// Section `relay`: relay mode for child edges.
struct RelayConfig {
  bool enabled = false;
  std::string grpc_addr = "0.0.0.0:50061";
  bool serve_http = true;
  std::string tls_cert_file;
  std::string tls_key_file;
  bool allow_insecure = false;
  std::uint64_t max_children = 10000;

  bool operator==(const RelayConfig&) const = default;
};

// The relay section used when the configuration has none.
RelayConfig default_relay_config();

// The whole configuration. The first four keys are required; everything else has a default.
struct EdgeConfig {
  std::string backend_grpc;
  std::string http_addr;
  std::string client_id;
  std::string client_secret;
  std::optional<std::string> node_id;
  GrpcConfig grpc;
  FlushConfig flush;
  RetryConfig retry;
  CacheConfig cache;
  ResilienceConfig resilience;
  SnapshotConfig snapshot;
  RelayConfig relay = default_relay_config();

  bool operator==(const EdgeConfig&) const = default;
};

}  // namespace quennet::config
