#include "evaluator/unicode_classes.hpp"

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <utility>

namespace quennet::evaluator {
namespace {

struct Range {
  std::uint32_t first;
  std::uint32_t last;
};

// The White_Space property (as the program's text helpers have it; the engine uses none of them).
constexpr Range white_space[] = {{0x09, 0x0D},     {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},
                                 {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F},
                                 {0x205F, 0x205F}, {0x3000, 0x3000}};

// The word characters that no general category RE2 knows covers: the join controls and the
// alphabetic symbols (circled, squared and negative Latin letters).
constexpr Range word_extras[] = {
    {0x200C, 0x200D}, {0x24B6, 0x24E9}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169}, {0x1F170, 0x1F189}};

// The general categories that make up the rest of a word character.
constexpr std::string_view word_categories[] = {"L", "M", "Nd", "Pc", "Nl"};

void append_code_point(std::string& out, std::uint32_t code_point) {
  char buffer[16];
  const int length = std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(code_point));
  out.append(buffer, static_cast<std::size_t>(length));
}

void append_range(std::string& out, std::uint32_t first, std::uint32_t last) {
  append_code_point(out, first);
  if (last != first) {
    out += '-';
    append_code_point(out, last);
  }
}

template <std::size_t N>
std::string class_items(const Range (&ranges)[N]) {
  std::string out;
  for (const Range& range : ranges) append_range(out, range.first, range.last);
  return out;
}

// Items of every code point outside the (sorted, disjoint) ranges.
template <std::size_t N>
std::string complement_items(const Range (&ranges)[N]) {
  std::string out;
  std::uint32_t next = 0;
  for (const Range& range : ranges) {
    if (range.first > next) append_range(out, next, range.first - 1);
    next = range.last + 1;
  }
  if (next <= 0x10FFFF) append_range(out, next, 0x10FFFF);
  return out;
}

const std::string& white_space_items() {
  static const std::string items = class_items(white_space);
  return items;
}

const std::string& non_white_space_items() {
  static const std::string items = complement_items(white_space);
  return items;
}

const std::string& word_items() {
  static const std::string items = [] {
    std::string out;
    for (std::string_view category : word_categories) {
      out += "\\p{";
      out += category;
      out += '}';
    }
    return out + class_items(word_extras);
  }();
  return items;
}

const std::string& non_word_extra_items() {
  static const std::string items = complement_items(word_extras);
  return items;
}

// Copies a \Q...\E literal starting at `index` (at its backslash); returns the index after it.
std::size_t copy_quoted(std::string_view pattern, std::size_t index, std::string& out) {
  const std::size_t end = pattern.find("\\E", index + 2);
  const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
  out.append(pattern.substr(index, stop - index));
  return stop;
}

// A bracket expression as read: its items with \d, \D, \s, \S and \w rewritten, and \W, the
// complement of a union that RE2 cannot write inside a bracket, kept aside.
struct Bracket {
  bool negated = false;
  bool non_word = false;  // \W stood among the items
  std::string items;
  std::size_t end = 0;  // the index after its ']'
};

// Reads the bracket expression starting at `index` (its '['); nothing when it never closes.
std::optional<Bracket> read_bracket(std::string_view pattern, std::size_t index) {
  Bracket bracket;
  std::size_t at = index + 1;
  if (at < pattern.size() && pattern[at] == '^') {
    bracket.negated = true;
    ++at;
  }
  std::string& items = bracket.items;
  bool first = true;
  while (at < pattern.size()) {
    const char current = pattern[at];
    if (current == ']' && !first) break;
    first = false;
    if (current == '[' && at + 1 < pattern.size() && pattern[at + 1] == ':') {
      const std::size_t close = pattern.find(":]", at + 2);
      if (close != std::string_view::npos) {
        items.append(pattern.substr(at, close + 2 - at));
        at = close + 2;
        continue;
      }
    }
    if (current != '\\') {
      items += current;
      ++at;
      continue;
    }
    if (at + 1 >= pattern.size()) return std::nullopt;
    switch (pattern[at + 1]) {
      case 'd': items += "\\p{Nd}"; break;
      case 'D': items += "\\P{Nd}"; break;
      case 's': items += white_space_items(); break;
      case 'S': items += non_white_space_items(); break;
      case 'w': items += word_items(); break;
      case 'W': bracket.non_word = true; break;
      default:
        items.append(pattern.substr(at, 2));
        at += 2;
        continue;
    }
    at += 2;
    // A '-' after a class is a literal hyphen; next to the rewritten items it could read as a range.
    if (at < pattern.size() && pattern[at] == '-') {
      items += "\\-";
      ++at;
    }
  }
  if (at >= pattern.size()) return std::nullopt;
  bracket.end = at + 1;
  return bracket;
}

// Writes a bracket that held \W: [X\W] as X or a non-word character, [^X\W] as a word character
// outside X.
void write_bracket_with_non_word(Bracket bracket, std::string& out) {
  std::string& items = bracket.items;
  // An item that stood later may now stand first, where '^' would negate.
  if (!items.empty() && items.front() == '^') items.insert(0, 1, '\\');
  if (!bracket.negated) {
    if (items.empty()) {
      out += "[^" + word_items() + "]";
    } else {
      out += "(?:[" + items + "]|[^" + word_items() + "])";
    }
    return;
  }
  if (items.empty()) {
    out += "[" + word_items() + "]";
    return;
  }
  // Taken part by part of the word union.
  out += "(?:";
  for (std::string_view category : word_categories) {
    out += "[^" + items + "\\P{";
    out += category;
    out += "}]|";
  }
  out += "[^" + items + non_word_extra_items() + "])";
}

// Rewrites the bracket expression starting at `index` (its '['); returns the index after its ']',
// or npos when the bracket never closes.
std::size_t translate_bracket(std::string_view pattern, std::size_t index, std::string& out) {
  std::optional<Bracket> bracket = read_bracket(pattern, index);
  if (!bracket) return std::string_view::npos;
  const std::size_t end = bracket->end;
  if (bracket->non_word) {
    write_bracket_with_non_word(std::move(*bracket), out);
    return end;
  }
  out += bracket->negated ? "[^" : "[";
  out += bracket->items;
  out += ']';
  return end;
}

}  // namespace

std::string unicode_aware_pattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 16);
  std::size_t index = 0;
  while (index < pattern.size()) {
    const char current = pattern[index];
    if (current == '[') {
      index = translate_bracket(pattern, index, out);
      if (index == std::string_view::npos) return std::string(pattern);
      continue;
    }
    if (current != '\\' || index + 1 >= pattern.size()) {
      out += current;
      ++index;
      continue;
    }
    switch (pattern[index + 1]) {
      case 'Q': index = copy_quoted(pattern, index, out); continue;
      case 'd': out += "\\p{Nd}"; break;
      case 'D': out += "\\P{Nd}"; break;
      case 's': out += "[" + white_space_items() + "]"; break;
      case 'S': out += "[^" + white_space_items() + "]"; break;
      case 'w': out += "[" + word_items() + "]"; break;
      case 'W': out += "[^" + word_items() + "]"; break;
      default: out.append(pattern.substr(index, 2));
    }
    index += 2;
  }
  return out;
}

}  // namespace quennet::evaluator
