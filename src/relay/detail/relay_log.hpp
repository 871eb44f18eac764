#pragma once

// Internal to the relay: the logger its children's admissions, streams and re-checks write to.

#include <memory>

#include "logging/logging.hpp"

namespace quennet::relay {

inline const std::shared_ptr<spdlog::logger>& relay_log() {
  static const auto log = logging::get("quennet::relay");
  return log;
}

}  // namespace quennet::relay
