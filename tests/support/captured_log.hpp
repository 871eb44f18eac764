// Collects what one logger target writes while the fixture lives, as "LEVEL|message" lines.
#pragma once

#include "logging/logging.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quennet::handlers::testing {

// Shares the logger returned by logging::get(target), so it captures everything written to that
// target by any code while it lives.
class CapturedLog {
 public:
  // The sink is appended beside the logger's existing sinks, which keep writing as before.
  explicit CapturedLog(std::string_view target) : logger_(logging::get(target)), sink_(std::make_shared<Sink>()) {
    logger_->sinks().push_back(sink_);
  }
  // Only this sink is removed. Copying is deleted so that one sink is never removed twice.
  ~CapturedLog() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }

 private:
  // base_sink serializes writes with its own mutex. lines_mutex separately guards reads made
  // through lines().
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_mutex;
    std::vector<std::string> lines;

    void sink_it_(const spdlog::details::log_msg& message) override {
      std::string line(spdlog::level::to_string_view(message.level).data(),
                       spdlog::level::to_string_view(message.level).size());
      line += '|';
      line.append(message.payload.data(), message.payload.size());
      std::lock_guard lock(lines_mutex);
      lines.push_back(std::move(line));
    }
    // Lines are stored directly in memory, so there is nothing to flush.
    void flush_() override {}
  };

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace quennet::handlers::testing
