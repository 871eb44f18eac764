#pragma once

// Signed bootstrap files and an edge state for the bootstrap tests: trusted and untrusted keys, a
// document of team "team-a" that lists the edge's own client, and a state whose time is the test's
// time source.

#include <chrono>
#include <memory>
#include <string>

#include "bootstrap/signature.hpp"
#include "config/edge_config.hpp"
#include "crypto/crypto.hpp"
#include "rpc/feature_evaluation_client.hpp"
#include "proto/messages.hpp"
#include "runtime/time_source.hpp"
#include "snapshot_file/snapshot_codec.hpp"
#include "startup/startup_checks.hpp"
#include "state/app_state.hpp"

namespace quennet::bootstrap::testing {

inline constexpr std::string_view edge_client_id = "edge-client";
inline constexpr std::string_view edge_client_secret = "edge-secret";
// 2023-11-14T22:13:20Z.
inline const runtime::WallTime test_epoch{std::chrono::seconds(1'700'000'000)};

inline std::int64_t unix_ms(runtime::WallTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

inline corvel::FeatureFull feature(std::string id, std::string key, std::string team, bool enabled = true) {
  corvel::FeatureFull made;
  made.id = std::move(id);
  made.key = std::move(key);
  made.team_id = std::move(team);
  made.active = enabled;
  made.kill_switch_enabled = enabled;
  made.feature_type = "Simple";
  return made;
}

inline corvel::ExportedClient exported(std::string id, std::string team, std::string api_key_hash) {
  corvel::ExportedClient client;
  client.client_info.emplace();
  client.client_info->id = std::move(id);
  client.client_info->team_id = std::move(team);
  client.client_info->enabled = true;
  client.client_info->environment_id = "production";
  client.api_key_hash = std::move(api_key_hash);
  return client;
}

// Two features of team-a, one of team-b, the edge's client listed; generated a minute before
// `now`.
inline corvel::EdgeSnapshot team_a_document(runtime::WallTime now) {
  corvel::EdgeSnapshot document;
  document.team_id = "team-a";
  document.generated_at_unix_ms = unix_ms(now - std::chrono::minutes(1));
  document.source = "producer";
  document.features = {feature("id-1", "flag-one", "team-a"), feature("id-2", "flag-two", "team-a", false),
                       feature("id-9", "foreign", "team-b")};
  document.clients = {exported(std::string(edge_client_id), "team-a", crypto::sha256_hex(edge_client_secret))};
  return document;
}

struct TestKeys {
  KeyPair first = generate_key_pair();
  KeyPair second = generate_key_pair();
  KeyPair untrusted = generate_key_pair();
  std::shared_ptr<const startup::TrustedKeys> trusted = [this] {
    auto keys = std::make_shared<startup::TrustedKeys>();
    keys->emplace(trusted_key_id(first.public_key), first.public_key);
    keys->emplace(trusted_key_id(second.public_key), second.public_key);
    return keys;
  }();
};

struct EnvelopeChoice {
  std::string alg = "ed25519";
  std::string key_id;  // empty: the signer's id
};

inline std::string sign_payload(const std::string& payload, const KeyPair& signer, EnvelopeChoice choice = {}) {
  const Signature signature = sign_snapshot_payload(signer.secret_key, payload);
  corvel::SignedEdgeSnapshot envelope;
  envelope.payload = payload;
  envelope.alg = choice.alg;
  envelope.key_id = choice.key_id.empty() ? trusted_key_id(signer.public_key) : choice.key_id;
  envelope.signature.assign(signature.begin(), signature.end());
  return snapshot_file::encode_signed_edge_snapshot(envelope);
}

inline std::string signed_file(const corvel::EdgeSnapshot& document, const KeyPair& signer,
                               EnvelopeChoice choice = {}) {
  return sign_payload(snapshot_file::encode_edge_snapshot(document), signer, std::move(choice));
}

inline config::EdgeConfig bootstrap_test_config() {
  config::EdgeConfig config;
  config.backend_grpc = "http://127.0.0.1:1";
  config.http_addr = "127.0.0.1:0";
  config.client_id = std::string(edge_client_id);
  config.client_secret = std::string(edge_client_secret);
  return config;
}

inline std::shared_ptr<state::AppState> bootstrap_test_state(const config::EdgeConfig& config,
                                                             std::shared_ptr<const runtime::TimeSource> time,
                                                             boost::asio::any_io_executor blocking) {
  state::AppStateOptions options;
  options.open_backend_client = [](const config::EdgeConfig&) {
    return state::BackendClientOpening{std::make_shared<const rpc::FeatureEvaluationClient>(nullptr), {}};
  };
  options.time = std::move(time);
  options.blocking_executor = std::move(blocking);
  return state::build_app_state(config, "test-node", std::move(options)).state;
}

}  // namespace quennet::bootstrap::testing
