#pragma once

// The checks of the start-up sequence: each turns part of the loaded configuration into the value
// later steps need, or into the error text that ends start-up.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "config/edge_config.hpp"

namespace quennet::startup {

enum class NodeIdSource : std::uint8_t { config = 0, hostname = 1, random = 2 };

struct NodeId {
  std::string id;
  NodeIdSource source = NodeIdSource::random;
};

// Reads HOSTNAME and /etc/hostname every time, even when a node id is configured.
NodeId resolve_node_id(const std::optional<std::string>& configured_node_id);
// The same choice with the two host-name sources given (absent when unset, unreadable or not UTF-8).
NodeId resolve_node_id(const std::optional<std::string>& configured_node_id,
                       const std::optional<std::string>& hostname_variable,
                       const std::optional<std::string>& hostname_file);
// A version-4 UUID made once per process; the same text on every call.
const std::string& random_node_id();

// The relay listener's PEM certificate chain and private key, exactly as read.
struct RelayTlsIdentity {
  std::string certificate_chain_pem;
  std::string private_key_pem;
};

struct RelayCheck {
  std::optional<RelayTlsIdentity> identity;  // none for a disabled or plaintext relay
  std::optional<std::string> error;
};
RelayCheck validate_relay_config(const config::RelayConfig& relay, NodeIdSource node_id_source);

// Builds TLS server settings from the two PEM texts; the TLS library's error text when they do not
// form a usable identity.
std::optional<std::string> check_tls_server_identity(const std::string& certificate_chain_pem,
                                                     const std::string& private_key_pem);

struct HttpAddress {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
};
inline constexpr std::string_view invalid_http_address_error = "invalid HTTP address in configuration";
// An IPv4 literal or a bracketed IPv6 literal with a port, exactly as written.
std::optional<HttpAddress> parse_http_address(std::string_view text);
std::string to_text(const HttpAddress& address);

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using TrustedKeys = std::map<std::string, Ed25519PublicKey, std::less<>>;

struct TrustedKeysCheck {
  std::shared_ptr<const TrustedKeys> keys;
  std::optional<std::string> error;
};
TrustedKeysCheck parse_trusted_keys(const std::vector<std::string>& entries);
// A bootstrap source needs at least one key to verify it with.
std::optional<std::string> check_bootstrap_rule(std::string_view bootstrap, const TrustedKeys& keys);

// A call limit of 0 would leave every backend call waiting for a place forever.
std::optional<std::string> check_grpc_concurrency_limit(const config::GrpcConfig& grpc);

// Lifetimes above 1000 years of 365 days (exactly 1000 years is accepted).
inline constexpr std::uint64_t max_lifetime_secs = 31'536'000'000;
// The largest count that the evaluation-event queue's permit counter holds: 2^61 - 1.
inline constexpr std::uint64_t max_evaluation_queue_capacity = (std::uint64_t{1} << 61) - 1;
// In relay mode the broadcast holds a power of two not below 2 x cache.max_capacity, which must stay
// below 2^63: 2^62 - 1.
inline constexpr std::uint64_t max_relay_cache_capacity = (std::uint64_t{1} << 62) - 1;

// The settings that the shared state cannot represent: the client and stale-if-error lifetimes and
// the sticky-assignment idle time, the evaluation-event queue bound, byte budgets of 0 and, in relay
// mode, the cache capacity behind the relay broadcast. The text names the key; nothing is clamped.
std::optional<std::string> check_state_limits(const config::EdgeConfig& config);
}  // namespace quennet::startup
