#include "grpc_client/backend_endpoint.hpp"

#include <cctype>

namespace quennet::grpc_client {

BackendEndpointResult build_backend_endpoint(const std::string& address, const config::GrpcConfig& settings) {
  return {BackendEndpoint{address, settings}, {}};
}

bool is_https_url(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  if (text.size() < scheme.size()) return false;
  for (std::size_t index = 0; index < scheme.size(); ++index) {
    if (std::tolower(static_cast<unsigned char>(text[index])) != scheme[index]) return false;
  }
  return true;
}

}  // namespace quennet::grpc_client
