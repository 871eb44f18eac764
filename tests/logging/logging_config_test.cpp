/*
 * Checks parse_logging_config, which reads YAML text into a LoggingConfig or, on failure, leaves
 * config empty and fills error with a message that starts with the given source name and, where
 * known, the line and column and the dotted key path. The cases cover a long list of rejected
 * shapes, a complete file with its defaults and merging, empty sections, size units, and
 * target_is_under's segment matching.
 */
#include "logging/detail/logging_config.hpp"

#include "logging/detail/encoders.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quennet::logging {
namespace {

// Positions point at the offending node: column 15 in 'root: {level: verbose}' is the value, a
// duplicate key or name is reported at its second occurrence, and a missing key at the mapping
// that lacks it, as column 7 for 'root: {}'. Paths use dots for keys and [i] for list items, as in
// appenders.out.filters[0].kind.
TEST(ParseLoggingConfig, RefusesFaultyFilesWithTextNamingThePlace) {
  const struct {
    // Other rules these cases show: counts run from 1 to 1000, sizes must be positive and must
    // fit, a file path may be written by one appender only, also when spelled through '..', and
    // logger names must be module paths, so a single ':' or a trailing '::' is refused.
    const char* yaml;
    // Matched as a substring, so most entries check only the path and message and a few only the
    // prefix.
    const char* error;
  } cases[] = {
      {"", "logging.yaml: expected a mapping with the keys appenders, root and loggers"},
      {"- a\n- b\n", "logging.yaml: line 1, column 1: expected a mapping with the keys appenders, root and loggers"},
      {"root: [level: info\n", "logging.yaml: line 2, column 1: invalid YAML: "},
      {"appenders: {}\n", "logging.yaml: line 1, column 1: missing required key 'root'"},
      {"root:\n  level: info\nrot: 1\n",
       "logging.yaml: line 3, column 1: rot: unknown key 'rot' for the logging file (expected appenders, root or "
       "loggers)"},
      {"root:\n  level: info\nroot:\n  level: debug\n", "logging.yaml: line 3, column 1: root: duplicate key 'root'"},
      {"root: {}\n", "logging.yaml: line 1, column 7: root: missing required key 'level'"},
      {"root: {level: verbose}\n",
       "line 1, column 15: root.level: unknown level 'verbose' (expected error, warn, info, debug, trace or off)"},
      {"root: {level: [info]}\n", "root.level: expected a single value"},
      {"root: {level: info, appenders: [nowhere]}\n",
       "line 1, column 33: root.appenders[0]: unknown appender 'nowhere'"},
      {"root: {level: info, appenders: out}\n", "root.appenders: expected a list of appender names"},
      {"root: {level: info, additive: false}\n",
       "root.additive: unknown key 'additive' for the root (expected level or appenders)"},
      {"appenders:\n  out: {kind: terminal}\nroot: {level: info}\n",
       "line 2, column 15: appenders.out.kind: unknown appender kind 'terminal' (expected console, file or "
       "rolling_file)"},
      {"appenders:\n  out: {stream: stdout}\nroot: {level: info}\n",
       "line 2, column 8: appenders.out: missing required key 'kind'"},
      {"appenders:\n  out: console\nroot: {level: info}\n", "appenders.out: expected a mapping"},
      {"appenders:\n  out: {kind: console, stream: stdlog}\nroot: {level: info}\n",
       "appenders.out.stream: unknown stream 'stdlog' (expected stdout or stderr)"},
      {"appenders:\n  out: {kind: console, path: x.log}\nroot: {level: info}\n",
       "appenders.out.path: unknown key 'path' for a console appender"},
      {"appenders:\n  out: {kind: file}\nroot: {level: info}\n", "appenders.out: missing required key 'path'"},
      {"appenders:\n  out: {kind: file, path: ''}\nroot: {level: info}\n",
       "appenders.out.path: the path must not be empty"},
      {"appenders:\n  out: {kind: file, path: a.log, append: maybe}\nroot: {level: info}\n",
       "appenders.out.append: expected true or false, found 'maybe'"},
      {"appenders:\n  out: {kind: rolling_file, path: a.log}\nroot: {level: info}\n",
       "appenders.out: missing required key 'policy'"},
      {"appenders:\n  out: {kind: rolling_file, path: a.log, policy: {count: 3}}\nroot: {level: info}\n",
       "appenders.out.policy: missing required key 'size_limit'"},
      {"appenders:\n  out: {kind: rolling_file, path: a.log, policy: {size_limit: 10 mb}}\nroot: {level: info}\n",
       "appenders.out.policy: missing required key 'count'"},
      {"appenders:\n  out: {kind: rolling_file, path: a.log, policy: {size_limit: 10 parsecs, count: 3}}\n"
       "root: {level: info}\n",
       "appenders.out.policy.size_limit: expected a size such as 10485760, '512 kb' or '10 mb', found '10 parsecs'"},
      {"appenders:\n  out: {kind: rolling_file, path: a.log, policy: {size_limit: 0, count: 3}}\nroot: {level: info}\n",
       "appenders.out.policy.size_limit: the size must be greater than zero"},
      {"appenders:\n  out: {kind: rolling_file, path: a.log, policy: {size_limit: 99999999999999999 gb, count: 3}}\n"
       "root: {level: info}\n",
       "appenders.out.policy.size_limit: the size '99999999999999999 gb' is too large"},
      {"appenders:\n  out: {kind: rolling_file, path: a.log, policy: {size_limit: 1 mb, count: 0}}\nroot: {level: "
       "info}\n",
       "appenders.out.policy.count: expected a whole number from 1 to 1000, found '0'"},
      {"appenders:\n  out: {kind: rolling_file, path: a.log, policy: {size_limit: 1 mb, count: -2}}\n"
       "root: {level: info}\n",
       "appenders.out.policy.count: expected a whole number from 1 to 1000, found '-2'"},
      {"appenders:\n  out: {kind: rolling_file, path: a.log, policy: {size_limit: 1 mb, count: 2, age: 3}}\n"
       "root: {level: info}\n",
       "appenders.out.policy.age: unknown key 'age' for a rolling policy (expected size_limit or count)"},
      {"appenders:\n  a: {kind: file, path: logs/x.log}\n  b: {kind: rolling_file, path: logs/../logs/x.log, "
       "policy: {size_limit: 1 mb, count: 2}}\nroot: {level: info}\n",
       "appenders.b.path: the file 'logs/../logs/x.log' is already written by appender 'a'"},
      {"appenders:\n  out: {kind: console}\n  out: {kind: console}\nroot: {level: info}\n",
       "line 3, column 3: appenders.out: duplicate name 'out'"},
      {"appenders:\n  out: {kind: console, encoder: {kind: xml}}\nroot: {level: info}\n",
       "appenders.out.encoder.kind: unknown encoder kind 'xml' (expected pattern or json)"},
      {"appenders:\n  out: {kind: console, encoder: {pattern: '{m}'}}\nroot: {level: info}\n",
       "appenders.out.encoder: missing required key 'kind'"},
      {"appenders:\n  out: {kind: console, encoder: {kind: json, pattern: '{m}'}}\nroot: {level: info}\n",
       "appenders.out.encoder.pattern: unknown key 'pattern' for a json encoder (expected kind)"},
      {"appenders:\n  out: {kind: console, encoder: {kind: pattern, pattern: '{l} {msg}'}}\nroot: {level: info}\n",
       "line 2, column 58: appenders.out.encoder.pattern: unknown placeholder '{msg}'"},
      {"appenders:\n  out: {kind: console, filters: {kind: threshold, level: info}}\nroot: {level: info}\n",
       "appenders.out.filters: expected a list of filters"},
      {"appenders:\n  out: {kind: console, filters: [{kind: regex}]}\nroot: {level: info}\n",
       "appenders.out.filters[0].kind: unknown filter kind 'regex' (expected threshold)"},
      {"appenders:\n  out: {kind: console, filters: [{kind: threshold}]}\nroot: {level: info}\n",
       "appenders.out.filters[0]: missing required key 'level'"},
      {"appenders:\n  out: {kind: console, filters: [{kind: threshold, level: loud}]}\nroot: {level: info}\n",
       "appenders.out.filters[0].level: unknown level 'loud'"},
      {"root: {level: info}\nloggers: [quennet]\n", "loggers: expected a mapping"},
      {"root: {level: info}\nloggers:\n  'quennet:config': {level: debug}\n",
       "loggers.quennet:config: 'quennet:config' is no module path"},
      {"root: {level: info}\nloggers:\n  'quennet::': {level: debug}\n",
       "loggers.quennet::: 'quennet::' is no module path"},
      {"root: {level: info}\nloggers:\n  '': {level: debug}\n", "loggers.: '' is no module path"},
      {"root: {level: info}\nloggers:\n  quennet: {level: debug, additive: yes please}\n",
       "loggers.quennet.additive: expected true or false, found 'yes please'"},
      {"root: {level: info}\nloggers:\n  quennet: {level: debug, apenders: []}\n",
       "loggers.quennet.apenders: unknown key 'apenders' for a logger (expected level, appenders or additive)"},
      {"root: {level: info}\nloggers:\n  quennet: {}\n  quennet: {}\n", "loggers.quennet: duplicate name 'quennet'"},
  };
  // Each case is checked twice: no config returned and the expected text inside error; the
  // streamed input and error show up only when a check fails.
  for (const auto& entry : cases) {
    const ParsedLoggingConfig parsed = parse_logging_config(entry.yaml, "logging.yaml");
    EXPECT_FALSE(parsed.config.has_value()) << entry.yaml;
    // error is a plain string, so npos means the expected text is missing.
    EXPECT_NE(parsed.error.find(entry.error), std::string::npos)
        << "input:\n"
        << entry.yaml << "\nerror: " << parsed.error << "\nexpected: " << entry.error;
  }
}

// 100000 unclosed '[' must come back as a parse error with a position rather than a crash.
TEST(ParseLoggingConfig, DeepNestingIsAnErrorNotACrash) {
  const ParsedLoggingConfig parsed = parse_logging_config(std::string(100000, '['), "logging.yaml");
  EXPECT_FALSE(parsed.config.has_value());
  // Only the prefix and the invalid YAML marker are checked, since the column depends on where the
  // parser gives up.
  EXPECT_NE(parsed.error.find("logging.yaml: line 1, column "), std::string::npos) << parsed.error;
  EXPECT_NE(parsed.error.find("invalid YAML: "), std::string::npos) << parsed.error;
}

// A file using most options, with mixed case in levels and sizes, to show the defaults and merging
// the parser applies.
TEST(ParseLoggingConfig, ReadsACompleteFile) {
  const char* yaml = R"(
appenders:
  stdout:
    kind: console
    encoder:
      kind: pattern
      pattern: "{d} {l} {t} - {m}{n}"
  errors:
    kind: console
    stream: stderr
    filters:
      - kind: threshold
        level: info
      - kind: threshold
        level: WARN
      - kind: threshold
        level: debug
  file:
    kind: file
    path: logs/quennet.log
    append: false
  rolling:
    kind: rolling_file
    path: logs/quennet.json
    encoder:
      kind: json
    policy:
      size_limit: 10 MiB
      count: 5
root:
  level: Info
  appenders: [stdout, errors, stdout]
loggers:
  quennet::grpc_client:
    level: debug
    appenders: [rolling]
  quennet::lag:
    additive: false
)";
  const ParsedLoggingConfig parsed = parse_logging_config(yaml, "logging.yaml");
  // ASSERT stops here if parsing failed, so the dereference below only sees a value.
  ASSERT_TRUE(parsed.config.has_value()) << parsed.error;
  const LoggingConfig& config = *parsed.config;
  // Appenders keep the order of the file.
  ASSERT_EQ(config.appenders.size(), 4u);

