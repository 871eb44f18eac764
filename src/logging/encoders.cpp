/*
 * Renders spdlog records as text lines in two formats. PatternEncoder parses its pattern once into
 * pieces, each literal text or a record field, and replays them for every record. JsonEncoder
 * writes a fixed four-key object. Both use TimestampWriter, which caches the local date, time and
 * offset for the current second. For escaping, append_pattern_value escapes only control and
 * line-separator characters, while append_json_string yields a valid JSON string from any bytes.
 */
#include "logging/detail/encoders.hpp"

#include <chrono>
#include <ctime>
#include <iterator>
#include <stdexcept>

#include <spdlog/details/log_msg.h>
#include <spdlog/fmt/fmt.h>

#include "text/text.hpp"

namespace quennet::logging {

namespace {

void append_text(std::string_view text, spdlog::memory_buf_t& destination) {
  destination.append(text.data(), text.data() + text.size());
}

// Writes `value` as two decimal digits with no terminator; callers keep it within 0..99, so 7
// gives "07".
void append_two_digits(int value, char* out) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

// Control characters (C0, DEL, C1) and the Unicode line and paragraph separators: any of them in a
// logged value could end the line or move the cursor, so a caller's text could forge log lines.
void append_escaped_control(std::uint32_t code_point, spdlog::memory_buf_t& destination) {
  switch (code_point) {
    case '\n': append_text("\\n", destination); return;
    case '\r': append_text("\\r", destination); return;
    case '\t': append_text("\\t", destination); return;
    default: fmt::format_to(std::back_inserter(destination), "\\u{{{:x}}}", code_point);
  }
}

// Copies text, escaping what append_escaped_control names; everything else, including bytes that
// are not UTF-8, stays as it is.
void append_pattern_value(std::string_view text, spdlog::memory_buf_t& destination) {
  const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
  // Bytes between escapes are appended as one run. The run is flushed just before each escape and
  // once more at the end.
  std::size_t run_start = 0;
  std::size_t index = 0;
  while (index < text.size()) {
    const unsigned char current = byte(index);
    std::size_t length = 0;
    std::uint32_t code_point = 0;
    // C0 controls and DEL are single bytes whose value is the code point itself.
    if (current < 0x20 || current == 0x7F) {
      length = 1;
      code_point = current;
    } else if (current == 0xC2 && index + 1 < text.size() && byte(index + 1) >= 0x80 && byte(index + 1) <= 0x9F) {
      length = 2;
      code_point = byte(index + 1);
    } else if (current == 0xE2 && index + 2 < text.size() && byte(index + 1) == 0x80 &&
               (byte(index + 2) == 0xA8 || byte(index + 2) == 0xA9)) {
      length = 3;
      code_point = 0x2000 | (byte(index + 2) & 0x3F);
    } else {
      ++index;
      continue;
    }
    destination.append(text.data() + run_start, text.data() + index);
    append_escaped_control(code_point, destination);
    index += length;
    run_start = index;
  }
  destination.append(text.data() + run_start, text.data() + text.size());
}

}  // namespace

// Any level outside the five mapped ones, such as spdlog's off, prints as "OFF".
std::string_view level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::err:
    case spdlog::level::critical: return "ERROR";
    default: return "OFF";
  }
}

