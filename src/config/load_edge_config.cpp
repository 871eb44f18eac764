/*
 * Builds an EdgeConfig by layering three sources into one ConfigValue table and handing that table
 * to deserialize_edge_config. load_edge_config first gathers the exact-name overrides and then
 * reads the file into the root table. Next it writes each variable whose name starts with edge_,
 * in any case, over the table with set_path. It applies the overrides last, so each later layer
 * replaces the keys an earlier one set. Only a file that fails to parse, or an error from
 * deserialize_edge_config, ends in an error; any other problem is logged and left out.
 */
#include "config/load_edge_config.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#include "config/detail/config_value.hpp"
#include "config/detail/deserialize_edge_config.hpp"
#include "config/detail/file_readers.hpp"
#include "logging/logging.hpp"
#include "text/text.hpp"

// The POSIX array of "NAME=value" strings, ended by a null pointer, which process_environment
// walks.
extern char** environ;

namespace quennet::config {

namespace {

constexpr std::string_view environment_origin = "the environment";
constexpr std::string_view default_file_name = "config.toml";

// A name fit for a log line: bytes that are not printable ASCII become "?".
std::string printable_name(std::string_view name) {
  std::string printable(name);
  for (char& character : printable) {
    const auto byte = static_cast<unsigned char>(character);
    if (byte < 0x20 || byte >= 0x7f) character = '?';
  }
  return printable;
}

// The value of a variable under its exact name; unset when absent or not valid UTF-8.
std::optional<std::string> exact_variable(const Environment& environment, std::string_view name) {
  // Only the first entry with this exact name counts: if its value is not valid UTF-8, the result
  // is unset and later duplicates are not tried.
  for (const auto& [variable, value] : environment) {
    if (variable != name) continue;
    if (!text::is_valid_utf8(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

bool variable_exists_ignoring_case(const Environment& environment, std::string_view name) {
  for (const auto& [variable, value] : environment) {
    if (text::equals_ignoring_ascii_case(variable, name)) return true;
  }
  return false;
}

// Lower-cases the rest of the name and turns each "__" into '.', left to right:
// "GRPC__COMPRESSION" gives "grpc.compression", a single '_' stays, and "A___B" gives "a._b".
std::string environment_key(std::string_view rest) {
  const std::string lower = text::ascii_lower(rest);
  std::string key;
  key.reserve(lower.size());
  for (std::size_t index = 0; index < lower.size(); ++index) {
    if (lower[index] == '_' && index + 1 < lower.size() && lower[index + 1] == '_') {
      key += '.';
      ++index;
    } else {
      key += lower[index];
    }
  }
  return key;
}

ConfigValue environment_value(const std::string& key, const std::string& text) {
  const std::string origin(environment_origin);
  // The list key is always a list of texts: a key entry is never a boolean or a number.
  if (key == text_list_key) return split_text_list(text, origin);
  ConfigValue value;
  // The size checks mean only the exact words match, in any case: "TRUE" is a boolean, "truth" is
  // not.
  if (text.size() == 4 && text::ascii_lower(text) == "true") {
    value = ConfigValue::make_boolean(true, origin);
  } else if (text.size() == 5 && text::ascii_lower(text) == "false") {
    value = ConfigValue::make_boolean(false, origin);
  } else if (auto integer = parse_integer_text(text, origin)) {
    value = std::move(*integer);
  } else if (auto floating = parse_floating_text(text)) {
    value = ConfigValue::make_floating(*floating, origin);
  } else {
    // Plain text keeps its text as the value, so no raw_text is needed.
    return ConfigValue::make_text(text, origin);
  }
  // A text key receives the variable exactly as written: 007 stays 007.
  value.raw_text = text;
  return value;
}

// Only failed stops loading; after read or left_out the environment layers still apply.
enum class FileOutcome { read, left_out, failed };

// Reads the configuration file into `root`. Returns the parse error text on failure.
FileOutcome read_configuration_file(const std::string& file_name, bool named_explicitly,
                                    const std::filesystem::path& working_directory, ConfigValue& root,
                                    std::string& error) {
  const auto logger = logging::get("quennet::config");
  // The format comes from the name alone, before any file access, so an unknown extension is
  // warned about even when no such file exists.
  const std::optional<FileFormat> format = format_from_file_name(file_name);
  if (!format) {
    logger->warn(
        "Configuration file {} has no known format (extension .toml, .json, .yaml, .yml, .ini or .json5); it is "
        "left out",
        file_name);
    return FileOutcome::left_out;
  }
  std::filesystem::path path(file_name);
  // A relative name is taken against the given directory, not the process's current directory.
  if (path.is_relative()) path = working_directory / path;

  std::error_code status_error;
  const auto status = std::filesystem::status(path, status_error);
  // Checked before status_error so that a missing file takes the quiet path; a missing default
  // config.toml logs nothing.
  if (status.type() == std::filesystem::file_type::not_found) {
    if (named_explicitly) {
      logger->warn("Configuration file {} named by EDGE_CONFIG_FILE does not exist; it is left out", file_name);
    }
    return FileOutcome::left_out;
  }
  if (status_error) {
    logger->warn("Configuration file {} cannot be read: {}; it is left out", file_name, status_error.message());
    return FileOutcome::left_out;
  }
  if (status.type() == std::filesystem::file_type::directory) {
    logger->warn("Configuration file {} cannot be read: it is a directory; it is left out", file_name);
    return FileOutcome::left_out;
  }
  // Binary mode keeps the bytes as stored, with no newline translation.
  std::ifstream stream(path, std::ios::binary);
  if (!stream) {
    logger->warn("Configuration file {} cannot be read: {}; it is left out", file_name, std::strerror(errno));
    return FileOutcome::left_out;
  }
  std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  // Reading to the end is expected to set end-of-file; only badbit marks a failed read.
  if (stream.bad()) {
    logger->warn("Configuration file {} cannot be read: {}; it is left out", file_name, std::strerror(errno));
    return FileOutcome::left_out;
  }
  // On a parse failure `root` stays as it was and the parser's message goes back through `error`.
  FileParseResult parsed = parse_configuration_text(text, *format, file_name);
  if (!parsed.root) {
    error = std::move(parsed.error);
    return FileOutcome::failed;
  }
  root = std::move(*parsed.root);
  return FileOutcome::read;
}

}  // namespace

Environment process_environment() {
  Environment environment;
  // The null check covers an empty environ; the split is at the first '=', so "A=b=c" gives name
  // "A" and value "b=c", and an entry with no '=' is skipped.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

LoadResult load_edge_config(const Environment& environment, const std::filesystem::path& working_directory) {
  const auto logger = logging::get("quennet::config");
  std::vector<std::pair<std::string, ConfigValue>> overrides;
  const std::string override_origin(environment_origin);

  // Needs the exact name and a valid UTF-8 value, else config.toml is used; the edge_ loop below
  // also writes this variable into the table as config_file.
  const std::optional<std::string> named_file = exact_variable(environment, "EDGE_CONFIG_FILE");
  const std::string file_name = named_file ? *named_file : std::string(default_file_name);

  // The deprecated name gives way to the new one, which the environment source delivers; the new
  // name counts in any letter case, as the environment source reads it in any letter case.
  if (const auto legacy = exact_variable(environment, "EDGE_GRPC_COMPRESSION")) {
    if (variable_exists_ignoring_case(environment, "EDGE_GRPC__COMPRESSION")) {
      logger->warn("EDGE_GRPC_COMPRESSION is deprecated and ignored because EDGE_GRPC__COMPRESSION is set");
    } else {
      logger->warn("EDGE_GRPC_COMPRESSION is deprecated; use EDGE_GRPC__COMPRESSION");
      // The legacy name also reaches the edge_ loop as key grpc_compression; this override sets
      // grpc.compression itself and, being applied last, beats the file and the edge_ variables.
      overrides.emplace_back("grpc.compression", ConfigValue::make_text(*legacy, override_origin));
    }
  }
  // The edge_ loop also types these variables, so EDGE_NODE_ID=007 there becomes an integer with
  // raw text; the text override here, applied last, replaces it with the plain text "007". Only
  // these exact-case names are overrides.
  for (const auto& [variable, key] : {std::pair<std::string_view, std::string_view>{"EDGE_CLIENT_ID", "client_id"},
                                      {"EDGE_CLIENT_SECRET", "client_secret"},
                                      {"EDGE_NODE_ID", "node_id"}}) {
    if (auto value = exact_variable(environment, variable)) {
      overrides.emplace_back(std::string(key), ConfigValue::make_text(std::move(*value), override_origin));
    }
  }

  ConfigValue root = ConfigValue::make_table();
  std::string error;
  // A failed parse returns before any override is applied; left_out leaves `root` an empty table.
  if (read_configuration_file(file_name, named_file.has_value(), working_directory, root, error) ==
      FileOutcome::failed) {
    return {std::nullopt, std::move(error)};
  }

  for (const auto& [name, value] : environment) {
    const std::string lower = text::ascii_lower(name);
    // rfind at position 0 is a prefix test on the lower-cased name.
    if (lower.rfind("edge_", 0) != 0) continue;
    // Checked after the prefix test, so only edge_ variables are warned about.
    if (!text::is_valid_utf8(name) || !text::is_valid_utf8(value)) {
      logger->warn("Environment variable {} is not valid UTF-8; it is left out", printable_name(name));
      continue;
    }
    // Drops the five-byte prefix in its original case: "Edge_Snapshot__Trusted_Keys" gives key
    // "snapshot.trusted_keys".
    const std::string key = environment_key(std::string_view(name).substr(5));
    // Names differing only in case share a key: with EDGE_A and edge_a both set, whichever comes
    // later in the environment wins.
    root.set_path(key, environment_value(key, value));
  }

  for (auto& [key, value] : overrides) root.set_path(key, std::move(value));

  DeserializeResult result = deserialize_edge_config(root);
  return {std::move(result.config), std::move(result.error)};
}

LoadResult load_edge_config() {
  std::error_code error;
  // The error-code form does not throw; if the directory cannot be found, relative file names are
  // taken against ".".
  std::filesystem::path working_directory = std::filesystem::current_path(error);
  if (error) working_directory = ".";
  return load_edge_config(process_environment(), working_directory);
}

}  // namespace quennet::config
