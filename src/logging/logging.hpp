#pragma once

// Logging set up from the YAML logging file: loggers by target, their levels and appenders.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace quennet::logging {

// The logging file is read from the working directory under this fixed name.
inline constexpr std::string_view logging_file_name = "logging.yaml";

// Reads the YAML logging file and configures every logger from it. Returns the error text when the
// file is missing, unreadable or invalid; nothing is logged in that case, and the configuration in
// force before the call stays in force.
std::optional<std::string> init_from_file(const std::filesystem::path& path);

// As init_from_file, from YAML text already in memory; `source_name` names it in error texts.
std::optional<std::string> init_from_text(std::string_view yaml_text, std::string_view source_name);

// The logger of one target (a module path such as "quennet::config"). Its level and appenders come
// from the longest configured "::" prefix of the target, else from the root. Loggers obtained before
// init_from_file follow the configuration once it is loaded. Cheap after the first call per target.
// Until a configuration is loaded, loggers write INFO and above to standard error.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Writes out whatever the appenders still buffer.
void flush_all();

}  // namespace quennet::logging
