/*
 * Startup validation for the edge process. It picks the node id from the configuration, the
 * HOSTNAME variable or /etc/hostname, falling back to a random one. It also checks the relay
 * section (limits, TLS files read and matched, a stable node id), parses HTTP listen addresses and
 * trusted snapshot keys, and bounds cache and queue settings. Each check stops at the first
 * problem and returns its text, so a caller reports one problem at a time. validate_relay_config
 * expects the NodeIdSource that resolve_node_id chose.
 */
#include "startup/startup_checks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "crypto/crypto.hpp"
#include "text/text.hpp"

namespace quennet::startup {

namespace {

// Upper bound for [relay] max_children; validate_relay_config refuses anything above it.
constexpr std::uint64_t max_relay_children = 50'000;

// Only a failed open or a stream left bad gives nullopt; an empty file gives an empty string.
std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream contents;
  contents << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return contents.str();
}

// A null or non-UTF-8 environment value counts as absent, so resolve_node_id moves on to the next
// candidate.
std::optional<std::string> usable_text(const char* value) {
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Reads a whole file or gives the operating system's error text. Read with the system calls so that
// a path that opens but cannot be read (a directory) reports its own error instead of empty content.
bool read_whole_file(const std::string& path, std::string& contents, std::string& error) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    error = std::error_code(errno, std::generic_category()).message();
    return false;
  }
  // Cleared first so that a reused string holds only this file's bytes.
  contents.clear();
  char buffer[16384];
  for (;;) {
    // A read interrupted by a signal (EINTR) is retried. Any other failure closes the descriptor
    // and reports errno's text.
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count > 0) {
      contents.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0) {
      break;
    } else if (errno != EINTR) {
      error = std::error_code(errno, std::generic_category()).message();
      ::close(descriptor);
      return false;
    }
  }
  ::close(descriptor);
  return true;
}

// Takes the earliest queued OpenSSL error and empties the queue, so a later check sees no stale
// entries. With nothing queued, the fallback text is returned.
std::string openssl_error_text(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buffer[256];
  // ERR_error_string_n truncates to the buffer and always terminates it.
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

}  // namespace

// Hostname file contents that are not UTF-8 are treated as if the file were absent.
NodeId resolve_node_id(const std::optional<std::string>& configured_node_id) {
  auto hostname_variable = usable_text(std::getenv("HOSTNAME"));
  auto hostname_file = read_text_file("/etc/hostname");
  if (hostname_file && !text::is_valid_utf8(*hostname_file)) hostname_file.reset();
  return resolve_node_id(configured_node_id, hostname_variable, hostname_file);
}

NodeId resolve_node_id(const std::optional<std::string>& configured_node_id,
                       const std::optional<std::string>& hostname_variable,
                       const std::optional<std::string>& hostname_file) {
  // Candidates are tried in order: configuration, HOSTNAME, /etc/hostname. The first whose trimmed
  // text is not empty wins. For example, a configured "  " is skipped, and a file holding
  // "edge-1\n" gives "edge-1" with source hostname.
  for (auto [candidate, source] :
       {std::pair{&configured_node_id, NodeIdSource::config}, std::pair{&hostname_variable, NodeIdSource::hostname},
        std::pair{&hostname_file, NodeIdSource::hostname}}) {
    if (!*candidate) continue;
    auto trimmed = text::trim_white_space(**candidate);
    if (!trimmed.empty()) return {std::string(trimmed), source};
  }
  // random_node_id is computed once per process, so every fallback in one run yields the same id.
  return {random_node_id(), NodeIdSource::random};
}

const std::string& random_node_id() {
  // A function-local static is initialised once, even when first called from several threads at
  // the same time.
  static const std::string id = [] {
    std::array<std::uint8_t, 16> bytes{};
    crypto::random_bytes(bytes);
    // These two lines set the version nibble to 4 and the variant bits to 10, giving a version-4
    // UUID. The 32 hex digits are then grouped 8-4-4-4-12.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    auto hex = crypto::to_hex(bytes);
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                       hex.substr(20));
  }();
  return id;
}

std::optional<std::string> check_tls_server_identity(const std::string& certificate_chain_pem,
                                                     const std::string& private_key_pem) {
  // Clears errors left by earlier OpenSSL calls, so openssl_error_text reports only this check's
  // own.
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context) return openssl_error_text("cannot create TLS settings");

  std::unique_ptr<BIO, decltype(&BIO_free)> certificates(
      BIO_new_mem_buf(certificate_chain_pem.data(), static_cast<int>(certificate_chain_pem.size())), BIO_free);
  // Only the first PEM certificate is read and installed; it is the one the private key is checked
  // against.
  std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509(certificates.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  if (!leaf) {
    // The parse error is dropped in favour of a fixed message that names the setting.
    ERR_clear_error();
    return "no certificate found in tls_cert_file";
  }
  if (SSL_CTX_use_certificate(context.get(), leaf.get()) != 1) return openssl_error_text("unusable certificate");

  std::unique_ptr<BIO, decltype(&BIO_free)> key_source(
      BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_source.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) {
    ERR_clear_error();
    return "no private key found in tls_key_file";
  }
  if (SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1) return openssl_error_text("unusable private key");
  // Confirms that the private key matches the public key of the installed certificate.
  if (SSL_CTX_check_private_key(context.get()) != 1) {
    return openssl_error_text("the private key does not match the certificate");
  }
  // The context is discarded; only the verdict is kept.
  return std::nullopt;
}

