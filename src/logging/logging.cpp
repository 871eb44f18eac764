/*
 * Keeps one spdlog logger per target name for the life of the process, and rewires it whenever a
 * configuration is installed. init_from_file checks the file's type and size before reading it,
 * then passes the text to init_from_text. That function parses the text, opens one sink per
 * appender, sorts the loggers by target length and installs the result in the registry.
 * Registry::get creates a target on its first request and routes it through resolve. install
 * re-resolves every known target under the exclusive lock, so loggers obtained earlier pick up the
 * new sinks and level.
 */
#include "logging/logging.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "logging/detail/encoders.hpp"
#include "logging/detail/logging_config.hpp"

namespace quennet::logging {

namespace {

// A logging file is a few hundred bytes; refusing huge ones keeps a wrong path from eating memory.
constexpr std::uintmax_t maximum_file_size = 1024 * 1024;

// Together with std::equal_to<> on the map, is_transparent enables heterogeneous lookup, so
// targets_.find can take a string_view without building a std::string on each call.
struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// Each target's logger writes through its own router, whose sink list a new configuration swaps
// under the router's lock; the logger object itself never changes, so callers may keep it forever.
struct Target {
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> router;
};

// A loaded configuration with its sinks built; configured loggers sorted longest target first.
struct AppliedConfig {
  LoggingConfig config;
  // One sink per appender name, shared by every target that lists the appender. Two targets
  // writing to one appender therefore write through one open file.
  std::unordered_map<std::string, spdlog::sink_ptr> sinks_by_appender;
};

// What resolve computes for one target: the logger's level and the deduplicated sinks for its
// router. Level off with no sinks means the target writes nothing.
struct Route {
  spdlog::level::level_enum level = spdlog::level::off;
  std::vector<spdlog::sink_ptr> sinks;
};

class Registry {
 public:
  // Uses a double-checked lookup. The shared lock serves the common case of an existing target. On
  // a miss, the exclusive lock is taken and the map is searched again, because another thread may
  // have created the target between the two locks.
  std::shared_ptr<spdlog::logger> get(std::string_view target) {
    {
      std::shared_lock lock(mutex_);
      const auto found = targets_.find(target);
      if (found != targets_.end()) return found->second.logger;
    }
    std::unique_lock lock(mutex_);
    const auto found = targets_.find(target);
    if (found != targets_.end()) return found->second.logger;
    Target created;
    created.router = std::make_shared<spdlog::sinks::dist_sink_mt>();
    created.logger = std::make_shared<spdlog::logger>(std::string(target), created.router);
    // Lines reach their file at once, so a crash loses none of them.
    created.logger->flush_on(spdlog::level::trace);
    // Resolved while the exclusive lock is still held, so an install running at the same time
    // cannot leave this new target on the old configuration.
    apply(created, resolve(target));
    return targets_.emplace(std::string(target), std::move(created)).first->second.logger;
  }

  // Swaps the configuration and re-applies it to every existing target under one exclusive lock.
  // As a result, get never observes a configuration that is only partly applied.
  void install(std::shared_ptr<const AppliedConfig> applied) {
    std::unique_lock lock(mutex_);
    applied_ = std::move(applied);
    for (auto& [name, target] : targets_) apply(target, resolve(name));
  }

  // Runs under the shared lock: it can overlap with lookups of existing targets but waits for any
  // install to finish.
  void flush_all() {
    std::shared_lock lock(mutex_);
    for (auto& [name, target] : targets_) target.logger->flush();
  }

 private:
  static void apply(Target& target, const Route& route) {
    target.router->set_sinks(route.sinks);
    target.logger->set_level(route.level);
  }

  // Worked example with loggers sorted longest first: quennet::config (level debug, appenders
  // [file]), then quennet (no level, [console], additive false), then root (info, [err]). For
  // target quennet::config::reader, both loggers cover it. Gathering collects file, then console,
  // then stops at the non-additive quennet, so err is left out. The level is debug, taken from the
  // first logger that sets one.
  Route resolve(std::string_view target) const {
    Route route;
    if (!applied_) {
      route.level = spdlog::level::info;
      route.sinks.push_back(default_sink());
      return route;
    }
    std::optional<spdlog::level::level_enum> level;
    const auto add_appenders = [&](const LoggerConfig& logger) {
      for (const std::string& name : logger.appenders) {
        // at() cannot miss, because read_logger rejected any appender name not defined in the
        // appenders section.
        const spdlog::sink_ptr& sink = applied_->sinks_by_appender.at(name);
        // An appender listed by two covering loggers is added only once, so a line is not written
        // twice.
        if (std::find(route.sinks.begin(), route.sinks.end(), sink) == route.sinks.end()) route.sinks.push_back(sink);
      }
    };
    // The level comes from the longest covering logger that sets one; appenders gather from the
    // longest covering logger up to the first non-additive one, or up to the root.
    bool gathering = true;
    for (const LoggerConfig& logger : applied_->config.loggers) {
      if (!target_is_under(target, logger.target)) continue;
      if (gathering) {
        add_appenders(logger);
        if (!logger.additive) gathering = false;
      }
      if (!level) level = logger.level;
    }
    if (!level) level = applied_->config.root.level;
    if (gathering) add_appenders(applied_->config.root);

    // Raising the logger's own level to what its appenders would let through makes every filtered
    // event as cheap as a disabled one.
    route.level = spdlog::level::off;
    // spdlog orders levels trace < debug < info < warn < err < critical < off. Sinks at warn and
    // debug give debug here, and a logger level of info then yields max(debug, info) = info. With
    // no sinks the level stays off.
    for (const spdlog::sink_ptr& sink : route.sinks) route.level = std::min(route.level, sink->level());
    route.level = std::max(route.level, *level);
    return route;
  }

