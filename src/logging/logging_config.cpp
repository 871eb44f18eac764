/*
 * Turns YAML logging text into a LoggingConfig. Every key, value and cross-reference is checked,
 * and the first problem is reported with its line, column and dotted key path.
 * parse_logging_config loads the document and runs read_config, which reads appenders first, then
 * root, then loggers, because loggers may only name appenders already read. Each check reports
 * through fail, which throws a Fault carrying the node's position. parse_logging_config catches
 * it, along with yaml-cpp exceptions, and formats it with describe. target_is_under is the prefix
 * test that resolve uses to pick the covering loggers.
 */
#include "logging/detail/logging_config.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <stdexcept>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "logging/detail/encoders.hpp"
#include "text/text.hpp"

namespace quennet::logging {

namespace {

// More rolled files than this would make every roll look for each of them on disk.
constexpr std::uint64_t maximum_rolled_files = 1000;

// Thrown by fail and caught in parse_logging_config. mark locates the node in the text. path is
// the dotted key path, such as appenders.main.policy, and is empty at the top level. text is the
// message.
struct Fault {
  YAML::Mark mark;
  std::string path;
  std::string text;
};

// A node missing from its parent has no position, so the null mark is used and describe then
// leaves out line and column.
[[noreturn]] void fail(const YAML::Node& node, std::string path, std::string text) {
  throw Fault{node.IsDefined() ? node.Mark() : YAML::Mark::null_mark(), std::move(path), std::move(text)};
}

// Example: kind, stream, encoder joins to "kind, stream or encoder"; a single name stays as it is.
std::string join_names(std::initializer_list<std::string_view> names) {
  std::string joined;
  std::size_t index = 0;
  for (std::string_view name : names) {
    if (index > 0) joined += index + 1 == names.size() ? " or " : ", ";
    joined += name;
    ++index;
  }
  return joined;
}

// At the top level the key alone is the path: child_path("", "root") gives root, and
// child_path("root", "level") gives root.level.
std::string child_path(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

void expect_map(const YAML::Node& node, const std::string& path) {
  if (!node.IsMap()) fail(node, path, "expected a mapping");
}

// Every key must be a scalar, appear once and be one of `allowed`.
void check_keys(const YAML::Node& node, const std::string& path, std::initializer_list<std::string_view> allowed,
                std::string_view what) {
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) fail(entry.first, path, "keys must be plain names");
    const std::string& key = entry.first.Scalar();
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      fail(entry.first, child_path(path, key),
           "unknown key '" + key + "' for " + std::string(what) + " (expected " + join_names(allowed) + ")");
    }
    if (!seen.insert(key).second) fail(entry.first, child_path(path, key), "duplicate key '" + key + "'");
  }
}

// The map's keys in file order, each checked to be a scalar that appears once.
std::vector<std::pair<std::string, YAML::Node>> named_entries(const YAML::Node& node, const std::string& path) {
  std::vector<std::pair<std::string, YAML::Node>> entries;
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) fail(entry.first, path, "names must be plain text");
    const std::string& name = entry.first.Scalar();
    if (!seen.insert(name).second) fail(entry.first, child_path(path, name), "duplicate name '" + name + "'");
    entries.emplace_back(name, entry.second);
  }
  return entries;
}

// A key written with nothing after it reads as null, not as a scalar, so it fails here with
// "expected a single value".
std::string scalar(const YAML::Node& node, const std::string& path) {
  if (!node.IsScalar()) fail(node, path, "expected a single value");
  return node.Scalar();
}

// A missing key has no node of its own, so the error is reported at the parent's position.
std::string required_scalar(const YAML::Node& parent, std::string_view key, const std::string& parent_path) {
  const YAML::Node value = parent[std::string(key)];
  if (!value.IsDefined()) fail(parent, parent_path, "missing required key '" + std::string(key) + "'");
  return scalar(value, child_path(parent_path, key));
}

