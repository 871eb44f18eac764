#pragma once

// The reading of `EdgeConfig` from the merged tree of configuration values.

#include <optional>
#include <string>

#include "config/detail/config_value.hpp"
#include "config/edge_config.hpp"

namespace quennet::config {

// Reads `EdgeConfig` from the root of the tree, applying every default. Returns the error text of
// the first failing value.
struct DeserializeResult {
  std::optional<EdgeConfig> config;
  std::string error;
};
DeserializeResult deserialize_edge_config(const ConfigValue& root);

}  // namespace quennet::config