  EXPECT_EQ(config.appenders[0].name, "stdout");
  EXPECT_EQ(config.appenders[0].kind, AppenderKind::console);
  EXPECT_EQ(config.appenders[0].stream, ConsoleStream::standard_output);
  // Without filters the threshold is trace, so the appender lets every level through.
  EXPECT_EQ(config.appenders[0].threshold, spdlog::level::trace);

  EXPECT_EQ(config.appenders[1].stream, ConsoleStream::standard_error);
  // Of the three threshold filters info, WARN and debug the strictest, warn, is kept; level names
  // are read case-insensitively.
  EXPECT_EQ(config.appenders[1].threshold, spdlog::level::warn);
  EXPECT_EQ(config.appenders[1].encoder, EncoderKind::pattern);
  // With no encoder an appender uses the pattern encoder with default_pattern.
  EXPECT_EQ(config.appenders[1].pattern, default_pattern);

  EXPECT_EQ(config.appenders[2].kind, AppenderKind::file);
  EXPECT_EQ(config.appenders[2].path, "logs/quennet.log");
  EXPECT_FALSE(config.appenders[2].append);

  EXPECT_EQ(config.appenders[3].kind, AppenderKind::rolling_file);
  EXPECT_EQ(config.appenders[3].encoder, EncoderKind::json);
  // '10 MiB' is 10 × 1024 × 1024 = 10485760 bytes.
  EXPECT_EQ(config.appenders[3].size_limit_bytes, 10u * 1024 * 1024);
  // count 5 lies inside the 1 to 1000 range.
  EXPECT_EQ(config.appenders[3].count, 5u);

