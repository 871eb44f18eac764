/*
 * Checks JSON text for syntax faults and renders values for messages. find_syntax_fault runs a
 * recursive-descent scanner that stops at the first fault and returns that fault's message with
 * the line and column from at_position. It returns an empty string when the text is well formed.
 * number_overflows tells apart numerals that from_chars finds out of range because they are too
 * large from those that are only too small. describe_float and describe_string give a double and a
 * byte string a fixed printed form, with control characters escaped.
 */
#include "http_server/detail/json_syntax.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "text/text.hpp"

namespace quennet::http_server::json_text {

std::string at_position(std::string_view message, std::string_view text, std::size_t end) {
  if (end > text.size()) end = text.size();
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t index = 0; index < end; ++index) {
    if (text[index] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  std::string out;
  out.reserve(message.size() + 32);
  out.append(message);
  out.append(" at line ");
  out.append(std::to_string(line));
  out.append(" column ");
  out.append(std::to_string(column));
  return out;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Estimates where the numeral's first significant digit sits relative to the decimal point, then
// adds the written exponent. For example, "123.4" gives 3, "0.001" gives -2, "1e400" gives 401 and
// "1e-400" gives -399. A result above 308 means too large; anything lower means too small.
bool number_overflows(std::string_view number) {
  std::size_t at = 0;
  if (at < number.size() && number[at] == '-') ++at;
  long long magnitude = 0;  // decimal exponent of the first significant digit, plus one
  bool significant = false;
  long long leading_fraction_zeros = 0;
  for (; at < number.size() && is_digit(number[at]); ++at) {
    if (number[at] != '0') significant = true;
    if (significant) ++magnitude;
  }
  if (at < number.size() && number[at] == '.') {
    for (++at; at < number.size() && is_digit(number[at]); ++at) {
      if (!significant) {
        if (number[at] != '0') {
          significant = true;
        } else {
          ++leading_fraction_zeros;
        }
      }
    }
    // The leading fraction zeros matter only when the integer part had no significant digit;
    // "12.003" keeps magnitude 2.
    if (magnitude == 0) magnitude = -leading_fraction_zeros;
  }
  // A numeral made only of zeros, such as "0e999", never overflows, whatever its exponent.
  if (!significant) return false;
  long long exponent = 0;
  bool negative_exponent = false;
  if (at < number.size() && (number[at] == 'e' || number[at] == 'E')) {
    ++at;
    if (at < number.size() && (number[at] == '+' || number[at] == '-')) negative_exponent = number[at++] == '-';
    for (; at < number.size() && is_digit(number[at]); ++at) {
      // Growth stops once the exponent reaches a million, which keeps a very long exponent from
      // overflowing long long. The remaining digits are still consumed.
      if (exponent < 1'000'000) exponent = exponent * 10 + (number[at] - '0');
    }
  }
  magnitude += negative_exponent ? -exponent : exponent;
  return magnitude > 308;
}

namespace {

// A scanner that follows the reader's grammar step by step, so that the first fault it meets and
// the offset it reports are those of a reader that stops at the first fault. `fault_end` is the
// offset whose line and column are reported.
class SyntaxScanner {
 public:
  SyntaxScanner(std::string_view text, std::size_t depth_limit) : text_(text), depth_limit_(depth_limit) {}

  std::string run() {
    if (!value(0)) return fault_;
    skip_space();
    if (index_ < text_.size()) fail_peek("trailing characters");
    return fault_;
  }

 private:
  bool at_end() const { return index_ >= text_.size(); }
  char peek() const { return text_[index_]; }
  void skip_space() {
    while (!at_end() && is_space(peek())) ++index_;
  }

  // A fault found while looking at the next byte: reported with that byte counted.
  bool fail_peek(std::string_view message) {
    // The clamp keeps faults found at the end of the text on the last byte rather than one past
    // it.
    fault_ = at_position(message, text_, std::min(index_ + 1, text_.size()));
    return false;
  }
  // A fault found after consuming the bytes up to `index_`.
  bool fail_here(std::string_view message) {
    fault_ = at_position(message, text_, index_);
    return false;
  }

  // Each array or object is handed depth + 1 and checks it before consuming its bracket. With a
  // limit of 1, "[[]]" fails at the inner '['.
  bool value(std::size_t depth) {
    skip_space();
    if (at_end()) return fail_peek("EOF while parsing a value");
    switch (peek()) {
      case 'n': return literal("null");
      case 't': return literal("true");
      case 'f': return literal("false");
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': return number();
      case '"': return string();
      case '[': return array(depth + 1);
      case '{': return object(depth + 1);
      default: return fail_peek("expected value");
    }
  }

  // The switch in value() already matched the first byte, so it is skipped. Each later byte is
  // consumed before it is compared, so "nux" reports "expected ident" at column 3 with the wrong
  // byte counted.
  bool literal(std::string_view word) {
    ++index_;
    for (std::size_t at = 1; at < word.size(); ++at) {
      if (at_end()) return fail_here("EOF while parsing a value");
      char next = text_[index_++];
      if (next != word[at]) return fail_here("expected ident");
    }
    return true;
  }

  // Accepts an optional minus, then either a lone 0 or a digit run, then an optional fraction with
  // at least one digit, then an optional exponent with an optional sign and at least one digit.
  bool number() {
    std::size_t start = index_;
    if (peek() == '-') ++index_;
    if (at_end()) return fail_here("EOF while parsing a value");
    char first = text_[index_++];
    if (first == '0') {
      // A zero followed by another digit, as in "01", is refused at the second digit.
      if (!at_end() && is_digit(peek())) return fail_peek("invalid number");
    } else if (is_digit(first)) {
      while (!at_end() && is_digit(peek())) ++index_;
    } else {
      return fail_here("invalid number");
    }
    if (!at_end() && peek() == '.') {
      ++index_;
      // "1." at the end of the text is an EOF fault, while "1.x" is an invalid number.
      if (at_end()) return fail_peek("EOF while parsing a value");
      if (!is_digit(peek())) return fail_peek("invalid number");
      while (!at_end() && is_digit(peek())) ++index_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++index_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++index_;
      if (at_end()) return fail_here("EOF while parsing a value");
      char digit = text_[index_++];
      if (!is_digit(digit)) return fail_here("invalid number");
      while (!at_end() && is_digit(peek())) ++index_;
    }
    double parsed = 0;
    // The numeral is parsed only to learn its range. A value that underflows is accepted, and only
    // a numeral judged too large by number_overflows is refused.
    auto [end, error] = std::from_chars(text_.data() + start, text_.data() + index_, parsed);
    if (error == std::errc::result_out_of_range && number_overflows(text_.substr(start, index_ - start))) {
      return fail_here("number out of range");
    }
    return true;
  }

  // Called at the opening quote. A byte sequence that text::utf8_step rejects does not stop the
  // scan: it is passed one byte at a time. The Unicode fault is reported only at the closing
  // quote, so an EOF or escape fault that comes later in the same string takes precedence.
  bool string() {
    ++index_;  // opening quote
    bool valid_utf8 = true;
    for (;;) {
      if (at_end()) return fail_here("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++index_;
        if (!valid_utf8) return fail_here("invalid unicode code point");
        return true;
      }
      if (c == '\\') {
        ++index_;
        if (!escape()) return false;
        continue;
      }
      if (c < 0x20) {
        ++index_;
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c < 0x80) {
        ++index_;
        continue;
      }
      int step = text::utf8_step(text_, index_);
      if (step < 0) {
        valid_utf8 = false;
        ++index_;
      } else {
        index_ += static_cast<std::size_t>(step);
      }
    }
  }

  // Reads exactly four hex digits at index_. Invalid digits are still consumed, so the fault
  // column falls after the fourth digit. The fault message is already stored when nullopt is
  // returned, so the caller only propagates the failure.
  std::optional<unsigned> hex_escape() {
    if (index_ + 4 > text_.size()) {
      // With fewer than four bytes left, the scanner jumps to the end, so the EOF fault points at
      // the last byte.
      index_ = text_.size();
      fail_here("EOF while parsing a string");
      return std::nullopt;
    }
    unsigned value = 0;
    bool valid = true;
    for (int digit = 0; digit < 4; ++digit) {
      int nibble = text::hex_value(text_[index_ + digit]);
      if (nibble < 0) valid = false;
      value = value * 16 + static_cast<unsigned>(nibble < 0 ? 0 : nibble);
    }
    index_ += 4;
    if (!valid) {
      fail_here("invalid escape");
      return std::nullopt;
    }
    return value;
  }

  bool escape() {
    if (at_end()) return fail_here("EOF while parsing a string");
    char kind = text_[index_++];
    switch (kind) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': return true;
      case 'u': break;
      default: return fail_here("invalid escape");
    }
    auto unit = hex_escape();
    if (!unit) return false;
    if (*unit >= 0xDC00 && *unit <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    if (*unit < 0xD800 || *unit > 0xDBFF) return true;
    // A leading surrogate must be followed by the escape of a trailing one.
    if (at_end()) return fail_here("EOF while parsing a string");
    if (peek() != '\\') {
      // The unexpected byte is consumed so that the reported column includes it.
      ++index_;
      return fail_here("unexpected end of hex escape");
    }
    ++index_;
    if (at_end()) return fail_here("EOF while parsing a string");
    if (peek() != 'u') {
      ++index_;
      return fail_here("unexpected end of hex escape");
    }
    ++index_;
    auto trailing = hex_escape();
    if (!trailing) return false;
    if (*trailing < 0xDC00 || *trailing > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    return true;
  }

  // The first pass accepts either an element or ']'. Every later element needs a ',' first, and a
  // ']' right after that comma is refused. For "[1,]" the trailing comma is reported at column 4.
  // "[]" is accepted.
  bool array(std::size_t depth) {
    if (depth > depth_limit_) return fail_peek("recursion limit exceeded");
    ++index_;
    bool first = true;
    for (;;) {
      skip_space();
      if (at_end()) return fail_peek("EOF while parsing a list");
      if (peek() == ']') {
        ++index_;
        return true;
      }
      if (!first) {
        if (peek() != ',') return fail_peek("expected `,` or `]`");
        ++index_;
        skip_space();
        if (at_end()) return fail_peek("EOF while parsing a value");
        if (peek() == ']') return fail_peek("trailing comma");
      }
      first = false;
      if (!value(depth)) return false;
    }
  }

  // Follows the same comma rules as array(). Each member needs a string key, validated like any
  // string, then a ':' and a value. value() skips the whitespace before the value itself.
  bool object(std::size_t depth) {
    if (depth > depth_limit_) return fail_peek("recursion limit exceeded");
    ++index_;
    bool first = true;
    for (;;) {
      skip_space();
      if (at_end()) return fail_peek("EOF while parsing an object");
      if (peek() == '}') {
        ++index_;
        return true;
      }
      if (!first) {
        if (peek() != ',') return fail_peek("expected `,` or `}`");
        ++index_;
        skip_space();
        if (at_end()) return fail_peek("EOF while parsing a value");
        if (peek() == '}') return fail_peek("trailing comma");
      }
      first = false;
      if (peek() != '"') return fail_peek("key must be a string");
      if (!string()) return false;
      skip_space();
      if (at_end()) return fail_peek("EOF while parsing an object");
      if (peek() != ':') return fail_peek("expected `:`");
      ++index_;
      if (!value(depth)) return false;
    }
  }

  // A view, not a copy: the text must outlive the scanner, which holds within find_syntax_fault's
  // single call.
  std::string_view text_;
  std::size_t depth_limit_;
  // The offset of the next unread byte.
  std::size_t index_ = 0;
  // Stays empty until the first fault is recorded.
  std::string fault_;
};

}  // namespace

std::string find_syntax_fault(std::string_view text, std::size_t depth_limit) {
  return SyntaxScanner(text, depth_limit).run();
}

std::string describe_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) {
    out.append("0.0");
    return out;
  }
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  auto exponent_at = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, exponent_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(exponent_at + 1);
  // from_chars does not accept a leading '+', so it is dropped first.
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // The shortest digits d1..dn with the decimal point after position `point`.
  int length = static_cast<int>(digits.size());
  int point = exponent + 1;
  int trailing_zeros = point - length;
  // Whole numbers with at most 16 integer digits are written out with a ".0" suffix.
  if (trailing_zeros >= 0 && point <= 16) {
    out.append(digits);
    out.append(static_cast<std::size_t>(trailing_zeros), '0');
    out.append(".0");
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.append(std::to_string(point - 1));
  }
  return out;
}

std::string describe_string(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  auto unicode_escape = [&out](unsigned code) {
    char buffer[16];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, code, 16);
    out.append("\\u{");
    out.append(buffer, result.ptr);
    out.push_back('}');
  };
  for (std::size_t index = 0; index < value.size(); ++index) {
    unsigned char c = static_cast<unsigned char>(value[index]);
    switch (c) {
      case '\t': out.append("\\t"); continue;
      case '\r': out.append("\\r"); continue;
      case '\n': out.append("\\n"); continue;
      case '\\': out.append("\\\\"); continue;
      case '"': out.append("\\\""); continue;
      case '\0': out.append("\\0"); continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      unicode_escape(c);
    } else if (c == 0xC2 && index + 1 < value.size() && static_cast<unsigned char>(value[index + 1]) < 0xA0) {
      // C1 control characters are shown by their code point too.
      unicode_escape(static_cast<unsigned char>(value[index + 1]));
      ++index;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace quennet::http_server::json_text
