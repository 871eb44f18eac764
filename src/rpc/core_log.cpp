#include "rpc/detail/core_log.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <grpc/support/log.h>
#include <spdlog/logger.h>

#include "logging/logging.hpp"
#include "runtime/rate_limited_report.hpp"

namespace quennet::rpc {

namespace {

spdlog::level::level_enum level_of(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_DEBUG: return spdlog::level::debug;
    case GPR_LOG_SEVERITY_INFO: return spdlog::level::info;
    case GPR_LOG_SEVERITY_ERROR: break;
  }
  return spdlog::level::err;
}

bool is_word_character(char character) {
  return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
         (character >= '0' && character <= '9') || character == '_';
}

// A line's shape: its message with what varies from one connection to the next left out (a word
// with a digit in it, as a number, an address, a port or an error code in hex, stands for any such
// word; a quoted value for any value), and grpc-core's source file and line. Never 0.
std::uint64_t shape_of(std::string_view message, std::string_view file, int line) {
  std::uint64_t hash = 14695981039346656037ULL;
  auto add = [&](char character) {
    hash ^= static_cast<unsigned char>(character);
    hash *= 1099511628211ULL;
  };
  for (std::size_t index = 0; index < message.size();) {
    const char character = message[index];
    if (character == '\'' || character == '"') {
      const std::size_t end = message.find(character, index + 1);
      add(character);
      index = end == std::string_view::npos ? message.size() : end + 1;
      continue;
    }
    if (!is_word_character(character)) {
      add(character);
      ++index;
      continue;
    }
    std::size_t end = index;
    bool digit = false;
    while (end < message.size() && is_word_character(message[end])) {
      digit = digit || (message[end] >= '0' && message[end] <= '9');
      ++end;
    }
    if (digit) {
      add('#');
    } else {
      for (std::size_t word = index; word < end; ++word) add(message[word]);
    }
    index = end;
  }
  add('\0');
  for (const char character : file) add(character);
  for (const char character : std::to_string(line)) add(character);
  return hash == 0 ? 1 : hash;
}

// A report per shape of line, for the first shapes seen; later shapes share the last report, so
// that what strangers make grpc-core write costs a bounded table.
class CoreLineShapes {
 public:
  explicit CoreLineShapes(std::shared_ptr<const runtime::TimeSource> time)
      : reports_(runtime::folding_period, std::move(time)) {}

  runtime::RateLimitedReports<core_line_shapes + 1>& reports() { return reports_; }

  std::size_t kind_of(std::uint64_t shape) {
    for (std::size_t slot = 0; slot < shapes_.size(); ++slot) {
      std::uint64_t held = shapes_[slot].load(std::memory_order_acquire);
      if (held == 0 && shapes_[slot].compare_exchange_strong(held, shape, std::memory_order_acq_rel)) return slot;
      if (held == shape) return slot;
    }
    return shapes_.size();
  }

 private:
  std::array<std::atomic<std::uint64_t>, core_line_shapes> shapes_{};
  runtime::RateLimitedReports<core_line_shapes + 1> reports_;
};

// Never released: grpc-core's threads log up to the end of the process.
std::atomic<std::shared_ptr<CoreLineShapes>>& current_shapes() {
  static auto* const shapes = new std::atomic<std::shared_ptr<CoreLineShapes>>(
      std::make_shared<CoreLineShapes>(runtime::system_time_source()));
  return *shapes;
}

// Called on grpc-core's own threads, up to the end of the process: the logger is never released.
void log_core_line(gpr_log_func_args* args) {
  static const auto* const log = new std::shared_ptr<spdlog::logger>(logging::get(core_log_target));
  const spdlog::level::level_enum level = level_of(args->severity);
  if (!(*log)->should_log(level)) return;
  std::string_view file = args->file != nullptr ? args->file : "";
  if (const auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  const std::string_view message = args->message != nullptr ? args->message : "";
  if (level == spdlog::level::debug) {
    // Only asked for by GRPC_VERBOSITY, to see everything.
    (*log)->log(level, "{} ({}:{})", message, file, args->line);
    return;
  }
  const std::shared_ptr<CoreLineShapes> shapes = current_shapes().load();
  shapes->reports().say(shapes->kind_of(shape_of(message, file, args->line)),
                        [logger = *log, level, message = std::string(message), file = std::string(file),
                         line = args->line](std::uint64_t count) {
                          logger->log(level, "{} ({}:{}){}", message, file, line, runtime::folded_note(count));
                        });
}

}  // namespace

void route_core_logs() { gpr_set_log_function(&log_core_line); }

void fold_core_logs_on(std::shared_ptr<const runtime::TimeSource> time) {
  current_shapes().store(std::make_shared<CoreLineShapes>(std::move(time)));
}

}  // namespace quennet::rpc