void TimestampWriter::append(spdlog::log_clock::time_point time, spdlog::memory_buf_t& destination) {
  const auto since_epoch = time.time_since_epoch();
  // Flooring rather than truncating keeps the millisecond part within 0..999, even for times
  // before the epoch.
  const auto whole_seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - whole_seconds).count();

  // The local-time conversion runs only when the second changes. Records within the same second
  // reuse the cached date, time and offset.
  if (whole_seconds.count() != cached_second_) {
    const std::time_t seconds = static_cast<std::time_t>(whole_seconds.count());
    std::tm local{};
    localtime_r(&seconds, &local);
    const std::size_t written = std::strftime(date_and_time_, sizeof date_and_time_, "%Y-%m-%dT%H:%M:%S", &local);
    date_and_time_length_ = written;

    // tm_gmtoff counts seconds east of UTC. For example, -16200 gives -270 minutes: the sign is
    // written first, then the magnitude splits into "04:30".
    long offset_minutes = local.tm_gmtoff / 60;
    offset_[0] = offset_minutes < 0 ? '-' : '+';
    if (offset_minutes < 0) offset_minutes = -offset_minutes;
    append_two_digits(static_cast<int>(offset_minutes / 60 % 100), offset_ + 1);
    offset_[3] = ':';
    append_two_digits(static_cast<int>(offset_minutes % 60), offset_ + 4);
    cached_second_ = whole_seconds.count();
  }

  destination.append(date_and_time_, date_and_time_ + date_and_time_length_);
  // Milliseconds are written as three digits, so 7 gives ".007".
  const char fraction[4] = {'.', static_cast<char>('0' + milliseconds / 100),
                            static_cast<char>('0' + milliseconds / 10 % 10),
                            static_cast<char>('0' + milliseconds % 10)};
  destination.append(fraction, fraction + 4);
  // Six bytes: sign, two hour digits, colon, two minute digits.
  destination.append(offset_, offset_ + 6);
}

void append_json_string(std::string_view text, spdlog::memory_buf_t& destination) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD
  destination.push_back('"');
  std::size_t run_start = 0;
  std::size_t index = 0;
  const auto flush_run = [&] { destination.append(text.data() + run_start, text.data() + index); };
  while (index < text.size()) {
    const auto current = static_cast<unsigned char>(text[index]);
    // Printable ASCII other than the quote and backslash extends the run unescaped. DEL (0x7F) is
    // among these bytes, since JSON allows it raw.
    if (current >= 0x20 && current != '"' && current != '\\' && current < 0x80) {
      ++index;
      continue;
    }
    if (current >= 0x80) {
      // A well-formed multi-byte sequence is kept whole inside the run. A non-positive step marks
      // the byte as ill-formed.
      const int step = text::utf8_step(text, index);
      if (step > 0) {
        index += static_cast<std::size_t>(step);
        continue;
      }
      // Each byte of an ill-formed sequence becomes its own replacement character.
      flush_run();
      append_text(replacement, destination);
      run_start = ++index;
      continue;
    }
    flush_run();
    switch (current) {
      case '"': append_text("\\\"", destination); break;
      case '\\': append_text("\\\\", destination); break;
      case '\n': append_text("\\n", destination); break;
      case '\r': append_text("\\r", destination); break;
      case '\t': append_text("\\t", destination); break;
      case '\b': append_text("\\b", destination); break;
      case '\f': append_text("\\f", destination); break;
      default: {
        const char escaped[6] = {
            '\\', 'u', '0', '0', text::lower_hex_digits[current >> 4], text::lower_hex_digits[current & 0x0F]};
        destination.append(escaped, escaped + 6);
      }
    }
    run_start = ++index;
  }
  flush_run();
  destination.push_back('"');
}

