/*
 * Checks PatternEncoder, JsonEncoder and append_json_string by formatting hand-built spdlog
 * messages. PatternEncoder expands brace placeholders, refuses bad patterns at construction with
 * std::invalid_argument, escapes control characters in message and target, and writes {d} as local
 * time with a numeric offset, which the FixedTimeZone fixture makes predictable by pinning TZ.
 */
#include "logging/detail/encoders.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

namespace quennet::logging {
namespace {

// Returns exactly the bytes written to spdlog's buffer.
std::string format_with(spdlog::formatter& encoder, const spdlog::details::log_msg& message) {
  spdlog::memory_buf_t buffer;
  encoder.format(message, buffer);
  return std::string(buffer.data(), buffer.size());
}

// The fixed thread id makes {T} and {thread} print 4242.
spdlog::details::log_msg make_message(spdlog::level::level_enum level, std::string_view text,
                                      std::string_view target = "quennet::config") {
  spdlog::details::log_msg message(target, level, text);
  message.thread_id = 4242;
  return message;
}

// Fixes the local time zone for the test so that the written offset is known.
class FixedTimeZone : public ::testing::Test {
 protected:
  // tzset makes the C library reread TZ before the next local-time conversion.
  void use_zone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  // Restores or removes TZ as it was when the fixture was built.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_ = [] {
    const char* zone = std::getenv("TZ");
    return zone ? std::optional<std::string>(zone) : std::nullopt;
  }();
};

// Six levels give five words: critical prints ERROR like err.
TEST(PatternEncoder, LevelsPrintInUpperCase) {
  const struct {
    spdlog::level::level_enum level;
    const char* expected;
  } cases[] = {
      {spdlog::level::err, "ERROR"},   {spdlog::level::warn, "WARN"},   {spdlog::level::info, "INFO"},
      {spdlog::level::debug, "DEBUG"}, {spdlog::level::trace, "TRACE"}, {spdlog::level::critical, "ERROR"},
  };
  PatternEncoder encoder("{l}");
  for (const auto& entry : cases) {
    EXPECT_EQ(format_with(encoder, make_message(entry.level, "x")), entry.expected);
  }
}

// Short and long names print alike, a doubled brace prints one brace, and spdlog % flags and
// braces or % in the message are literal.
TEST(PatternEncoder, ExpandsEveryPlaceholderAndKeepsLiteralText) {
  const struct {
    const char* pattern;
    const char* expected;
  } cases[] = {
      {"{l} {t} - {m}{n}", "WARN quennet::config - disk 100% full {}\n"},
      {"[{level}] {target}: {message}", "[WARN] quennet::config: disk 100% full {}"},
      {"{T}|{thread}", "4242|4242"},
      {"{{literal}} %v %l", "{literal} %v %l"},
      {"", ""},
  };
  for (const auto& entry : cases) {
    PatternEncoder encoder(entry.pattern);
    EXPECT_EQ(format_with(encoder, make_message(spdlog::level::warn, "disk 100% full {}")), entry.expected)
        << entry.pattern;
  }
}

// The offset counts bytes from the pattern start, so the lone '}' after 'text ' is at 5; {d(%Y)}
// is refused as an unknown placeholder, not read as a date format.
TEST(PatternEncoder, RefusesMalformedPatterns) {
  const struct {
    const char* pattern;
    const char* error_part;
  } cases[] = {
      {"{x}", "unknown placeholder '{x}'"},    {"{}", "unknown placeholder '{}'"}, {"{m", "unclosed '{' at offset 0"},
      {"text } more", "lone '}' at offset 5"}, {"{d(%Y)}", "unknown placeholder"},
  };
  for (const auto& entry : cases) {
    try {
      PatternEncoder encoder(entry.pattern);
      ADD_FAILURE() << "accepted " << entry.pattern;
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(entry.error_part), std::string::npos) << error.what();
    }
  }
}

