/*
 * Turns the configured backend address into channel settings without connecting. The address is
 * parsed as a URI, the [grpc] durations are copied in as clamped seconds, and the host becomes a
 * gRPC target, with the scheme's default port when none is given. For https, the trust roots come
 * from the configured CA file or from the bundle built into the program. Both the server name and
 * that bundle are checked before an endpoint is returned. Every failure comes back as text in the
 * result, never as an exception.
 */
#include "grpc_client/backend_endpoint.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <cstdio>
#include <cstring>
#include <memory>

#include <boost/url/parse.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "text/text.hpp"

namespace quennet::grpc_client {

namespace detail {
// The built-in bundle as raw bytes plus a count. It is read by that count, never up to a
// terminator.
extern const unsigned char public_web_roots_bytes[];
extern const std::size_t public_web_roots_size;
}  // namespace detail

namespace {

// A cheap substring test made before full decoding, so a file with no certificate at all gets its
// own specific error.
constexpr std::string_view certificate_marker = "-----BEGIN CERTIFICATE-----";

// A DNS name a TLS client can ask for: dot-separated labels of letters, digits, "-" and "_", none
// empty, none longer than 63, none beginning or ending with "-"; at most 253 characters; one
// trailing dot allowed.
bool is_valid_server_name(std::string_view name) {
  // A single trailing dot is dropped before the checks, so "api.internal." is treated as
  // "api.internal".
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t label_start = 0;
  // The loop runs one index past the end so the last label is checked too. For example, "a..b"
  // fails on the empty label between the dots.
  for (std::size_t index = 0; index <= name.size(); ++index) {
    if (index == name.size() || name[index] == '.') {
      const std::string_view label = name.substr(label_start, index - label_start);
      if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
      label_start = index + 1;
      continue;
    }
    const char c = name[index];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Every CERTIFICATE block must decode to an X.509 certificate; other blocks are skipped. grpc++
// only looks at the roots when it connects, so a damaged bundle is caught here instead.
bool is_usable_root_bundle(std::string_view pem) {
  // BIO_new_mem_buf takes an int length. The BIO reads straight from the caller's text, which must
  // stay alive for this call.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return false;
  std::size_t certificates = 0;
  // Clearing the queue first means the error peeked after the last read belongs to this bundle
  // alone.
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Each successful read allocates the name, header and data, and this loop frees all three. The
    // end of input also shows up here as a failed read.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      const unsigned long error = ERR_peek_last_error();
      ERR_clear_error();
      // No further BEGIN line: the bundle ended cleanly.
      const bool clean_end = ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
      // The bundle passes only if it ended with no further BEGIN line and held at least one
      // certificate. A file with only a key block ends cleanly but has zero certificates, so it
      // fails.
      return clean_end && certificates > 0;
    }
    bool ok = true;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* cursor = data;
      X509* certificate = d2i_X509(nullptr, &cursor, length);
      // The cursor must stop exactly at the end of the block, so stray bytes after the DER
      // certificate reject the bundle.
      ok = certificate != nullptr && cursor == data + length;
      X509_free(certificate);
      ++certificates;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!ok) return false;
  }
}

// When `error` is set the read failed, and `bytes` may hold only part of the file.
struct FileRead {
  std::string bytes;
  std::optional<std::string> error;
};

FileRead read_file(const std::string& path) {
  FileRead result;
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    result.error = std::strerror(errno);
    return result;
  }
  char buffer[8192];
  for (;;) {
    // A short read ends the loop, and ferror tells end-of-file apart from a read error. An empty
    // file gives empty bytes and no error.
    const std::size_t count = std::fread(buffer, 1, sizeof buffer, file.get());
    result.bytes.append(buffer, count);
    if (count < sizeof buffer) {
      if (std::ferror(file.get())) result.error = std::strerror(errno);
      return result;
    }
  }
}

// A host and port written without a scheme ("127.0.0.1:50051") is the usual slip; say what to write.
std::string scheme_hint(const std::string& address) {
  // Any "://" suppresses the hint, whatever the scheme.
  if (address.find("://") != std::string::npos) return {};
  if (address.empty()) return " (backend_grpc is empty: set it to an http:// or https:// address)";
  return " (no scheme: write http://" + address + ", or https://" + address + " for TLS)";
}

