#pragma once

// The two encoders an appender can use: a pattern of placeholders, or one JSON object per line.
// Both are spdlog formatters; a sink calls them under its own lock, so their caches need no lock.

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/formatter.h>

namespace quennet::logging {

// The pattern used when an appender names no encoder or a pattern encoder names no pattern.
inline constexpr std::string_view default_pattern = "{d} {l} {t} - {m}{n}";

// ERROR, WARN, INFO, DEBUG or TRACE (spdlog's "critical" prints as ERROR, the nearest level of ours).
std::string_view level_text(spdlog::level::level_enum level);

// Writes the time as RFC 3339 local time with milliseconds and a numeric offset,
// e.g. 2024-05-01T12:34:56.789+02:00. Caches the part that changes once a second.
class TimestampWriter {
 public:
  void append(spdlog::log_clock::time_point time, spdlog::memory_buf_t& destination);

 private:
  std::int64_t cached_second_ = std::numeric_limits<std::int64_t>::min();
  char date_and_time_[32] = {};  // "YYYY-MM-DDTHH:MM:SS"
  std::size_t date_and_time_length_ = 0;
  char offset_[8] = {};  // "+hh:mm"
};

// Appends `text` as a JSON string, quotes included. Bytes that are not UTF-8 become U+FFFD so
// that every line stays valid JSON whatever a message carries.
void append_json_string(std::string_view text, spdlog::memory_buf_t& destination);

// Placeholders: {d} / {date}, {l} / {level}, {t} / {target}, {m} / {message}, {T} / {thread},
// {n} (line end); "{{" and "}}" are literal braces. Other text is copied as it is. In the message
// and the target, control characters and the line separators U+2028/U+2029 are written escaped
// (\n, \r, \t, else \u{hex}) so that a logged value cannot end the line or forge another one.
class PatternEncoder final : public spdlog::formatter {
 public:
  // Throws std::invalid_argument naming the fault on an unknown placeholder or a lone brace.
  explicit PatternEncoder(std::string_view pattern);

  void format(const spdlog::details::log_msg& message, spdlog::memory_buf_t& destination) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  enum class PieceKind { literal, date, level, target, message, thread };
  struct Piece {
    PieceKind kind;
    std::string literal;
  };

  PatternEncoder() = default;

  std::vector<Piece> pieces_;
  TimestampWriter timestamp_;
};

// One JSON object per line: {"time":"<RFC 3339>","level":"INFO","target":"...","message":"..."}.
class JsonEncoder final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& message, spdlog::memory_buf_t& destination) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  TimestampWriter timestamp_;
};

}  // namespace quennet::logging