  EXPECT_EQ(config.root.level, spdlog::level::info);
  // The repeated stdout in root's list appears once, in its first place.
  EXPECT_EQ(config.root.appenders, (std::vector<std::string>{"stdout", "errors"}));
  ASSERT_EQ(config.loggers.size(), 2u);
  EXPECT_EQ(config.loggers[0].target, "quennet::grpc_client");
  EXPECT_EQ(config.loggers[0].level, spdlog::level::debug);
  // additive defaults to true when the key is absent.
  EXPECT_TRUE(config.loggers[0].additive);
  // Loggers keep the order of the file too.
  EXPECT_EQ(config.loggers[1].target, "quennet::lag");
  // A logger without level leaves level empty instead of filling in a default.
  EXPECT_FALSE(config.loggers[1].level.has_value());
  EXPECT_FALSE(config.loggers[1].additive);
}

// A key with nothing after it, such as filters:, appenders: or loggers:, is YAML null and is read
// like a missing key, not as an error.
TEST(ParseLoggingConfig, EmptySectionsReadAsAbsent) {
  const ParsedLoggingConfig parsed = parse_logging_config(
      "appenders:\n  out:\n    kind: console\n    filters:\nroot:\n  level: info\n  appenders:\nloggers:\n",
      "logging.yaml");
  ASSERT_TRUE(parsed.config.has_value()) << parsed.error;
  // The console appender with empty filters is still read, with no filter applied.
  EXPECT_EQ(parsed.config->appenders.size(), 1u);
  EXPECT_TRUE(parsed.config->root.appenders.empty());
  EXPECT_TRUE(parsed.config->loggers.empty());
}

