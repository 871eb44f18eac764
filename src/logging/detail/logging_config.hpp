#pragma once

// The contents of the YAML logging file as plain records, and the reader that checks them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace quennet::logging {

enum class AppenderKind { console, file, rolling_file };
enum class ConsoleStream { standard_output, standard_error };
enum class EncoderKind { pattern, json };

struct AppenderConfig {
  std::string name;
  AppenderKind kind = AppenderKind::console;
  ConsoleStream stream = ConsoleStream::standard_output;  // console only
  std::string path;                                       // file and rolling_file
  bool append = true;                                     // file only
  std::uint64_t size_limit_bytes = 0;                     // rolling_file only
  std::uint64_t count = 0;                                // rolling_file only: rolled files kept
  EncoderKind encoder = EncoderKind::pattern;
  std::string pattern;  // pattern encoder only, already checked
  // The strictest threshold filter; trace when there is none.
  spdlog::level::level_enum threshold = spdlog::level::trace;
};

struct LoggerConfig {
  std::string target;                              // empty for the root
  std::optional<spdlog::level::level_enum> level;  // always set for the root
  std::vector<std::string> appenders;
  bool additive = true;
};

struct LoggingConfig {
  std::vector<AppenderConfig> appenders;
  LoggerConfig root;
  std::vector<LoggerConfig> loggers;
};

// The reader's verdict: a configuration, or the error text (which names the source, the line and
// the key path of the fault).
struct ParsedLoggingConfig {
  std::optional<LoggingConfig> config;
  std::string error;
};

// `source_name` names the file in error texts.
ParsedLoggingConfig parse_logging_config(std::string_view yaml_text, std::string_view source_name);

// True when `target` is `prefix` or lies under it ("quennet" covers "quennet::config", not "quennetx").
bool target_is_under(std::string_view target, std::string_view prefix);

}  // namespace quennet::logging