// Seconds from the configuration, held at the largest count the duration can take.
std::chrono::seconds clamped_seconds(std::uint64_t seconds) {
  // A count above the int64 maximum would turn negative in the cast, so it is held there first.
  // For example, 2^64−1 becomes 2^63−1.
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
      std::min<std::uint64_t>(seconds, std::numeric_limits<std::int64_t>::max())));
}

}  // namespace

std::string_view public_web_roots_pem() {
  return std::string_view(reinterpret_cast<const char*>(detail::public_web_roots_bytes), detail::public_web_roots_size);
}

bool is_https_url(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  return text.size() >= scheme.size() && text::equals_ignoring_ascii_case(text.substr(0, scheme.size()), scheme);
}

BackendEndpointResult build_backend_endpoint(const std::string& address, const config::GrpcConfig& settings) {
  BackendEndpointResult result;
  auto uri = boost::urls::parse_uri(address);
  if (!uri) {
    result.error = "invalid gRPC address " + address + ": invalid URI" + scheme_hint(address);
    return result;
  }

  BackendEndpoint endpoint;
  endpoint.address = address;
  endpoint.settings = settings;
  rpc::ChannelSettings& channel = endpoint.channel;
  channel.connect_timeout = clamped_seconds(settings.connect_timeout_secs);
  channel.request_timeout = clamped_seconds(settings.timeout_secs);
  channel.tcp_keepalive = clamped_seconds(settings.tcp_keepalive_secs);
  channel.http2_keepalive = clamped_seconds(settings.http2_keepalive_secs);
  channel.keep_alive_while_idle = settings.keep_alive_while_idle;
  channel.concurrency_limit = settings.concurrency_limit;
  channel.tcp_nodelay = settings.tcp_nodelay;

  // https is chosen by a case-insensitive prefix. Every other scheme, known or not, builds a
  // plaintext endpoint.
  const bool https = is_https_url(address);
  const auto host_type = uri->host_type();
  const std::string host = uri->host_address();
  std::string port(uri->port());
  if (port.empty()) port = https ? "443" : "80";
  switch (host_type) {
    case boost::urls::host_type::ipv4: channel.target = "ipv4:" + host + ":" + port; break;
    // The brackets are put back around the IPv6 address so the colon before the port stays
    // unambiguous.
    case boost::urls::host_type::ipv6: channel.target = "ipv6:[" + host + "]:" + port; break;
    // A registered name that is empty falls back to the raw address, just as the no-host case
    // does.
    case boost::urls::host_type::name: channel.target = host.empty() ? address : "dns:///" + host + ":" + port; break;
    default:
      // No host: grpc++ reads the text itself and fails the calls if it names nothing.
      channel.target = address;
      break;
  }

  if (!https) {
    result.endpoint = std::move(endpoint);
    return result;
  }

  std::string roots;
  if (settings.tls_ca_file.empty()) {
    roots = std::string(public_web_roots_pem());
  } else {
    // The file is read afresh on every build, so edits to it take effect the next time an endpoint
    // is built.
    auto file = read_file(settings.tls_ca_file);
    if (file.error) {
      result.error = "cannot read [grpc] tls_ca_file " + settings.tls_ca_file + ": " + *file.error;
      return result;
    }
    if (file.bytes.find(certificate_marker) == std::string::npos) {
      result.error = "[grpc] tls_ca_file " + settings.tls_ca_file + " contains no PEM certificate";
      return result;
    }
    roots = std::move(file.bytes);
  }

  // IPv4 and IPv6 literals are accepted as they stand; only registered names go through the
  // server-name check.
  const bool host_ok = host_type == boost::urls::host_type::ipv4 || host_type == boost::urls::host_type::ipv6 ||
                       (host_type == boost::urls::host_type::name && is_valid_server_name(host));
  // A bad host name and an unusable bundle produce the same message.
  if (!host_ok || !is_usable_root_bundle(roots)) {
    result.error = "invalid TLS settings for " + address + ": transport error";
    return result;
  }
  channel.tls_root_certificates_pem = std::move(roots);
  result.endpoint = std::move(endpoint);
  return result;
}

}  // namespace quennet::grpc_client
