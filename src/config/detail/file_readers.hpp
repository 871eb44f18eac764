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

// For the format readers: the refusal of the first character that is no UTF-8 ("invalid UTF-8") or
// that `allowed` refuses ("character U+0000 is not allowed"), with its position (lines end at LF,
// columns count characters); nothing when every character passes.
std::optional<std::string> refuse_characters(std::string_view text, bool (*allowed)(char32_t));

// Every character but NUL.
bool is_not_nul(char32_t code_point);

}  // namespace quennet::config