// Matching ignores case through ascii_lower, while the error message echoes the text as written.
// The word error maps to spdlog's err.
spdlog::level::level_enum parse_level(const YAML::Node& node, const std::string& path) {
  const std::string text = scalar(node, path);
  const std::string name = text::ascii_lower(text);
  if (name == "error") return spdlog::level::err;
  if (name == "warn") return spdlog::level::warn;
  if (name == "info") return spdlog::level::info;
  if (name == "debug") return spdlog::level::debug;
  if (name == "trace") return spdlog::level::trace;
  if (name == "off") return spdlog::level::off;
  fail(node, path, "unknown level '" + text + "' (expected error, warn, info, debug, trace or off)");
}

// Accepts only the exact lowercase words true and false; other YAML boolean spellings such as yes
// or True are rejected.
bool parse_bool(const YAML::Node& node, const std::string& path) {
  const std::string text = scalar(node, path);
  if (text == "true") return true;
  if (text == "false") return false;
  fail(node, path, "expected true or false, found '" + text + "'");
}

// from_chars accepts no sign or leading space, and the end check rejects any trailing character. A
// value beyond 64 bits reports an error, so overflow returns nullopt rather than wrapping.
std::optional<std::uint64_t> parse_digits(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A byte count, plain or with a unit: b, k/kb/kib, m/mb/mib, g/gb/gib (all of them powers of 1024).
std::uint64_t parse_size(const YAML::Node& node, const std::string& path) {
  const std::string text = scalar(node, path);
  // Worked example: '10 mb' gives digits 10, the space is skipped, unit mb, multiplier 2^20,
  // result 10485760. '10mb' parses the same way. ' 10' and 'mb' fail, because the digits must come
  // first and must not be empty.
  std::size_t digits_end = 0;
  while (digits_end < text.size() && text[digits_end] >= '0' && text[digits_end] <= '9') ++digits_end;
  std::size_t unit_start = digits_end;
  while (unit_start < text.size() && text[unit_start] == ' ') ++unit_start;
  const std::optional<std::uint64_t> number = parse_digits(std::string_view(text).substr(0, digits_end));
  const std::string unit = text::ascii_lower(std::string_view(text).substr(unit_start));
  std::uint64_t multiplier = 0;
  if (unit.empty() || unit == "b") {
    multiplier = 1;
  } else if (unit == "k" || unit == "kb" || unit == "kib") {
    multiplier = std::uint64_t{1} << 10;
  } else if (unit == "m" || unit == "mb" || unit == "mib") {
    multiplier = std::uint64_t{1} << 20;
  } else if (unit == "g" || unit == "gb" || unit == "gib") {
    multiplier = std::uint64_t{1} << 30;
  }
  if (!number || multiplier == 0) {
    fail(node, path, "expected a size such as 10485760, '512 kb' or '10 mb', found '" + text + "'");
  }
  if (*number == 0) fail(node, path, "the size must be greater than zero");
  // Overflow is checked before multiplying: with unit g, any number above UINT64_MAX / 2^30 is
  // rejected instead of wrapping.
  if (*number > UINT64_MAX / multiplier) fail(node, path, "the size '" + text + "' is too large");
  return *number * multiplier;
}

// Rejects zero, values above maximum_rolled_files, and any sign, space or unit, because
// parse_digits takes only bare digits.
std::uint64_t parse_count(const YAML::Node& node, const std::string& path) {
  const std::string text = scalar(node, path);
  const std::optional<std::uint64_t> number = parse_digits(text);
  if (!number || *number < 1 || *number > maximum_rolled_files) {
    fail(node, path,
         "expected a whole number from 1 to " + std::to_string(maximum_rolled_files) + ", found '" + text + "'");
  }
  return *number;
}

// kind is read first so that the allowed keys can depend on it. A pattern is built once here only
// to reject a bad one early: PatternEncoder's invalid_argument becomes a Fault at the pattern
// node. Without a pattern, the appender keeps the default_pattern that read_appender set.
void read_encoder(const YAML::Node& node, const std::string& path, AppenderConfig& appender) {
  expect_map(node, path);
  const std::string kind = required_scalar(node, "kind", path);
  if (kind == "pattern") {
    check_keys(node, path, {"kind", "pattern"}, "a pattern encoder");
    appender.encoder = EncoderKind::pattern;
    const YAML::Node pattern = node["pattern"];
    if (pattern.IsDefined()) {
      appender.pattern = scalar(pattern, child_path(path, "pattern"));
      try {
        PatternEncoder check(appender.pattern);
      } catch (const std::invalid_argument& error) {
        fail(pattern, child_path(path, "pattern"), error.what());
      }
    }
  } else if (kind == "json") {
    check_keys(node, path, {"kind"}, "a json encoder");
    appender.encoder = EncoderKind::json;
  } else {
    fail(node["kind"], child_path(path, "kind"), "unknown encoder kind '" + kind + "' (expected pattern or json)");
  }
}

// Each entry must be a mapping with kind threshold and a level. Example: filters at info and warn
// leave the appender's threshold at warn.
void read_filters(const YAML::Node& node, const std::string& path, AppenderConfig& appender) {
  if (!node.IsSequence()) fail(node, path, "expected a list of filters");
  for (std::size_t index = 0; index < node.size(); ++index) {
    const YAML::Node filter = node[index];
    const std::string filter_path = path + "[" + std::to_string(index) + "]";
    expect_map(filter, filter_path);
    const std::string kind = required_scalar(filter, "kind", filter_path);
    if (kind != "threshold") {
      fail(filter["kind"], child_path(filter_path, "kind"), "unknown filter kind '" + kind + "' (expected threshold)");
    }
    // Runs after the kind check, so an unknown kind is reported before any stray key.
    check_keys(filter, filter_path, {"kind", "level"}, "a threshold filter");
    const YAML::Node level = filter["level"];
    if (!level.IsDefined()) fail(filter, filter_path, "missing required key 'level'");
    // Every filter must let an event through, so the strictest threshold decides.
    appender.threshold = std::max(appender.threshold, parse_level(level, child_path(filter_path, "level")));
  }
}

// kind decides which keys are allowed. encoder and filters are then read the same way for every
// kind. An unknown kind fails before any other key is looked at.
AppenderConfig read_appender(const std::string& name, const YAML::Node& node, const std::string& path) {
  AppenderConfig appender;
  appender.name = name;
  appender.pattern = std::string(default_pattern);
  expect_map(node, path);
  const std::string kind = required_scalar(node, "kind", path);
  if (kind == "console") {
    appender.kind = AppenderKind::console;
    check_keys(node, path, {"kind", "stream", "encoder", "filters"}, "a console appender");
    const YAML::Node stream = node["stream"];
    if (stream.IsDefined()) {
      const std::string text = scalar(stream, child_path(path, "stream"));
      if (text == "stdout") {
        appender.stream = ConsoleStream::standard_output;
      } else if (text == "stderr") {
        appender.stream = ConsoleStream::standard_error;
      } else {
        fail(stream, child_path(path, "stream"), "unknown stream '" + text + "' (expected stdout or stderr)");
      }
    }
  } else if (kind == "file" || kind == "rolling_file") {
    if (kind == "file") {
      appender.kind = AppenderKind::file;
      check_keys(node, path, {"kind", "path", "append", "encoder", "filters"}, "a file appender");
      const YAML::Node append = node["append"];
      if (append.IsDefined()) appender.append = parse_bool(append, child_path(path, "append"));
    } else {
      appender.kind = AppenderKind::rolling_file;
      check_keys(node, path, {"kind", "path", "policy", "encoder", "filters"}, "a rolling_file appender");
      const YAML::Node policy = node["policy"];
      if (!policy.IsDefined()) fail(node, path, "missing required key 'policy'");
      const std::string policy_path = child_path(path, "policy");
      expect_map(policy, policy_path);
      check_keys(policy, policy_path, {"size_limit", "count"}, "a rolling policy");
      // Both keys are required as scalars first, so a missing size_limit or count gets a
      // missing-key message instead of a generic one from parse_size or parse_count.
      required_scalar(policy, "size_limit", policy_path);
      required_scalar(policy, "count", policy_path);
      appender.size_limit_bytes = parse_size(policy["size_limit"], child_path(policy_path, "size_limit"));
      appender.count = parse_count(policy["count"], child_path(policy_path, "count"));
    }
    appender.path = required_scalar(node, "path", path);
    // An empty path is rejected here, so check_distinct_paths only ever compares non-empty paths.
    if (appender.path.empty()) fail(node["path"], child_path(path, "path"), "the path must not be empty");
  } else {
    fail(node["kind"], child_path(path, "kind"),
         "unknown appender kind '" + kind + "' (expected console, file or rolling_file)");
  }
  const YAML::Node encoder = node["encoder"];
  if (encoder.IsDefined()) read_encoder(encoder, child_path(path, "encoder"), appender);
  const YAML::Node filters = node["filters"];
  // filters written with nothing after it is null and means no filters.
  if (filters.IsDefined() && !filters.IsNull()) read_filters(filters, child_path(path, "filters"), appender);
  return appender;
}

// quennet::config passes. quennet:config, ::config, quennet::, and any name holding a space or tab
// fail, because each segment between '::' separators must be non-empty and contain no single ':'.
void check_target_name(const std::string& target, const YAML::Node& node, const std::string& path) {
  std::string_view rest = target;
  while (true) {
    const std::size_t separator = rest.find("::");
    const std::string_view segment = rest.substr(0, separator);
    if (segment.empty() || segment.find(':') != std::string_view::npos ||
        segment.find_first_of(" \t") != std::string_view::npos) {
      fail(node, path, "'" + target + "' is no module path (expected names joined by '::', such as quennet::config)");
    }
    if (separator == std::string_view::npos) return;
    rest = rest.substr(separator + 2);
  }
}

// root must set a level and cannot set additive. Other loggers may leave the level out, in which
// case resolve takes it from a shorter covering logger or the root. Appender names must match
// appenders already read, and a name listed twice is kept once.
LoggerConfig read_logger(const YAML::Node& node, const std::string& path, bool is_root,
                         const std::vector<AppenderConfig>& appenders) {
  LoggerConfig logger;
  expect_map(node, path);
  if (is_root) {
    check_keys(node, path, {"level", "appenders"}, "the root");
  } else {
    check_keys(node, path, {"level", "appenders", "additive"}, "a logger");
  }
  const YAML::Node level = node["level"];
  if (level.IsDefined()) {
    logger.level = parse_level(level, child_path(path, "level"));
  } else if (is_root) {
    fail(node, path, "missing required key 'level'");
  }
  const YAML::Node names = node["appenders"];
  if (names.IsDefined() && !names.IsNull()) {
    const std::string names_path = child_path(path, "appenders");
    if (!names.IsSequence()) fail(names, names_path, "expected a list of appender names");
    for (std::size_t index = 0; index < names.size(); ++index) {
      const std::string entry_path = names_path + "[" + std::to_string(index) + "]";
      const std::string name = scalar(names[index], entry_path);
      const bool known = std::any_of(appenders.begin(), appenders.end(),
                                     [&](const AppenderConfig& appender) { return appender.name == name; });
      if (!known) fail(names[index], entry_path, "unknown appender '" + name + "'");
      if (std::find(logger.appenders.begin(), logger.appenders.end(), name) == logger.appenders.end()) {
        logger.appenders.push_back(name);
      }
    }
  }
  const YAML::Node additive = node["additive"];
  if (additive.IsDefined()) logger.additive = parse_bool(additive, child_path(path, "additive"));
  return logger;
}

// Two appenders writing one file would interleave their lines and roll each other's files.
void check_distinct_paths(const std::vector<AppenderConfig>& appenders, const YAML::Node& appenders_node) {
  std::vector<std::pair<std::filesystem::path, const AppenderConfig*>> seen;
  for (const AppenderConfig& appender : appenders) {
    if (appender.kind == AppenderKind::console) continue;
    std::error_code error;
    // Relative paths are made absolute against the working directory and then normalized, so
    // logs/a.log and ./logs/../logs/a.log collide. If absolute fails, the normalized path as
    // written is compared instead.
    std::filesystem::path normal = std::filesystem::absolute(appender.path, error).lexically_normal();
    if (error) normal = std::filesystem::path(appender.path).lexically_normal();
    for (const auto& [other_path, other] : seen) {
      if (other_path == normal) {
        // The error points at the later appender's node; the first appender with that file is the
        // one named in the message.
        fail(appenders_node[appender.name], "appenders." + appender.name + ".path",
             "the file '" + appender.path + "' is already written by appender '" + other->name + "'");
      }
    }
    seen.emplace_back(normal, &appender);
  }
}

// Appenders are read before root and loggers, because read_logger checks names against them. With
// no appenders section, any appender name in root or loggers is reported as unknown.
LoggingConfig read_config(const YAML::Node& document) {
  LoggingConfig config;
  if (!document.IsMap()) fail(document, "", "expected a mapping with the keys appenders, root and loggers");
  check_keys(document, "", {"appenders", "root", "loggers"}, "the logging file");

  // A section left empty (every entry commented out, say) reads as null: the same as no section.
  const YAML::Node appenders = document["appenders"];
  if (appenders.IsDefined() && !appenders.IsNull()) {
    expect_map(appenders, "appenders");
    for (const auto& [name, node] : named_entries(appenders, "appenders")) {
      if (name.empty()) fail(node, "appenders", "an appender name must not be empty");
      config.appenders.push_back(read_appender(name, node, "appenders." + name));
    }
    check_distinct_paths(config.appenders, appenders);
  }

  const YAML::Node root = document["root"];
  // root is the only required section; appenders and loggers may be absent or null.
  if (!root.IsDefined()) fail(document, "", "missing required key 'root'");
  config.root = read_logger(root, "root", true, config.appenders);

  const YAML::Node loggers = document["loggers"];
  if (loggers.IsDefined() && !loggers.IsNull()) {
    expect_map(loggers, "loggers");
    for (const auto& [target, node] : named_entries(loggers, "loggers")) {
      const std::string path = "loggers." + target;
      check_target_name(target, node, path);
      LoggerConfig logger = read_logger(node, path, false, config.appenders);
      // Set after read_logger, which reads only the node and so never sees the target name, since
      // the target is the map key.
      logger.target = target;
      config.loggers.push_back(std::move(logger));
    }
  }
  return config;
}

std::string describe(std::string_view source_name, const YAML::Mark& mark, const std::string& path,
                     const std::string& text) {
  std::string description(source_name);
  if (!mark.is_null()) {
    description += ": line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
  }
  description += ": ";
  if (!path.empty()) description += path + ": ";
  description += text;
  return description;
}

}  // namespace

// Matches whole segments only. quennet::config is under quennet and under itself, but
// quennet_extra is not under quennet, because the remainder must begin with '::'. An empty prefix
// covers every target.
bool target_is_under(std::string_view target, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// The two try blocks separate syntax errors, prefixed "invalid YAML", from errors found while
// reading. Exactly one of config and error is set in each result.
ParsedLoggingConfig parse_logging_config(std::string_view yaml_text, std::string_view source_name) {
  YAML::Node document;
  try {
    document = YAML::Load(std::string(yaml_text));
  } catch (const YAML::Exception& error) {
    return {std::nullopt, describe(source_name, error.mark, "", "invalid YAML: " + error.msg)};
  }
  try {
    return {read_config(document), {}};
  } catch (const Fault& fault) {
    return {std::nullopt, describe(source_name, fault.mark, fault.path, fault.text)};
  } catch (const YAML::Exception& error) {
    return {std::nullopt, describe(source_name, error.mark, "", error.msg)};
  }
}

}  // namespace quennet::logging
