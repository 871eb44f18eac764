#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/edge_config.hpp"

namespace quennet::grpc_client {

// The backend address with every connection setting of the link; a channel is opened from it by
// its caller.
struct BackendEndpoint {
  std::string address;
  config::GrpcConfig settings;
};

struct BackendEndpointResult {
  std::optional<BackendEndpoint> endpoint;
  std::string error;
};

BackendEndpointResult build_backend_endpoint(const std::string& address, const config::GrpcConfig& settings);

// True when the text begins with "https://" in any letter case; the text is not trimmed.
bool is_https_url(std::string_view text);

}  // namespace quennet::grpc_client
