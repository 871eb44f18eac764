/*
 * Builds and edits the tree that configuration sources are merged into, and turns written text
 * into typed values. The factories start from a default value (kind nil, every field empty) and
 * set the kind, payload and origin. set_path walks a dotted key, creating or replacing tables on
 * the way. parse_integer_text gathers a 128-bit magnitude and hands it to make_integer, which
 * picks the narrowest kind, while split_text_list and parse_floating_text serve sources that
 * deliver flat text.
 */
#include "config/detail/config_value.hpp"

#include <charconv>
#include <limits>
#include <utility>

namespace quennet::config {

ConfigValue ConfigValue::make_nil(std::string origin) {
  ConfigValue value;
  value.origin = std::move(origin);
  return value;
}

ConfigValue ConfigValue::make_boolean(bool boolean, std::string origin) {
  ConfigValue value;
  value.kind = Kind::boolean;
  value.boolean = boolean;
  value.origin = std::move(origin);
  return value;
}

ConfigValue ConfigValue::make_signed(std::int64_t number, std::string origin) {
  ConfigValue value;
  value.kind = Kind::signed_64;
  value.signed_number = number;
  value.origin = std::move(origin);
  return value;
}

ConfigValue ConfigValue::make_unsigned(std::uint64_t number, std::string origin) {
  ConfigValue value;
  value.kind = Kind::unsigned_64;
  value.unsigned_number = number;
  value.origin = std::move(origin);
  return value;
}

ConfigValue ConfigValue::make_floating(double number, std::string origin) {
  ConfigValue value;
  value.kind = Kind::floating;
  value.floating = number;
  value.origin = std::move(origin);
  return value;
}

ConfigValue ConfigValue::make_text(std::string text, std::string origin) {
  ConfigValue value;
  value.kind = Kind::text;
  value.text = std::move(text);
  value.origin = std::move(origin);
  return value;
}

ConfigValue ConfigValue::make_table(std::string origin) {
  ConfigValue value;
  value.kind = Kind::table;
  value.origin = std::move(origin);
  return value;
}

ConfigValue ConfigValue::make_list(std::string origin) {
  ConfigValue value;
  value.kind = Kind::list;
  value.origin = std::move(origin);
  return value;
}

// Each pass takes the name before the next "." and descends into it: for "a.b.c" it goes into a,
// then into b, and assigns c. A missing name is inserted as nil by operator[], so the next pass
// turns it into a table that carries the origin of the value being set.
void ConfigValue::set_path(std::string_view path, ConfigValue value) {
  ConfigValue* current = this;
  while (true) {
    if (current->kind != Kind::table) {
      // A higher source that sets a key inside something that is not a table replaces it.
      std::string origin = value.origin;
      *current = make_table(std::move(origin));
    }
    const auto dot = path.find('.');
    std::string name(path.substr(0, dot));
    if (dot == std::string_view::npos) {
      current->table[std::move(name)] = std::move(value);
      return;
    }
    current = &current->table[std::move(name)];
    path.remove_prefix(dot + 1);
  }
}

std::optional<ConfigValue> parse_integer_text(std::string_view text, const std::string& origin) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  constexpr unsigned __int128 max_magnitude = ~static_cast<unsigned __int128>(0);
  unsigned __int128 magnitude = 0;
  for (const char character : text) {
    if (character < '0' || character > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(character - '0');
    // Checks that magnitude * 10 + digit stays at or below the maximum before computing it, so the
    // 128-bit accumulator cannot wrap; any text above 2^128 - 1 is refused.
    if (magnitude > (max_magnitude - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  return make_integer(negative, magnitude, origin);
}

std::optional<ConfigValue> make_integer(bool negative, unsigned __int128 magnitude, const std::string& origin) {
  constexpr unsigned __int128 signed_64_limit = static_cast<unsigned __int128>(1) << 63;
  constexpr unsigned __int128 signed_128_limit = static_cast<unsigned __int128>(1) << 127;
  ConfigValue value;
  value.origin = origin;
  if (negative && magnitude != 0) {
    // A negative magnitude may reach 2^127, the magnitude of the smallest signed 128-bit integer;
    // up to 2^63 it fits signed_64, so -9223372036854775808 stays 64-bit.
    if (magnitude > signed_128_limit) return std::nullopt;
    value.kind = magnitude <= signed_64_limit ? ConfigValue::Kind::signed_64 : ConfigValue::Kind::signed_128;
    // Two's complement negation of the magnitude, computed unsigned to stay defined at the limit.
    value.signed_number = static_cast<__int128>(~magnitude + 1);
    return value;
  }
  // Non-negative values, including "-0" whose magnitude is 0, never become signed_128: 2^63 - 1 is
  // signed_64, 2^63 is unsigned_64, and 2^64 goes to unsigned_128.
  if (magnitude < signed_64_limit) {
    value.kind = ConfigValue::Kind::signed_64;
    value.signed_number = static_cast<__int128>(magnitude);
  } else if (magnitude <= std::numeric_limits<std::uint64_t>::max()) {
    value.kind = ConfigValue::Kind::unsigned_64;
    value.unsigned_number = magnitude;
  } else {
    value.kind = ConfigValue::Kind::unsigned_128;
    value.unsigned_number = magnitude;
  }
  return value;
}

ConfigValue split_text_list(std::string_view text, const std::string& origin) {
  ConfigValue list = ConfigValue::make_list(origin);
  while (true) {
    const std::size_t comma = text.find(',');
    list.list.push_back(ConfigValue::make_text(std::string(text.substr(0, comma)), origin));
    // The test comes after the push so the text after the last comma is kept: "a," yields "a" and
    // an empty text.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return list;
}

std::optional<double> parse_floating_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars accepts "-" but not "+", so one "+" is stripped here and a sign after it, as in
    // "+-1", is refused.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  // from_chars also takes "nan(...)" payloads; they are no number anyone writes in a setting.
  if (text.find('(') != std::string_view::npos) return std::nullopt;
  double number = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Trailing characters such as "1.5x" and results out of double's range both fail here.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

}  // namespace quennet::config