RelayCheck validate_relay_config(const config::RelayConfig& relay, NodeIdSource node_id_source) {
  auto fail = [](std::string text) { return RelayCheck{std::nullopt, std::move(text)}; };
  // With the relay disabled, serve_http = false would leave nothing serving. Otherwise the result
  // carries neither an identity nor an error.
  if (!relay.enabled) {
    if (!relay.serve_http) {
      return fail("[relay] serve_http = false needs enabled = true: without a relay nothing would serve evaluations");
    }
    return {};
  }
  if (relay.max_children == 0) return fail("[relay] max_children = 0 would refuse every child; set at least 1");
  if (relay.max_children > max_relay_children) {
    return fail(fmt::format("[relay] max_children = {} is above the maximum of {}; run more relays", relay.max_children,
                            max_relay_children));
  }

  // Paths are trimmed, so a value of only white space counts as unset.
  std::string certificate_path(text::trim_white_space(relay.tls_cert_file));
  std::string key_path(text::trim_white_space(relay.tls_key_file));
  std::optional<RelayTlsIdentity> identity;
  if (!key_path.empty() && certificate_path.empty()) {
    return fail("[relay] tls_key_file is set but tls_cert_file is not; set both or neither");
  }
  if (!certificate_path.empty() && key_path.empty()) {
    return fail("[relay] tls_cert_file is set but tls_key_file is not; set both or neither");
  }
  // With no TLS files, plain text is accepted only when allow_insecure is set.
  if (certificate_path.empty()) {
    if (!relay.allow_insecure) {
      return fail("[relay] enabled without TLS: set tls_cert_file and tls_key_file, or allow_insecure = true");
    }
  } else {
    RelayTlsIdentity read;
    std::string error;
    if (!read_whole_file(certificate_path, read.certificate_chain_pem, error)) {
      return fail(fmt::format("cannot read [relay] {} {}: {}", "tls_cert_file", certificate_path, error));
    }
    if (!read_whole_file(key_path, read.private_key_pem, error)) {
      return fail(fmt::format("cannot read [relay] {} {}: {}", "tls_key_file", key_path, error));
    }
    if (auto tls_error = check_tls_server_identity(read.certificate_chain_pem, read.private_key_pem)) {
      return fail(fmt::format("invalid TLS certificate or key ([relay] tls_cert_file {}, tls_key_file {}): {}",
                              certificate_path, key_path, *tls_error));
    }
    identity = std::move(read);
  }

  // This is checked after the TLS files, so a bad file is reported first. A relay needs a node id
  // that survives restarts.
  if (node_id_source == NodeIdSource::random) {
    return fail(
        "[relay] enabled with a random node id: registration needs a stable node id; set node_id, EDGE_NODE_ID or a "
        "stable hostname");
  }
  return RelayCheck{std::move(identity), std::nullopt};
}

std::optional<HttpAddress> parse_http_address(std::string_view text) {
  // The last colon splits off the port, so an IPv6 host must be bracketed. For example,
  // "[::1]:8080" gives host "[::1]" and port 8080.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  auto port_text = text.substr(colon + 1);
  // At most five digits keeps the accumulating value small before the 65535 check. For example,
  // "99999" parses and is then refused. Port 0 is accepted.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;

  boost::system::error_code error;
  boost::asio::ip::address address;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto inner = host.substr(1, host.size() - 2);
    auto v6 = boost::asio::ip::make_address_v6(std::string(inner), error);
    // A zone id ("fe80::1%eth0") is not part of a socket-address literal here.
    if (error || inner.find('%') != std::string_view::npos) return std::nullopt;
    address = v6;
  } else {
    // An unbracketed host must be dotted digits, so host names are refused. An empty host, as in
    // ":8080", fails make_address_v4.
    if (host.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
    auto v4 = boost::asio::ip::make_address_v4(std::string(host), error);
    if (error) return std::nullopt;
    address = v4;
  }
  return HttpAddress{address, static_cast<std::uint16_t>(port)};
}

std::string to_text(const HttpAddress& address) {
  // IPv6 is bracketed again, so the text parses back through parse_http_address.
  if (address.address.is_v6()) return fmt::format("[{}]:{}", address.address.to_string(), address.port);
  return fmt::format("{}:{}", address.address.to_string(), address.port);
}

