/*
 * Names each compression mode as text and supplies the relay defaults, taken from RelayConfig's
 * member initialisers.
 */
#include "config/edge_config.hpp"

namespace quennet::config {

std::string_view to_text(GrpcCompression compression) {
  switch (compression) {
    case GrpcCompression::gzip: return "gzip";
    case GrpcCompression::none: break;
  }
  return "none";
}

RelayConfig default_relay_config() { return RelayConfig{}; }

}  // namespace quennet::config
