/*
 * Reads JSON5 text into a ConfigValue tree with a recursive-descent Parser whose state is a byte
 * offset into the text and the failure that stopped it. document() first scans the whole text for
 * invalid UTF-8 and NUL. It then reads one value between optional white space and comments and
 * requires the text to end there. value dispatches on the first character to object, array, string
 * or number, passing depth so containers nest at most depth_limit levels. Every failure goes
 * through fail, which records a message and byte offset and returns false so each caller returns
 * at once; parse_json5 turns that into a message with line and column.
 */
#include "config/detail/json5_reader.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "config/detail/config_value.hpp"
#include "text/text.hpp"

namespace quennet::config {

namespace {

// Deeper nesting has no use in a configuration, and the reader recurses once per level.
constexpr std::size_t depth_limit = 64;
// Lies above U+10FFFF, so no decoded character can equal it.
constexpr char32_t end_of_text = 0xFFFFFFFF;

// These end // comments and count as new lines in position_at.
bool is_line_terminator(char32_t code_point) {
  return code_point == '\n' || code_point == '\r' || code_point == 0x2028 || code_point == 0x2029;
}

// Unicode's white space without U+0085 (a control character here), and the byte-order mark.
bool is_space(char32_t code_point) {
  return code_point == 0xFEFF || (code_point != 0x85 && text::is_white_space(code_point));
}

bool is_digit(char32_t code_point) { return code_point >= '0' && code_point <= '9'; }

// Non-ASCII letters are not told apart from other non-ASCII characters: any of those that is no
// white space may stand in an unquoted key. The keys the edge knows are ASCII, and other keys are
// ignored, so this leniency reads no setting differently.
bool is_identifier_start(char32_t code_point) {
  return (code_point >= 'a' && code_point <= 'z') || (code_point >= 'A' && code_point <= 'Z') || code_point == '$' ||
         code_point == '_' ||
         (code_point >= 0x80 && code_point <= 0x10FFFF && (code_point < 0xD800 || code_point > 0xDFFF) &&
          !is_space(code_point));
}

bool is_identifier_part(char32_t code_point) { return is_identifier_start(code_point) || is_digit(code_point); }

// Encodes one code point. For example, 0xE9 takes the two-byte branch: 0xC0 | 3 gives 0xC3 and
// 0x80 | 0x29 gives 0xA9. Callers pass only code points already checked as characters.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// Line and column (both from 1, the column in characters) of a byte offset into well-formed UTF-8.
std::string position_at(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t index = 0; index < offset && index < text.size();) {
    char32_t code_point = 0;
    const int step = text::utf8_decode(text, index, code_point);
    // The negative step of a bad byte is turned into its length, so the scan still moves forward.
    index += static_cast<std::size_t>(step < 0 ? -step : step);
    // Skipping the carriage return of a CRLF pair makes the pair count as one line break.
    if (code_point == '\r' && index < text.size() && text[index] == '\n') continue;  // counted at the '\n'
    if (step > 0 && is_line_terminator(code_point)) {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return position_text(line, column);
}

class Parser {
 public:
  Parser(std::string_view text, const std::string& origin) : text_(text), origin_(origin) {}

  std::optional<ConfigValue> document() {
    // Lines end here as JSON5 ends them, so this check is the reader's own rather than the other
    // formats' refuse_characters.
    for (std::size_t index = 0; index < text_.size();) {
      char32_t code_point = 0;
      const int step = text::utf8_decode(text_, index, code_point);
      if (step < 0) {
        fail("invalid UTF-8", index);
        return std::nullopt;
      }
      // A value is taken as written, so a NUL in it would reach the configuration.
      if (code_point == 0) {
        fail("character U+0000 is not allowed", index);
        return std::nullopt;
      }
      index += static_cast<std::size_t>(step);
    }
    ConfigValue root;
    // White space and comments are allowed around the single top-level value, which value reads at
    // depth 0.
    if (!skip_space() || !value(root, 0) || !skip_space()) return std::nullopt;
    // Text left after the value, as in `{} {}`, is refused at its first byte.
    if (at_ < text_.size()) {
      fail("unexpected characters after the value", at_);
      return std::nullopt;
    }
    return root;
  }

  // The stored byte offset becomes a line and column only when the message is asked for.
  std::string error() const { return message_ + position_at(text_, error_at_); }

 private:
  // The code point at the reading position and its length in bytes; end_of_text and 0 at the end.
  char32_t peek(std::size_t& length) const {
    if (at_ >= text_.size()) {
      length = 0;
      return end_of_text;
    }
    char32_t code_point = 0;
    // The text passed document()'s UTF-8 check, so the decoded length is positive here.
    length = static_cast<std::size_t>(text::utf8_decode(text_, at_, code_point));
    return code_point;
  }

  char32_t peek() const {
    std::size_t length = 0;
    return peek(length);
  }

  // Compares a single byte, which is enough for the ASCII punctuation the parser looks for.
  bool at(char character) const { return at_ < text_.size() && text_[at_] == character; }

  // Always returns false, so a caller can write return fail(...). Callers return at once, so the
  // recorded failure is the one that ended parsing.
  bool fail(std::string message, std::size_t offset) {
    message_ = std::move(message);
    error_at_ = offset;
    return false;
  }

  // Fails with `expected`, or, at the end of the text, with the end as the reason.
  bool fail_here(std::string expected) {
    return fail(at_ >= text_.size() ? std::string("unexpected end of input") : std::move(expected), at_);
  }

  bool skip_space() {
    while (at_ < text_.size()) {
      std::size_t length = 0;
      const char32_t code_point = peek(length);
      if (is_space(code_point)) {
        at_ += length;
      } else if (code_point == '/' && at_ + 1 < text_.size() && text_[at_ + 1] == '/') {
        // A line comment runs up to the next line terminator and stops before it.
        at_ += 2;
        while (at_ < text_.size() && !is_line_terminator(peek(length))) at_ += length;
      } else if (code_point == '/' && at_ + 1 < text_.size() && text_[at_ + 1] == '*') {
        const std::size_t close = text_.find("*/", at_ + 2);
        if (close == std::string_view::npos) return fail("unterminated comment", at_);
        at_ = close + 2;
      } else {
        break;
      }
    }
    return true;
  }

  bool value(ConfigValue& out, std::size_t depth) {
    const char32_t code_point = peek();
    if (code_point == '{' || code_point == '[') {
      // Only containers deepen the recursion, so scalars need no check. With a limit of 64, a
      // container at depth 63 is still read.
      if (depth >= depth_limit) return fail("nesting deeper than " + std::to_string(depth_limit) + " levels", at_);
      return code_point == '{' ? object(out, depth) : array(out, depth);
    }
    if (code_point == '"' || code_point == '\'') {
      std::string text;
      if (!string(text)) return false;
      out = ConfigValue::make_text(std::move(text), origin_);
      return true;
    }
    // A leading . admits numbers such as .5, and a leading + is allowed.
    if (is_digit(code_point) || code_point == '+' || code_point == '-' || code_point == '.') return number(out);
    const std::size_t start = at_;
    std::size_t length = 0;
    while (is_identifier_part(peek(length))) at_ += length;
    const std::string_view word = text_.substr(start, at_ - start);
    if (word == "true" || word == "false") {
      out = ConfigValue::make_boolean(word == "true", origin_);
      return true;
    }
    if (word == "null") {
      out = ConfigValue::make_nil(origin_);
      return true;
    }
    // Rewinding lets number read Infinity and NaN itself. It also makes an error point at the
    // word's first character, as with `yes`.
    at_ = start;
    if (word == "Infinity" || word == "NaN") return number(out);
    return fail_here("expected a value");
  }

  // Entered on '{'. Each comma leads back to the test for '}', so {} and {"a": 1,} both pass,
  // while {,} fails with expected a key.
  bool object(ConfigValue& out, std::size_t depth) {
    ++at_;
    out = ConfigValue::make_table(origin_);
    while (true) {
      if (!skip_space()) return false;
      if (at('}')) {
        ++at_;
        return true;
      }
      // The key's start is kept so a duplicate is reported where the second occurrence begins.
      const std::size_t key_start = at_;
      std::string key;
      if (!object_key(key)) return false;
      // Refused rather than letting the later value silently win, as in JSON.
      if (out.table.count(key) != 0) return fail("duplicate key `" + key + "`", key_start);
      if (!skip_space()) return false;
      if (!at(':')) return fail_here("expected `:` after the key");
      ++at_;
      ConfigValue child;
      if (!skip_space() || !value(child, depth + 1) || !skip_space()) return false;
      // The key was checked for absence above, so this emplace always inserts.
      out.table.emplace(std::move(key), std::move(child));
      if (at(',')) {
        ++at_;
      } else if (at('}')) {
        ++at_;
        return true;
      } else {
        return fail_here("expected `,` or `}`");
      }
    }
  }

  // Same shape as object without keys: [1,] passes, while [,] fails with expected a value.
  bool array(ConfigValue& out, std::size_t depth) {
    ++at_;
    out = ConfigValue::make_list(origin_);
    while (true) {
      if (!skip_space()) return false;
      if (at(']')) {
        ++at_;
        return true;
      }
      ConfigValue child;
      if (!value(child, depth + 1) || !skip_space()) return false;
      out.list.push_back(std::move(child));
      if (at(',')) {
        ++at_;
      } else if (at(']')) {
        ++at_;
        return true;
      } else {
        return fail_here("expected `,` or `]`");
      }
    }
  }

  bool object_key(std::string& key) {
    if (at('"') || at('\'')) return string(key);
    const std::size_t start = at_;
    while (true) {
      char32_t code_point = 0;
      std::size_t length = 0;
      if (at('\\')) {
        const std::size_t escape = at_;
        ++at_;
        if (!at('u')) return fail("invalid escape sequence in a key", escape);
        ++at_;
        if (!hex_digits(4, code_point)) return fail("invalid escape sequence in a key", escape);
        if (!(key.empty() ? is_identifier_start(code_point) : is_identifier_part(code_point))) {
          return fail("invalid escape sequence in a key", escape);
        }
      } else {
        code_point = peek(length);
        if (!(key.empty() ? is_identifier_start(code_point) : is_identifier_part(code_point))) break;
        at_ += length;
      }
      append_utf8(key, code_point);
    }
    // Nothing read means the first character could start no key, such as a comma or a digit.
    if (at_ == start) return fail_here("expected a key");
    return true;
  }

  // Reads `count` hexadecimal digits at the reading position.
  bool hex_digits(std::size_t count, char32_t& value) {
    value = 0;
    for (std::size_t index = 0; index < count; ++index) {
      const int digit = at_ < text_.size() ? text::hex_value(text_[at_]) : -1;
      if (digit < 0) return false;
      value = value * 16 + static_cast<char32_t>(digit);
      ++at_;
    }
    return true;
  }

  bool string(std::string& out) {
    // Entered on either quote. The other quote character is ordinary inside the string, and other
    // bytes are copied one at a time, so multi-byte characters pass through whole.
    const char quote = text_[at_];
    const std::size_t start = at_;
    ++at_;
    while (true) {
      if (at_ >= text_.size()) return fail("unterminated string", start);
      const char character = text_[at_];
      if (character == quote) {
        ++at_;
        return true;
      }
      // A raw line break is refused; a string spans lines only through an escaped line break.
      if (character == '\n' || character == '\r') return fail("line break in a string", at_);
      if (character != '\\') {
        out += character;
        ++at_;
        continue;
      }
      const std::size_t escape = at_;
      ++at_;
      std::size_t length = 0;
      const char32_t code_point = peek(length);
      switch (code_point) {
        case end_of_text: return fail("unterminated string", start);
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '0':
          // \0 must not be followed by a digit, and escaped digits 1 to 9 are refused below.
          if (at_ + 1 < text_.size() && is_digit(static_cast<unsigned char>(text_[at_ + 1]))) {
            return fail("invalid escape sequence", escape);
          }
          out += '\0';
          break;
        case 'x':
        case 'u': {
          ++at_;
          char32_t unit = 0;
          if (!hex_digits(code_point == 'x' ? 2 : 4, unit)) return fail("invalid escape sequence", escape);
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            char32_t low = 0;
            // A lone half of a surrogate pair is no character and has no UTF-8 form.
            if (!at('\\') || at_ + 1 >= text_.size() || text_[at_ + 1] != 'u') {
              return fail("invalid Unicode escape", escape);
            }
            at_ += 2;
            if (!hex_digits(4, low) || low < 0xDC00 || low > 0xDFFF) return fail("invalid Unicode escape", escape);
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return fail("invalid Unicode escape", escape);
          }
          append_utf8(out, unit);
          // hex_digits has already moved past the digits, so this skips the shared advance after
          // the switch.
          continue;
        }
        case '\r':
          // A line continuation: the escaped line break is dropped.
          if (at_ + 1 < text_.size() && text_[at_ + 1] == '\n') ++at_;
          // For CRLF, the step above plus the advance by the carriage return's length below moves
          // past both bytes.
          break;
        case '\n':
        case 0x2028:
        case 0x2029: break;
        default:
          if (is_digit(code_point)) return fail("invalid escape sequence", escape);
          // Any other escaped character stands for itself.
          out.append(text_.substr(at_, length));
          break;
      }
      // length is the escaped character's size in bytes; the end of text, where it is 0, returned
      // earlier.
      at_ += length;
    }
  }

  // Reads an optional sign, then Infinity, NaN, a hexadecimal integer or a decimal number.
  // Integral text becomes an integer value when parse_integer_text or make_integer accepts it, and
  // anything else becomes a double.
  bool number(ConfigValue& out) {
    const std::size_t start = at_;
    const bool negative = at('-');
    if (at('+') || at('-')) ++at_;
    bool integral = true;
    std::optional<ConfigValue> integer;
    double floating = 0.0;
    if (text_.substr(at_, 8) == "Infinity") {
      at_ += 8;
      integral = false;
      floating = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    } else if (text_.substr(at_, 3) == "NaN") {
      at_ += 3;
      integral = false;
      // A sign before NaN is accepted and has no effect.
      floating = std::numeric_limits<double>::quiet_NaN();
    } else if (at('0') && at_ + 1 < text_.size() && (text_[at_ + 1] == 'x' || text_[at_ + 1] == 'X')) {
      at_ += 2;
      // The 128-bit magnitude leaves room beyond 64 bits so make_integer decides the range.
      // approximate follows the same digits as a double in case no integer results.
      unsigned __int128 magnitude = 0;
      bool overflow = false;
      double approximate = 0.0;
      const std::size_t digits = at_;
      for (int digit = 0; at_ < text_.size() && (digit = text::hex_value(text_[at_])) >= 0; ++at_) {
        // A non-zero top nibble means the next digit would pass 128 bits, which first happens at
        // the 33rd significant hex digit.
        if (magnitude >> 124 != 0) overflow = true;
        magnitude = magnitude * 16 + static_cast<unsigned>(digit);
        approximate = approximate * 16 + digit;
      }
      if (at_ == digits) return fail("invalid number", start);
      if (!overflow) integer = make_integer(negative, magnitude, origin_);
      // Beyond 128 bits a number is kept as a floating-point one, as in JSON.
      if (!integer) {
        integral = false;
        floating = negative ? -approximate : approximate;
      }
    } else {
      std::size_t digits = 0;
      if (at('0')) {
        ++at_;
        ++digits;
        // A 0 followed by another digit, as in 012, is refused, while 0 and 0.5 pass.
        if (is_digit(peek())) return fail("leading zeros are not allowed", start);
      }
      for (; is_digit(peek()); ++at_) ++digits;
      if (at('.')) {
        integral = false;
        for (++at_; is_digit(peek()); ++at_) ++digits;
      }
      // digits counts both sides of the point, so 5. and .5 pass while . and a bare sign fail.
      if (digits == 0) return fail("invalid number", start);
      if (at('e') || at('E')) {
        integral = false;
        ++at_;
        if (at('+') || at('-')) ++at_;
        // An exponent needs at least one digit, so 1e and 1e+ fail.
        if (!is_digit(peek())) return fail("invalid number", start);
        while (is_digit(peek())) ++at_;
      }
      const std::string_view written = text_.substr(start, at_ - start);
      // Only text with no point and no exponent is tried as an integer. If parse_integer_text
      // gives none, the same text is read again as a double.
      if (integral) integer = parse_integer_text(written, origin_);
      if (!integer) {
        integral = false;
        const std::optional<double> parsed = parse_floating_text(written);
        if (!parsed) return fail("number out of range", start);
        floating = *parsed;
      }
    }
    // A number must not run into a word, so 12abc and 0x1G fail at the number's start.
    if (is_identifier_part(peek())) return fail("invalid number", start);
    out = integer ? std::move(*integer) : ConfigValue::make_floating(floating, origin_);
    // A text key receives the number as it was written.
    out.raw_text = std::string(text_.substr(start, at_ - start));
    return true;
  }

  // A view of the caller's text and a reference to its file name; both must outlive the Parser.
  std::string_view text_;
  const std::string& origin_;
  // at_ and error_at_ are byte offsets into text_; error() turns error_at_ into a line and column.
  std::size_t at_ = 0;
  std::string message_;
  std::size_t error_at_ = 0;
};

}  // namespace

FileParseResult parse_json5(std::string_view text, const std::string& file_name) {
  // The Parser borrows text and file_name, both of which live for the whole call.
  Parser parser(text, file_name);
  std::optional<ConfigValue> root = parser.document();
  if (!root) return parse_failure(parser.error(), file_name);
  return {std::move(root), {}};
}

}  // namespace quennet::config
