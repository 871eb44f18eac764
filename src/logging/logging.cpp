#include "logging/logging.hpp"

#include <mutex>
#include <unordered_map>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace quennet::logging {

// Placeholder until the YAML-driven configuration lands: every target logs to standard error.
namespace {
std::mutex registry_mutex;
std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> registry;
}  // namespace

std::optional<std::string> init_from_file(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    return "cannot read logging file " + path.string();
  }
  return std::nullopt;
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  std::lock_guard lock(registry_mutex);
  auto found = registry.find(std::string(target));
  if (found != registry.end()) return found->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target),
                                                 std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  registry.emplace(std::string(target), logger);
  return logger;
}

void flush_all() {
  std::lock_guard lock(registry_mutex);
  for (auto& [name, logger] : registry) logger->flush();
}

}  // namespace quennet::logging
