#pragma once

// The JSON data file of the example backend, shared by the example backend and the snapshot tool:
// {"clients": [{"client_id", "client_secret", "team_id", "environment_id", "name", "client_type",
// "enabled", "web_origins": [...]}], "flags": [{"id", "key", "team_id", "feature_type", "active",
// "kill_switch_enabled", "dependencies": ["<flag id>", ...], "stages": [{"environment_id",
// "enabled", "criterias": [{"priority", "rule_groups": [{"logic_operator", "conditions":
// [{"context_key", "operator", "value": <JSON>}]}], "variant_allocations": [{"variant_control",
// "weight"}], "variant_selection_mode", "selected_variant_control"}]}], "variants": [{"control",
// "value": <JSON>}]}]}. Missing members take their empty values.

#include <optional>
#include <string>
#include <vector>

#include "proto/messages.hpp"

namespace quennet::tools {

struct ExampleClient {
  std::string secret;
  corvel::GetClientInfoResponse info;
};

struct ExampleData {
  std::vector<ExampleClient> clients;
  std::vector<corvel::FeatureFull> flags;
};

// Reads the file; on failure returns nothing and sets `error`.
std::optional<ExampleData> read_example_data(const std::string& path, std::string& error);

}  // namespace quennet::tools
