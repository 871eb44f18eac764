/*
 * Reads INI text into a two-level table. Keys before any section header go into the root, and each
 * `[name]` header starts a table under the root that receives the keys after it. Every value is
 * kept as trimmed text, except the one whose dotted path equals text_list_key, which
 * split_text_list turns into a list. Reading stops at the first error, reported with its line and
 * character column.
 */
#include "config/detail/ini_reader.hpp"

#include <utility>

#include "config/detail/config_value.hpp"
#include "text/text.hpp"

namespace quennet::config {

namespace {

// Columns count characters, not bytes, as an editor shows them.
std::size_t column_at(std::string_view line, std::size_t offset) {
  std::size_t column = 1;
  for (std::size_t index = 0; index < offset && index < line.size(); ++index) {
    // Continuation bytes have 10 as their top two bits and are not counted. So a two-byte
    // character before offset 2 adds one column, giving column 2.
    if ((static_cast<unsigned char>(line[index]) & 0xC0) != 0x80) ++column;
  }
  return column;
}

std::size_t skip_blanks(std::string_view line, std::size_t index) {
  while (index < line.size() && (line[index] == ' ' || line[index] == '\t')) ++index;
  return index;
}

bool is_comment(std::string_view line, std::size_t index) {
  return index < line.size() && (line[index] == ';' || line[index] == '#');
}

}  // namespace

FileParseResult parse_ini(std::string_view text, const std::string& file_name) {
  // A value is taken as written, so a NUL in it would reach the configuration.
  if (auto refusal = refuse_characters(text, is_not_nul)) return parse_failure(std::move(*refusal), file_name);

  ConfigValue root = ConfigValue::make_table(file_name);
  // Map nodes stay where they are while other keys are added, so the pointer stays valid.
  ConfigValue* section = &root;
  std::string section_path;
  std::size_t line_number = 0;
  // Running up to text.size() inclusive also reads a final line with no line feed, and reads an
  // empty text as one empty line. start then jumps past the end to stop the loop.
  for (std::size_t start = 0; start <= text.size();) {
    ++line_number;
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    // A carriage return before the line feed is dropped, so CRLF files read like LF ones.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto fail = [&](const std::string& message, std::size_t offset) {
      return parse_failure(message + position_text(line_number, column_at(line, offset)), file_name);
    };

    const std::size_t first = skip_blanks(line, 0);
    // Only whole lines are comments. A ; or # after a value stays part of the value.
    if (first == line.size() || is_comment(line, first)) continue;

    if (line[first] == '[') {
      // Section names are not split on dots: `[a.b]` is one root key `a.b`, and sections do not
      // nest.
      const std::size_t close = line.find(']', first + 1);
      if (close == std::string_view::npos) return fail("expected `]` after the section name", line.size());
      const std::string name(text::trim_blanks(line.substr(first + 1, close - first - 1)));
      if (name.empty()) return fail("empty section name", first);
      const std::size_t rest = skip_blanks(line, close + 1);
      if (rest < line.size() && !is_comment(line, rest)) {
        return fail("unexpected characters after the section name", rest);
      }
      // A root key that already has this name also makes the insert fail, which is reported as a
      // duplicate section.
      const auto [entry, inserted] = root.table.emplace(name, ConfigValue::make_table(file_name));
      if (!inserted) return fail("duplicate section `" + name + "`", first);
      section = &entry->second;
      section_path = name;
      continue;
    }

    const std::size_t equals = line.find('=', first);
    if (equals == std::string_view::npos) return fail("expected `=` after the key", line.size());
    const std::string key(text::trim_blanks(line.substr(first, equals - first)));
    if (key.empty()) return fail("empty key", equals);
    const std::string_view value = text::trim_blanks(line.substr(equals + 1));
    // Under `[server]` the key `port` has path server.port. Keys before any section use the bare
    // key.
    const std::string path = section_path.empty() ? key : section_path + "." + key;
    ConfigValue parsed = path == text_list_key ? split_text_list(value, file_name)
                                               : ConfigValue::make_text(std::string(value), file_name);
    if (!section->table.emplace(key, std::move(parsed)).second) return fail("duplicate key `" + key + "`", first);
  }
  return {std::move(root), {}};
}

}  // namespace quennet::config
