#include "evaluator/json_writer.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quennet::evaluator {
namespace {

template <typename Integer>
void write_integer(std::string& out, Integer number) {
  char buffer[24];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, end);
}

// One open array or object while writing; objects carry their members in name order.
struct OpenContainer {
  const boost::json::array* array = nullptr;
  std::vector<const boost::json::key_value_pair*> members;
  std::size_t next = 0;

  std::size_t size() const { return array != nullptr ? array->size() : members.size(); }
};

// Writes a scalar, or opens a container and returns true when it has to be filled.
bool write_or_open(std::string& out, const boost::json::value& value, std::vector<OpenContainer>& open) {
  switch (value.kind()) {
    case boost::json::kind::null: out += "null"; return false;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; return false;
    case boost::json::kind::int64: write_integer(out, value.get_int64()); return false;
    case boost::json::kind::uint64: write_integer(out, value.get_uint64()); return false;
    case boost::json::kind::double_: write_json_double(out, value.get_double()); return false;
    case boost::json::kind::string: {
      const auto& text = value.get_string();
      write_json_string(out, std::string_view(text.data(), text.size()));
      return false;
    }
    case boost::json::kind::array: {
      const auto& array = value.get_array();
      if (array.empty()) {
        out += "[]";
        return false;
      }
      out += '[';
      OpenContainer container;
      container.array = &array;
      open.push_back(std::move(container));
      return true;
    }
    case boost::json::kind::object: {
      const auto& object = value.get_object();
      if (object.empty()) {
        out += "{}";
        return false;
      }
      out += '{';
      OpenContainer container;
      container.members.reserve(object.size());
      for (const auto& member : object) container.members.push_back(&member);
      std::sort(container.members.begin(), container.members.end(),
                [](const boost::json::key_value_pair* left, const boost::json::key_value_pair* right) {
                  return std::string_view(left->key().data(), left->key().size()) <
                         std::string_view(right->key().data(), right->key().size());
                });
      open.push_back(std::move(container));
      return true;
    }
  }
  return false;
}

}  // namespace

namespace {

// Whether any of the eight bytes is below 0x20, a quote or a backslash. Bytes from 0x80 up never
// count: they pass as they are.
bool word_needs_escape(std::uint64_t word) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const std::uint64_t below_space = (word - ones * 0x20) & ~word;
  const std::uint64_t quote = word ^ (ones * '"');
  const std::uint64_t backslash = word ^ (ones * '\\');
  return (((below_space) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs) != 0;
}

// One look-up per byte rather than three comparisons: keys and variants are short texts, mostly
// read byte by byte.
constexpr std::array<bool, 256> escaped_bytes = [] {
  std::array<bool, 256> table{};
  for (std::size_t byte = 0; byte < 0x20; ++byte) table[byte] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

bool byte_needs_escape(unsigned char byte) noexcept { return escaped_bytes[byte]; }

// The length of the prefix that is written as it is.
std::size_t plain_prefix(const char* data, std::size_t size) noexcept {
  std::size_t index = 0;
  for (; index + 8 <= size; index += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + index, sizeof word);
    if (word_needs_escape(word)) break;
  }
  // The bytes after the last whole word of a text of eight or more: one word that ends with the text,
  // overlapping bytes already found plain.
  if (index < size && size >= 8 && index + 8 > size) {
    std::uint64_t word;
    std::memcpy(&word, data + size - 8, sizeof word);
    if (!word_needs_escape(word)) return size;
  }
  while (index < size && !byte_needs_escape(static_cast<unsigned char>(data[index]))) ++index;
  return index;
}

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
  // The engine's own digits: it uses nothing of the program's text helpers.
  static constexpr char hex_digits[] = "0123456789abcdef";
  std::size_t plain = plain_prefix(text.data(), text.size());
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  if (plain == text.size()) {
    out.append(text);
    out += '"';
    return;
  }
  std::size_t plain_start = 0;
  for (std::size_t index = plain; index < text.size(); ++index) {
    const auto byte = static_cast<unsigned char>(text[index]);
    if (!byte_needs_escape(byte)) continue;
    out.append(text.data() + plain_start, index - plain_start);
    plain_start = index + 1;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', hex_digits[byte >> 4], hex_digits[byte & 0x0F]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text.data() + plain_start, text.size() - plain_start);
  out += '"';
}

void write_json_double(std::string& out, double number) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  if (number == 0.0) {
    out += std::signbit(number) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e-07", then laid out anew.
  char scientific[40];
  auto [end, error] = std::to_chars(scientific, scientific + sizeof scientific, number, std::chars_format::scientific);
  const char* cursor = scientific;
  if (*cursor == '-') {
    out += '-';
    ++cursor;
  }
  char digits[24];
  int digit_count = 0;
  while (cursor != end && *cursor != 'e') {
    if (*cursor != '.') digits[digit_count++] = *cursor;
    ++cursor;
  }
  int exponent = 0;
  if (cursor != end) {
    ++cursor;  // 'e'
    if (*cursor == '+') ++cursor;
    std::from_chars(cursor, end, exponent);
  }
  // The value is 0.d1d2d3... times 10^point.
  const int point = exponent + 1;
  if (digit_count <= point && point <= 16) {
    out.append(digits, digit_count);
    out.append(static_cast<std::size_t>(point - digit_count), '0');
    out += ".0";
  } else if (0 < point && point <= 16) {
    out.append(digits, point);
    out += '.';
    out.append(digits + point, digit_count - point);
  } else if (-5 < point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, digit_count);
  } else {
    out += digits[0];
    if (digit_count > 1) {
      out += '.';
      out.append(digits + 1, digit_count - 1);
    }
    out += 'e';
    write_integer(out, point - 1);
  }
}

void write_json_value(std::string& out, const boost::json::value& value) {
  std::vector<OpenContainer> open;
  write_or_open(out, value, open);
  while (!open.empty()) {
    OpenContainer& container = open.back();
    if (container.next == container.size()) {
      out += container.array != nullptr ? ']' : '}';
      open.pop_back();
      continue;
    }
    if (container.next > 0) out += ',';
    const boost::json::value* item;
    if (container.array != nullptr) {
      item = &(*container.array)[container.next];
    } else {
      const auto* member = container.members[container.next];
      write_json_string(out, std::string_view(member->key().data(), member->key().size()));
      out += ':';
      item = &member->value();
    }
    ++container.next;
    write_or_open(out, *item, open);  // may grow `open`; `container` is not used after this
  }
}

std::string to_json_text(const boost::json::value& value) {
  std::string out;
  write_json_value(out, value);
  return out;
}

}  // namespace quennet::evaluator
