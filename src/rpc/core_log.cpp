#include "rpc/detail/core_log.hpp"

#include <memory>
#include <string_view>

#include <grpc/support/log.h>
#include <spdlog/logger.h>

#include "logging/logging.hpp"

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

// Called on grpc-core's own threads, up to the end of the process: the logger is never released.
void log_core_line(gpr_log_func_args* args) {
  static const auto* const log = new std::shared_ptr<spdlog::logger>(logging::get(core_log_target));
  const spdlog::level::level_enum level = level_of(args->severity);
  if (!(*log)->should_log(level)) return;
  std::string_view file = args->file != nullptr ? args->file : "";
  if (const auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  const std::string_view message = args->message != nullptr ? args->message : "";
  (*log)->log(level, "{} ({}:{})", message, file, args->line);
}

}  // namespace

void route_core_logs() { gpr_set_log_function(&log_core_line); }

}  // namespace quennet::rpc
