#pragma once

// The backend endpoint: the configured `backend_grpc` address parsed, with every connection setting
// of the link from the [grpc] section and, for an "https://" address, the TLS roots. A channel is
// opened from it by its caller (rpc::Channel::open with endpoint.channel); nothing here connects.

#include <optional>
#include <string>
#include <string_view>

#include "config/edge_config.hpp"
#include "rpc/channel.hpp"

namespace quennet::grpc_client {

struct BackendEndpoint {
  std::string address;           // `backend_grpc` exactly as configured
  rpc::ChannelSettings channel;  // target, timeouts, keep-alive, call limit, TLS roots when https
  config::GrpcConfig settings;   // the [grpc] section it was built from (compression is the client's)
};

// Either the endpoint or the error text.
struct BackendEndpointResult {
  std::optional<BackendEndpoint> endpoint;
  std::string error;
};

// Errors, the first that applies:
//   "invalid gRPC address {address}: invalid URI", followed by a hint when the address has no
//     "://": " (no scheme: write http://{address}, or https://{address} for TLS)", or for an empty
//     address " (backend_grpc is empty: set it to an http:// or https:// address)"
//   "cannot read [grpc] tls_ca_file {path}: {operating system's error text}"
//   "[grpc] tls_ca_file {path} contains no PEM certificate"
//   "invalid TLS settings for {address}: transport error"
// The CA file is read (afresh on every call) only for an https address with `tls_ca_file` set.
// `compression` is the client's, not the endpoint's: it is not applied here.
BackendEndpointResult build_backend_endpoint(const std::string& address, const config::GrpcConfig& settings);

// True when the text is at least 8 bytes long and begins with "https://" in any ASCII letter case;
// the text is not trimmed.
bool is_https_url(std::string_view text);

// The public web roots compiled into the program (Debian's ca-certificates bundle at build time),
// as one PEM text; the trusted roots of an https backend when `tls_ca_file` is empty.
std::string_view public_web_roots_pem();

}  // namespace quennet::grpc_client