// b, k, kb and KiB, mb and MiB, gb all count in powers of 1024, the space before the unit is
// optional and upper case is accepted; a bare number is bytes, and 512 kb is 524288.
TEST(ParseLoggingConfig, SizeLimitUnits) {
  const struct {
    const char* text;
    std::uint64_t bytes;
  } cases[] = {
      {"1048576", 1048576}, {"512 b", 512},      {"512 kb", 512 * 1024}, {"2KiB", 2048},
      {"3 k", 3072},        {"10 mb", 10485760}, {"1 MiB", 1048576},     {"1 gb", 1073741824},
  };
  for (const auto& entry : cases) {
    // The size is quoted so YAML hands it over as a string even when it is a bare number, and
    // count: 1 is the smallest accepted.
    const std::string yaml = std::string("appenders:\n  r: {kind: rolling_file, path: r.log, policy: {size_limit: '") +
                             entry.text + "', count: 1}}\nroot: {level: info}\n";
    const ParsedLoggingConfig parsed = parse_logging_config(yaml, "logging.yaml");
    ASSERT_TRUE(parsed.config.has_value()) << parsed.error;
    EXPECT_EQ(parsed.config->appenders[0].size_limit_bytes, entry.bytes) << entry.text;
  }
}

// A prefix matches only at a '::' boundary or the whole name, so quennet covers quennet::config
// but not quennetx, and a longer prefix never covers a shorter target.
TEST(TargetIsUnder, MatchesWholeModuleSegmentsOnly) {
  EXPECT_TRUE(target_is_under("quennet::config", "quennet"));
  EXPECT_TRUE(target_is_under("quennet::config", "quennet::config"));
  EXPECT_TRUE(target_is_under("quennet::grpc_client::stream", "quennet::grpc_client"));
  EXPECT_TRUE(target_is_under("anything", ""));
  EXPECT_FALSE(target_is_under("quennetx", "quennet"));
  EXPECT_FALSE(target_is_under("quennet::configuration", "quennet::config"));
  EXPECT_FALSE(target_is_under("quennet", "quennet::config"));
}

}  // namespace
}  // namespace quennet::logging
