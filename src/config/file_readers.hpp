#pragma once

// Readers of configuration files, one per format. Internal to the config area.

#include <optional>
#include <string>
#include <string_view>

#include "config/config_value.hpp"

namespace quennet::config {

enum class FileFormat : std::uint8_t {
  toml,
  json,
  yaml,
};

// The format named by a file's extension (".toml", ".json", ".yaml", ".yml", in any letter case).
std::optional<FileFormat> format_from_file_name(std::string_view file_name);

struct FileParseResult {
  // A table; every value in it names `file_name` as its origin.
  std::optional<ConfigValue> root;
  // The parser's message followed by " in " and the file's name.
  std::string error;
};

FileParseResult parse_configuration_text(std::string_view text, FileFormat format, const std::string& file_name);

}  // namespace quennet::config
