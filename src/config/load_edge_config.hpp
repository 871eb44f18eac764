#pragma once

// Loading of `EdgeConfig` at start-up: the configuration file (optional), the `EDGE_` environment
// and the explicit overrides, merged key by key with later sources winning.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/edge_config.hpp"

namespace quennet::config {

// Environment variables as (name, value) pairs, in the order the process holds them. Names and
// values are raw bytes; those that are not valid UTF-8 are treated as described below.
using Environment = std::vector<std::pair<std::string, std::string>>;

// The process environment.
Environment process_environment();

struct LoadResult {
  std::optional<EdgeConfig> config;
  // The reason loading failed; empty on success.
  std::string error;

  bool ok() const { return config.has_value(); }
};

// Loads the configuration:
// - the file named by EDGE_CONFIG_FILE, else "config.toml"; a relative name is taken against
//   `working_directory`. Its format follows its extension (.toml, .json, .yaml, .yml, .ini,
//   .json5, in any letter case). A missing file contributes nothing; one that cannot be read or
//   has an unknown extension contributes nothing and is reported with a WARN (target
//   quennet::config), as is a missing file that EDGE_CONFIG_FILE names. A file that cannot be
//   parsed fails loading.
// - every variable whose name, lower-cased, begins with "edge_": the rest of the name, lower-cased,
//   with "__" as the section separator, is the key; values are typed (booleans, integers, floats,
//   and `snapshot.trusted_keys` split at ","), while text keys receive the text as written.
// - EDGE_CLIENT_ID, EDGE_CLIENT_SECRET, EDGE_NODE_ID (exact names, text unchanged) and the
//   deprecated EDGE_GRPC_COMPRESSION, which wins over everything else.
// Logs WARN lines (target quennet::config) but never fails by exiting or printing.
LoadResult load_edge_config(const Environment& environment, const std::filesystem::path& working_directory);

// The same with the process environment and the current working directory.
LoadResult load_edge_config();

}  // namespace quennet::config
