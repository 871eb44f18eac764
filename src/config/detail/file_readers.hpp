#pragma once

// Readers of configuration files, one per format. Internal to the config area.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/detail/config_value.hpp"

namespace quennet::config {

enum class FileFormat : std::uint8_t {
  toml,
  json,
  yaml,
  ini,
  json5,
};

// The format named by a file's extension (".toml", ".json", ".yaml", ".yml", ".ini", ".json5", in
// any letter case).
std::optional<FileFormat> format_from_file_name(std::string_view file_name);

struct FileParseResult {
  // A table; every value in it names `file_name` as its origin.
  std::optional<ConfigValue> root;
  // The parser's message followed by " in " and the file's name.
  std::string error;
};

FileParseResult parse_configuration_text(std::string_view text, FileFormat format, const std::string& file_name);

// For the format readers: the result that carries `message` followed by " in " and the file's name.
FileParseResult parse_failure(std::string message, const std::string& file_name);

// For the format readers: " at line L column C", both counted from 1.
std::string position_text(std::size_t line, std::size_t column);

}  // namespace quennet::config