  // One stderr sink, built on first use and shared by all targets until a configuration is
  // installed. The function-local static makes its construction thread-safe.
  static spdlog::sink_ptr default_sink() {
    static const spdlog::sink_ptr sink = [] {
      auto created = std::make_shared<spdlog::sinks::stderr_sink_mt>();
      created->set_formatter(std::make_unique<PatternEncoder>(default_pattern));
      return created;
    }();
    return sink;
  }

  std::shared_mutex mutex_;
  std::unordered_map<std::string, Target, TransparentHash, std::equal_to<>> targets_;
  std::shared_ptr<const AppliedConfig> applied_;
};

// Never destroyed: loggers may still be used while other statics are torn down at exit.
Registry& registry() {
  static Registry* const instance = new Registry();
  return *instance;
}

// The file sinks open their file here and throw on failure, which init_from_text turns into an
// error text. A file appender truncates its file unless append is set. The threshold becomes the
// sink's own level, which resolve reads back.
spdlog::sink_ptr build_sink(const AppenderConfig& appender) {
  spdlog::sink_ptr sink;
  switch (appender.kind) {
    case AppenderKind::console:
      if (appender.stream == ConsoleStream::standard_error) {
        sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
      } else {
        sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
      }
      break;
    case AppenderKind::file:
      sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(appender.path, !appender.append);
      break;
    case AppenderKind::rolling_file:
      sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          appender.path, static_cast<std::size_t>(appender.size_limit_bytes), static_cast<std::size_t>(appender.count));
      break;
  }
  if (appender.encoder == EncoderKind::json) {
    sink->set_formatter(std::make_unique<JsonEncoder>());
  } else {
    sink->set_formatter(std::make_unique<PatternEncoder>(appender.pattern));
  }
  sink->set_level(appender.threshold);
  return sink;
}

}  // namespace

// Everything is built before install. A parse or open failure therefore returns early, and the
// registry keeps its previous configuration. Sinks already opened are released along with the
// unfinished AppliedConfig.
std::optional<std::string> init_from_text(std::string_view yaml_text, std::string_view source_name) {
  ParsedLoggingConfig parsed = parse_logging_config(yaml_text, source_name);
  if (!parsed.config) return std::move(parsed.error);

  auto applied = std::make_shared<AppliedConfig>();
  applied->config = std::move(*parsed.config);
  for (const AppenderConfig& appender : applied->config.appenders) {
    try {
      applied->sinks_by_appender.emplace(appender.name, build_sink(appender));
    } catch (const std::exception& error) {
      return std::string(source_name) + ": appenders." + appender.name + ": cannot open '" + appender.path +
             "': " + error.what();
    }
  }
  // Longest target first puts every covering logger ahead of its shorter prefixes, which is the
  // order resolve walks. Two different targets of equal length can never both cover one target, so
  // ties do not affect routing.
  std::stable_sort(
      applied->config.loggers.begin(), applied->config.loggers.end(),
      [](const LoggerConfig& left, const LoggerConfig& right) { return left.target.size() > right.target.size(); });
  registry().install(std::move(applied));
  return std::nullopt;
}

// Each step (stat, type check, size check, open, read) reports its own error text naming the file.
// The read asks for the size stat reported, and gcount trims the string if the file came up
// shorter.
std::optional<std::string> init_from_file(const std::filesystem::path& path) {
  const std::string shown = path.string();
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error) return "cannot read logging file '" + shown + "': " + error.message();
  if (!std::filesystem::is_regular_file(status)) return "cannot read logging file '" + shown + "': not a regular file";
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return "cannot read logging file '" + shown + "': " + error.message();
  if (size > maximum_file_size) {
    return "cannot read logging file '" + shown + "': larger than " + std::to_string(maximum_file_size) + " bytes";
  }

  std::ifstream file(path, std::ios::binary);
  if (!file) return "cannot read logging file '" + shown + "': " + std::generic_category().message(errno);
  std::string text(static_cast<std::size_t>(size), '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (file.bad()) return "cannot read logging file '" + shown + "': read failed";
  // The shown path doubles as the source name, so parse errors name the file.
  return init_from_text(text, shown);
}

std::shared_ptr<spdlog::logger> get(std::string_view target) { return registry().get(target); }

void flush_all() { registry().flush_all(); }

}  // namespace quennet::logging