PatternEncoder::PatternEncoder(std::string_view pattern) {
  // Adjacent literal text, escaped braces and {n} merge into one literal piece, so "a{{b{n}"
  // becomes the single literal "a{b\n".
  const auto add_literal = [this](std::string_view text) {
    if (pieces_.empty() || pieces_.back().kind != PieceKind::literal) {
      pieces_.push_back({PieceKind::literal, {}});
    }
    pieces_.back().literal.append(text);
  };
  std::size_t index = 0;
  while (index < pattern.size()) {
    const char current = pattern[index];
    if (current == '{') {
      if (index + 1 < pattern.size() && pattern[index + 1] == '{') {
        add_literal("{");
        index += 2;
        continue;
      }
      // The placeholder name runs up to the next '}'. So "{}" yields an empty name and throws as
      // unknown, while "{d" with no '}' throws as unclosed.
      const std::size_t close = pattern.find('}', index + 1);
      if (close == std::string_view::npos) {
        throw std::invalid_argument("unclosed '{' at offset " + std::to_string(index) + " (write '{{' for a brace)");
      }
      const std::string_view name = pattern.substr(index + 1, close - index - 1);
      if (name == "n") {
        add_literal("\n");
        index = close + 1;
        continue;
      }
      PieceKind kind;
      if (name == "d" || name == "date") {
        kind = PieceKind::date;
      } else if (name == "l" || name == "level") {
        kind = PieceKind::level;
      } else if (name == "t" || name == "target") {
        kind = PieceKind::target;
      } else if (name == "m" || name == "message") {
        kind = PieceKind::message;
      } else if (name == "T" || name == "thread") {
        kind = PieceKind::thread;
      } else {
        throw std::invalid_argument("unknown placeholder '{" + std::string(name) +
                                    "}' (expected {d}, {l}, {t}, {m}, {T} or {n})");
      }
      pieces_.push_back({kind, {}});
      index = close + 1;
      continue;
    }
    if (current == '}') {
      if (index + 1 < pattern.size() && pattern[index + 1] == '}') {
        add_literal("}");
        index += 2;
        continue;
      }
      throw std::invalid_argument("lone '}' at offset " + std::to_string(index) + " (write '}}' for a brace)");
    }
    // Plain text is taken in one step, up to the next brace.
    const std::size_t next = pattern.find_first_of("{}", index);
    const std::size_t end = next == std::string_view::npos ? pattern.size() : next;
    add_literal(pattern.substr(index, end - index));
    index = end;
  }
}

// Only the target and the message, which carry caller text, are escaped. Literals come from the
// checked pattern, and the thread id is digits.
void PatternEncoder::format(const spdlog::details::log_msg& message, spdlog::memory_buf_t& destination) {
  for (const Piece& piece : pieces_) {
    switch (piece.kind) {
      case PieceKind::literal: append_text(piece.literal, destination); break;
      case PieceKind::date: timestamp_.append(message.time, destination); break;
      case PieceKind::level: append_text(level_text(message.level), destination); break;
      case PieceKind::target:
        append_pattern_value(std::string_view(message.logger_name.data(), message.logger_name.size()), destination);
        break;
      case PieceKind::message:
        append_pattern_value(std::string_view(message.payload.data(), message.payload.size()), destination);
        break;
      case PieceKind::thread: {
        const fmt::format_int digits(message.thread_id);
        destination.append(digits.data(), digits.data() + digits.size());
        break;
      }
    }
  }
}

std::unique_ptr<spdlog::formatter> PatternEncoder::clone() const {
  // make_unique cannot reach the private default constructor. Only the pieces are copied; the
  // copy's TimestampWriter starts with an empty cache and fills it on its first record.
  auto copy = std::unique_ptr<PatternEncoder>(new PatternEncoder());
  copy->pieces_ = pieces_;
  return copy;
}

void JsonEncoder::format(const spdlog::details::log_msg& message, spdlog::memory_buf_t& destination) {
  // Time and level go out unescaped, since both are built from digits and fixed words. The target
  // and message go through append_json_string, which supplies their quotes.
  append_text("{\"time\":\"", destination);
  timestamp_.append(message.time, destination);
  append_text("\",\"level\":\"", destination);
  append_text(level_text(message.level), destination);
  append_text("\",\"target\":", destination);
  append_json_string(std::string_view(message.logger_name.data(), message.logger_name.size()), destination);
  append_text(",\"message\":", destination);
  append_json_string(std::string_view(message.payload.data(), message.payload.size()), destination);
  append_text("}\n", destination);
}

// The encoder's only state is its timestamp cache, so a fresh instance serves as an equivalent
// copy.
std::unique_ptr<spdlog::formatter> JsonEncoder::clone() const { return std::make_unique<JsonEncoder>(); }

}  // namespace quennet::logging