// Each entry is "<key_id>:<base64 key>". The first bad entry ends parsing with a null key map and
// the reason, prefixed with the setting name.
TrustedKeysCheck parse_trusted_keys(const std::vector<std::string>& entries) {
  auto keys = std::make_shared<TrustedKeys>();
  auto fail = [](std::string text) { return TrustedKeysCheck{nullptr, "snapshot.trusted_keys: " + text}; };
  for (const auto& raw_entry : entries) {
    auto entry = text::trim_white_space(raw_entry);
    auto invalid = [&](std::string_view reason) {
      return fail(fmt::format("invalid trusted key '{}': {}", entry, reason));
    };
    // The first colon ends the key id; the text after it, trimmed, must be strict base64.
    auto colon = entry.find(':');
    if (colon == std::string_view::npos) return invalid("expected <key_id>:<base64 Ed25519 public key>");
    auto key_id = entry.substr(0, colon);
    if (key_id.empty()) return invalid("the key ID is empty");
    auto decoded = crypto::base64_decode_strict(text::trim_white_space(entry.substr(colon + 1)));
    if (!decoded) return invalid("the public key is not base64");
    if (decoded->size() != 32) return invalid("the public key is not 32 bytes");
    // The id must be "esk_" followed by the first 16 hex digits of the SHA-256 of the 32 key
    // bytes, which ties each id to its key.
    auto expected_id = "esk_" + crypto::to_hex(crypto::sha256(*decoded)).substr(0, 16);
    if (key_id != expected_id) return invalid("the key ID does not match the public key");
    Ed25519PublicKey key{};
    std::copy(decoded->begin(), decoded->end(), key.begin());
    if (!crypto::is_valid_ed25519_public_key(key)) return invalid("the public key is not a valid Ed25519 key");
    // A repeated id is refused, instead of one entry replacing the other.
    if (!keys->emplace(std::string(key_id), key).second) {
      return fail(fmt::format("duplicate trusted key '{}'", key_id));
    }
  }
  // An empty entry list gives an empty, non-null map.
  return TrustedKeysCheck{std::move(keys), std::nullopt};
}

std::optional<std::string> check_grpc_concurrency_limit(const config::GrpcConfig& grpc) {
  if (grpc.concurrency_limit == 0) {
    return "[grpc] concurrency_limit = 0 would make every backend call wait forever; set at least 1";
  }
  return std::nullopt;
}

std::optional<std::string> check_state_limits(const config::EdgeConfig& config) {
  struct Lifetime {
    const char* key;
    std::uint64_t seconds;
  };
  // Each lifetime is capped at max_lifetime_secs. The first one above the cap is the one reported.
  for (const Lifetime& lifetime :
       {Lifetime{"[cache] client_ttl_secs", config.cache.client_ttl_secs},
        Lifetime{"[resilience] client_stale_if_error_secs", config.resilience.client_stale_if_error_secs},
        Lifetime{"[cache] assignment_time_to_idle_secs", config.cache.assignment_time_to_idle_secs}}) {
    if (lifetime.seconds > max_lifetime_secs) {
      return fmt::format("{} = {} is above the maximum of {} (1000 years)", lifetime.key, lifetime.seconds,
                         max_lifetime_secs);
    }
  }
  struct Budget {
    const char* key;
    std::uint64_t bytes;
    const char* refused;
  };
  for (const Budget& budget :
       {Budget{"[cache] assignment_max_bytes", config.cache.assignment_max_bytes, "every sticky assignment"},
        Budget{"[flush] assignment_queue_max_bytes", config.flush.assignment_queue_max_bytes, "every assignment"},
        Budget{"[flush] evaluation_event_queue_max_bytes", config.flush.evaluation_event_queue_max_bytes,
               "every evaluation event"}}) {
    // A zero byte budget would make the named queue or cache refuse everything it is meant to
    // hold.
    if (budget.bytes == 0) return fmt::format("{} = 0 would refuse {}; set at least 1", budget.key, budget.refused);
  }
  if (config.flush.evaluation_event_queue_capacity > max_evaluation_queue_capacity) {
    return fmt::format("[flush] evaluation_event_queue_capacity = {} is above the maximum of {}",
                       config.flush.evaluation_event_queue_capacity, max_evaluation_queue_capacity);
  }
  // The cache capacity limit applies only in relay mode.
  if (config.relay.enabled && config.cache.max_capacity > max_relay_cache_capacity) {
    return fmt::format(
        "[cache] max_capacity = {} is above the maximum of {} in relay mode: the relay broadcast holds twice as many "
        "updates",
        config.cache.max_capacity, max_relay_cache_capacity);
  }
  return std::nullopt;
}

std::optional<std::string> check_bootstrap_rule(std::string_view bootstrap, const TrustedKeys& keys) {
  // A bootstrap value of only white space counts as unset. A set bootstrap needs at least one
  // trusted key to verify its signature.
  if (!text::trim_white_space(bootstrap).empty() && keys.empty()) {
    return "snapshot.bootstrap is set but snapshot.trusted_keys is empty: no bootstrap snapshot could be verified";
  }
  return std::nullopt;
}

}  // namespace quennet::startup