// A value that reaches a log line (a flag key from a request, say) must not start a line of its own.
TEST(PatternEncoder, EscapesControlCharactersInTheMessageAndTarget) {
  const struct {
    std::string message;
    std::string expected;
  } cases[] = {
      {"Feature 'a\nERROR x - forged' NOT in cache", "Feature 'a\\nERROR x - forged' NOT in cache"},
      {"cr\rtab\tend", "cr\\rtab\\tend"},
      {std::string("nul\0bell\x07"
                   "esc\x1b[2Jdel\x7f",
                   20),
       "nul\\u{0}bell\\u{7}esc\\u{1b}[2Jdel\\u{7f}"},
      {"next line \xC2\x85 c1 \xC2\x9b", "next line \\u{85} c1 \\u{9b}"},
      {"separators \xE2\x80\xA8 and \xE2\x80\xA9", "separators \\u{2028} and \\u{2029}"},
      {"kept: caf\xC3\xA9 \xC2\xA0 \xE2\x80\xA7 \\n {} \xFF \xC2",
       "kept: caf\xC3\xA9 \xC2\xA0 \xE2\x80\xA7 \\n {} \xFF \xC2"},
  };
  PatternEncoder encoder("{t}|{m}{n}");
  for (const auto& entry : cases) {
    EXPECT_EQ(format_with(encoder, make_message(spdlog::level::info, entry.message)),
              "quennet::config|" + entry.expected + "\n")
        << entry.message;
  }
  // The target goes through the same escaping as the message.
  EXPECT_EQ(format_with(encoder, make_message(spdlog::level::info, "m", "bad\ntarget")), "bad\\ntarget|m\n");
}

// The clone must format with the original's pattern.
TEST(PatternEncoder, CloneFormatsAlike) {
  PatternEncoder encoder("{l}:{m}");
  auto copy = encoder.clone();
  EXPECT_EQ(format_with(*copy, make_message(spdlog::level::info, "hi")), "INFO:hi");
}

// POSIX TZ offsets count hours west of UTC, so XYZ-2 prints +02:00 and XYZ+5:30 prints -05:30.
TEST_F(FixedTimeZone, DateIsRfc3339LocalTimeWithOffset) {
  // 2024-05-01T10:34:56.789Z
  const auto instant = spdlog::log_clock::time_point(std::chrono::milliseconds(1714559696789LL));
  const struct {
    const char* zone;
    const char* expected;
  } cases[] = {
      {"UTC0", "2024-05-01T10:34:56.789+00:00"},
      {"XYZ-2", "2024-05-01T12:34:56.789+02:00"},
      {"XYZ+5:30", "2024-05-01T05:04:56.789-05:30"},
  };
  for (const auto& entry : cases) {
    use_zone(entry.zone);
    PatternEncoder encoder("{d}");
    auto message = make_message(spdlog::level::info, "x");
    message.time = instant;
    EXPECT_EQ(format_with(encoder, message), entry.expected) << entry.zone;
  }
}

// The three instants are .001 and .999 of one second and .000 of the next, so reused text for a
// second must still get fresh milliseconds and roll over.
TEST_F(FixedTimeZone, CachedSecondStillTakesNewMilliseconds) {
  use_zone("UTC0");
  PatternEncoder encoder("{d}");
  auto message = make_message(spdlog::level::info, "x");
  message.time = spdlog::log_clock::time_point(std::chrono::milliseconds(1714559696001LL));
  EXPECT_EQ(format_with(encoder, message), "2024-05-01T10:34:56.001+00:00");
  message.time = spdlog::log_clock::time_point(std::chrono::milliseconds(1714559696999LL));
  EXPECT_EQ(format_with(encoder, message), "2024-05-01T10:34:56.999+00:00");
  message.time = spdlog::log_clock::time_point(std::chrono::milliseconds(1714559697000LL));
  EXPECT_EQ(format_with(encoder, message), "2024-05-01T10:34:57.000+00:00");
}

TEST(JsonString, EscapesWhatJsonRequires) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
      {"line\nnext\r\ttab\b\f", "\"line\\nnext\\r\\ttab\\b\\f\""},
      {std::string("nul\0bell\x07", 9), "\"nul\\u0000bell\\u0007\""},
      {"\x1f\x7f", "\"\\u001f\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
      {"cut \xE2\x82", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong \xC0\xAF", "\"overlong \xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate \xED\xA0\x80", "\"surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"too high \xF4\x90\x80\x80", "\"too high \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"", "\"\""},
  };
  for (const auto& entry : cases) {
    spdlog::memory_buf_t buffer;
    append_json_string(entry.text, buffer);
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), entry.expected) << entry.text;
  }
}

// Fields come in the order time, level, target, message, and a newline ends the object.
TEST_F(FixedTimeZone, JsonEncoderWritesOneObjectPerLine) {
  use_zone("UTC0");
  JsonEncoder encoder;
  auto message = make_message(spdlog::level::debug, "a \"quoted\"\nvalue", "quennet::grpc_client");
  message.time = spdlog::log_clock::time_point(std::chrono::milliseconds(1714559696789LL));
  EXPECT_EQ(format_with(encoder, message),
            "{\"time\":\"2024-05-01T10:34:56.789+00:00\",\"level\":\"DEBUG\",\"target\":\"quennet::grpc_client\","
            "\"message\":\"a \\\"quoted\\\"\\nvalue\"}\n");
}

}  // namespace
}  // namespace quennet::logging
