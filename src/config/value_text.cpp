/*
 * Turns ConfigValue scalars into text for messages. describe_found_value names a value's kind and
 * shows its value, and describe_found_value_for_record words integers and floating numbers its own
 * way and passes the other kinds on. scalar_text gives the bare text, and quote_text escapes a
 * string. All four integer kinds print through the same 128-bit digit loop, and floating numbers
 * print through to_chars in fixed notation.
 */
#include "config/detail/value_text.hpp"

#include <charconv>
#include <cmath>

#include "text/text.hpp"

namespace quennet::config {

namespace {

// Digits are produced lowest first and each is put in front: 305 builds "5", "05", "305".
std::string unsigned_text(unsigned __int128 number) {
  if (number == 0) return "0";
  std::string digits;
  while (number != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(number % 10)));
    number /= 10;
  }
  return digits;
}

std::string signed_text(__int128 number) {
  if (number >= 0) return unsigned_text(static_cast<unsigned __int128>(number));
  // Negate in unsigned arithmetic so that the smallest value stays defined.
  // Appended rather than "-" + text: g++ 12 warns of a memcpy overlap that cannot happen in the latter.
  std::string text = "-";
  // ~x + 1 is the two's-complement negation: -5 becomes 5, and the most negative value maps to its
  // magnitude without overflow.
  text += unsigned_text(~static_cast<unsigned __int128>(number) + 1);
  return text;
}

// Shortest text that reads back as the same number, never in exponent form: 1.5, 2, 100000000000000000000.
std::string floating_text(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number < 0 ? "-inf" : "inf";
  // Fixed notation of extreme doubles needs a few hundred characters: the largest has 309 integer
  // digits, the smallest subnormal about 326 characters; both fit.
  char buffer[512];
  // With no precision given, to_chars writes the shortest digits that read back exactly; fixed
  // forbids exponents, so 1e20 prints as "100000000000000000000".
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

std::string integer_text(const ConfigValue& value) {
  using Kind = ConfigValue::Kind;
  // The signed kinds read signed_number; all other kinds read unsigned_number.
  if (value.kind == Kind::signed_64 || value.kind == Kind::signed_128) return signed_text(value.signed_number);
  return unsigned_text(value.unsigned_number);
}

}  // namespace

std::string describe_found_value(const ConfigValue& value) {
  using Kind = ConfigValue::Kind;
  switch (value.kind) {
    case Kind::nil: return "unit value";
    case Kind::boolean: return std::string("boolean `") + (value.boolean ? "true" : "false") + "`";
    case Kind::signed_64: return "64-bit integer `" + integer_text(value) + "`";
    case Kind::signed_128: return "128-bit integer `" + integer_text(value) + "`";
    case Kind::unsigned_64: return "64-bit unsigned integer `" + integer_text(value) + "`";
    case Kind::unsigned_128: return "128-bit unsigned integer `" + integer_text(value) + "`";
    case Kind::floating: return "floating point `" + floating_text(value.floating) + "`";
    case Kind::text: return "string " + quote_text(value.text);
    case Kind::table: return "map";
    case Kind::list: return "sequence";
  }
  // Reached only when kind holds a value outside the enumerators.
  return "unit value";
}

std::string describe_found_value_for_record(const ConfigValue& value) {
  using Kind = ConfigValue::Kind;
  switch (value.kind) {
    case Kind::signed_64:
    case Kind::unsigned_64: return "integer `" + integer_text(value) + "`";
    // The 128-bit kinds say their width after the number, e.g. "integer `5` as u128".
    case Kind::signed_128: return "integer `" + integer_text(value) + "` as i128";
    case Kind::unsigned_128: return "integer `" + integer_text(value) + "` as u128";
    case Kind::floating: {
      std::string text = floating_text(value.floating);
      // A whole number gains ".0": 2 prints as "2.0"; NaN and the infinities are left as they are.
      if (std::isfinite(value.floating) && text.find('.') == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    default: return describe_found_value(value);
  }
}

std::string scalar_text(const ConfigValue& value) {
  using Kind = ConfigValue::Kind;
  switch (value.kind) {
    case Kind::boolean: return value.boolean ? "true" : "false";
    case Kind::signed_64:
    case Kind::signed_128:
    case Kind::unsigned_64:
    case Kind::unsigned_128: return integer_text(value);
    case Kind::floating: return floating_text(value.floating);
    case Kind::text: return value.text;
    // nil, table and list have no scalar text and give an empty string.
    default: return {};
  }
}

std::string quote_text(std::string_view text) {
  std::string quoted = "\"";
  quoted.reserve(text.size() + 2);
  for (const char character : text) {
    const auto byte = static_cast<unsigned char>(character);
    switch (character) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      case '\0': quoted += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          quoted += "\\u{";
          if (byte >= 0x10) quoted += text::lower_hex_digits[byte >> 4];
          quoted += text::lower_hex_digits[byte & 0xf];
          quoted += '}';
        } else {
          quoted += character;
        }
    }
  }
  quoted += '"';
  return quoted;
}

}  // namespace quennet::config
