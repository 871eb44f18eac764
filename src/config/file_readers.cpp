/*
 * Turns the text of a configuration file into a ConfigValue tree whose root must be a table, with
 * the file name as the origin of every node. parse_configuration_text strips a leading byte-order
 * mark and dispatches on FileFormat to the TOML, JSON or YAML readers here, or to the INI and
 * JSON5 readers declared elsewhere. It then refuses any root that is not a table. Each reader
 * first checks the whole text with refuse_characters, so invalid UTF-8 and characters its format
 * forbids are reported with a line and column before any library parser sees them. Every failure
 * comes back as a FileParseResult with no root and a message joined from parse_failure and
 * position_text.
 */
#include "config/detail/file_readers.hpp"

#include <filesystem>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include "config/detail/ini_reader.hpp"
#include "config/detail/json5_reader.hpp"
#include "config/detail/value_text.hpp"
#include "text/text.hpp"

namespace quennet::config {

// Only the last extension is compared, ignoring ASCII letter case. "app.YML" yields yaml and
// "app.conf.json5" yields json5. A name with no extension, or with one not listed here, yields
// nullopt.
std::optional<FileFormat> format_from_file_name(std::string_view file_name) {
  const std::string extension = std::filesystem::path(file_name).extension().string();
  if (text::equals_ignoring_ascii_case(extension, ".toml")) return FileFormat::toml;
  if (text::equals_ignoring_ascii_case(extension, ".json")) return FileFormat::json;
  if (text::equals_ignoring_ascii_case(extension, ".yaml") || text::equals_ignoring_ascii_case(extension, ".yml")) {
    return FileFormat::yaml;
  }
  if (text::equals_ignoring_ascii_case(extension, ".ini")) return FileFormat::ini;
  if (text::equals_ignoring_ascii_case(extension, ".json5")) return FileFormat::json5;
  return std::nullopt;
}

FileParseResult parse_failure(std::string message, const std::string& file_name) {
  return {std::nullopt, std::move(message) + " in " + file_name};
}

std::string position_text(std::size_t line, std::size_t column) {
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Bytes that are no UTF-8 and characters such as a raw NUL would otherwise pass into keys and values
// unchanged, from where they reach log lines, messages and file names. Columns count characters, as
// an editor shows them.
std::optional<std::string> refuse_characters(std::string_view text, bool (*allowed)(char32_t)) {
  // The scan stops at the first problem, so only the earliest offending character is reported. An
  // empty text passes.
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t index = 0; index < text.size();) {
    char32_t code_point = 0;
    // A negative step marks bytes that are no UTF-8, and this happens whatever filter is passed.
    // Otherwise step is the character's length in bytes and advances index.
    const int step = text::utf8_decode(text, index, code_point);
    if (step < 0) return "invalid UTF-8" + position_text(line, column);
    if (!allowed(code_point)) {
      // Every character the formats refuse lies below U+10000.
      static constexpr char digits[] = "0123456789ABCDEF";
      std::string name = "U+";
      // Prints four hex digits from the top nibble down, so code point 0x7F gives "U+007F" and 0
      // gives "U+0000".
      for (int shift = 12; shift >= 0; shift -= 4) name += digits[(code_point >> shift) & 0xF];
      return "character " + name + " is not allowed" + position_text(line, column);
    }
    index += static_cast<std::size_t>(step);
    // Only a line feed starts a new line. In CRLF text the carriage return takes a column before
    // the line feed resets it.
    if (code_point == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return std::nullopt;
}

// The filter the JSON and INI readers pass to refuse_characters. With it, the only character
// refused beyond invalid UTF-8 is U+0000.
bool is_not_nul(char32_t code_point) { return code_point != 0; }

namespace {

// ---- TOML

ConfigValue from_toml(const toml::node& node, const std::string& origin) {
  // Rebuilds the toml++ node recursively: tables and arrays first, then the four scalar kinds.
  // Every node produced gets the same origin, the file's name.
  if (const auto* table = node.as_table()) {
    ConfigValue value = ConfigValue::make_table(origin);
    for (const auto& [key, child] : *table) {
      value.table.emplace(std::string(key.str()), from_toml(child, origin));
    }
    return value;
  }
  if (const auto* array = node.as_array()) {
    ConfigValue value = ConfigValue::make_list(origin);
    value.list.reserve(array->size());
    for (const auto& child : *array) value.list.push_back(from_toml(child, origin));
    return value;
  }
  if (const auto* text = node.as_string()) return ConfigValue::make_text(text->get(), origin);
  if (const auto* integer = node.as_integer()) return ConfigValue::make_signed(integer->get(), origin);
  if (const auto* floating = node.as_floating_point()) return ConfigValue::make_floating(floating->get(), origin);
  if (const auto* boolean = node.as_boolean()) return ConfigValue::make_boolean(boolean->get(), origin);
  // Dates and times reach the configuration as the text they were written as.
  std::ostringstream stream;
  // visit calls the lambda with the node's concrete value type, so whatever toml++ streams for a
  // date, time or date-time becomes the text.
  node.visit([&stream](const auto& leaf) { stream << leaf; });
  return ConfigValue::make_text(stream.str(), origin);
}

// Lets every well-formed code point through. With TOML, refuse_characters therefore rejects only
// bytes that are no UTF-8, and toml++ judges everything else.
bool is_any(char32_t) { return true; }

FileParseResult parse_toml(std::string_view text, const std::string& file_name) {
  // toml++ words this refusal its own way, a column short; its refusals of characters stand.
  if (auto refusal = refuse_characters(text, is_any)) return parse_failure(std::move(*refusal), file_name);
  try {
    // toml::parse throws toml::parse_error on bad input. The position in the message is read back
    // from that error's source region.
    const toml::table table = toml::parse(text, file_name);
    return {from_toml(table, file_name), {}};
  } catch (const toml::parse_error& error) {
    const auto& begin = error.source().begin;
    return parse_failure(std::string(error.description()) + position_text(begin.line, begin.column), file_name);
  }
}

// ---- JSON

class JsonTreeBuilder {
 public:
  // Boost.JSON's basic_parser reads these four limits from its handler. Setting each to the
  // largest size_t means no object, array, key or string is refused for its size.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // basic_parser forwards its extra constructor argument here, and every value built carries this
  // origin.
  explicit JsonTreeBuilder(std::string origin) : origin_(std::move(origin)) {}

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  // open_ is a stack of containers still being filled. A new list or table is pushed here and
  // moved into its parent only when it ends, in close.
  bool on_array_begin(boost::json::error_code&) {
    open_.push_back(ConfigValue::make_list(origin_));
    return true;
  }
  bool on_array_end(std::size_t, boost::json::error_code& error) { return close(error); }
  // An object also pushes a slot on keys_, which holds the key awaiting a value at that object's
  // level. Arrays push none, since their elements need no key.
  bool on_object_begin(boost::json::error_code&) {
    open_.push_back(ConfigValue::make_table(origin_));
    keys_.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, boost::json::error_code& error) {
    // The key slot is popped before close so that add, placing this table into its parent, finds
    // the parent object's pending key at keys_.back() rather than this object's last one.
    keys_.pop_back();
    return close(error);
  }
  // Boost.JSON may deliver one string, key or number in several parts. They gather in pending_
  // until the final callback brings the last part. Strings, keys and numbers never overlap, so one
  // buffer serves all three.
  bool on_string_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    pending_.append(part.data(), part.size());
    return true;
  }
  bool on_string(boost::json::string_view part, std::size_t, boost::json::error_code& error) {
    pending_.append(part.data(), part.size());
    ConfigValue value = ConfigValue::make_text(std::move(pending_), origin_);
    // A moved-from std::string is valid but unspecified, so it is cleared before the next token
    // starts collecting.
    pending_.clear();
    return add(std::move(value), error);
  }
  bool on_key_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    pending_.append(part.data(), part.size());
    return true;
  }
  bool on_key(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    pending_.append(part.data(), part.size());
    // The finished key waits in keys_.back() until the value that follows it reaches add.
    keys_.back() = std::move(pending_);
    pending_.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view part, boost::json::error_code&) {
    pending_.append(part.data(), part.size());
    return true;
  }
  // raw_text keeps the number as written, all parts included, next to the parsed value.
  bool on_int64(std::int64_t number, boost::json::string_view part, boost::json::error_code& error) {
    return add(number_value(ConfigValue::make_signed(number, origin_), part), error);
  }
  bool on_uint64(std::uint64_t number, boost::json::string_view part, boost::json::error_code& error) {
    return add(number_value(ConfigValue::make_unsigned(number, origin_), part), error);
  }
  bool on_double(double number, boost::json::string_view part, boost::json::error_code& error) {
    pending_.append(part.data(), part.size());
    std::string raw = std::move(pending_);
    pending_.clear();
    // An integer too large for 64 bits stays an integer, so that its error text says so.
    std::optional<ConfigValue> integer = parse_integer_text(raw, origin_);
    // Otherwise the double Boost.JSON computed is kept, with the written text in raw_text as for
    // integers.
    ConfigValue value = integer ? std::move(*integer) : ConfigValue::make_floating(number, origin_);
    value.raw_text = std::move(raw);
    return add(std::move(value), error);
  }
  bool on_bool(bool boolean, boost::json::error_code& error) {
    return add(ConfigValue::make_boolean(boolean, origin_), error);
  }
  bool on_null(boost::json::error_code& error) { return add(ConfigValue::make_nil(origin_), error); }
  // Comments reach the handler only when the parse options allow them, and they are dropped.
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  // Empty until the outermost value closes. After a successful parse it holds the top-level value.
  std::optional<ConfigValue>& root() { return root_; }
  // Set only for a duplicate key, the one error this handler raises itself.
  const std::string& own_error() const { return own_error_; }

 private:
  ConfigValue number_value(ConfigValue value, boost::json::string_view last_part) {
    pending_.append(last_part.data(), last_part.size());
    value.raw_text = std::move(pending_);
    pending_.clear();
    return value;
  }

  bool close(boost::json::error_code& error) {
    ConfigValue value = std::move(open_.back());
    open_.pop_back();
    return add(std::move(value), error);
  }

  // A value with no open container is the document's top-level value. Otherwise it is appended to
  // an open list, or stored in an open table under the key recorded by on_key.
  bool add(ConfigValue value, boost::json::error_code& error) {
    if (open_.empty()) {
      root_ = std::move(value);
      return true;
    }
    ConfigValue& parent = open_.back();
    if (parent.kind == ConfigValue::Kind::list) {
      parent.list.push_back(std::move(value));
      return true;
    }
    // A repeated key would silently replace the earlier value; refuse the file instead.
    if (!parent.table.emplace(keys_.back(), std::move(value)).second) {
      own_error_ = "duplicate key `" + keys_.back() + "`";
      // Returning false with an error set stops the parser at once. parse_json then prints
      // own_error_ in place of this generic code's message.
      error = boost::json::error::exception;
      return false;
    }
    return true;
  }

  std::string origin_;
  std::vector<ConfigValue> open_;
  std::vector<std::string> keys_;
  std::string pending_;
  std::optional<ConfigValue> root_;
  std::string own_error_;
};

FileParseResult parse_json(std::string_view text, const std::string& file_name) {
  // Boost.JSON would name only the byte where it stopped, as a syntax error.
  if (auto refusal = refuse_characters(text, is_not_nul)) return parse_failure(std::move(*refusal), file_name);
  // The arguments after the options are forwarded to JsonTreeBuilder's constructor, so the file
  // name becomes every value's origin.
  boost::json::basic_parser<JsonTreeBuilder> parser(boost::json::parse_options{}, file_name);
  boost::json::error_code error;
  // more is false, so the text must hold a complete document. write_some returns after one
  // complete value with the number of bytes it used.
  const std::size_t consumed = parser.write_some(false, text.data(), text.size(), error);
  // Text after the top-level value, such as a second object, would otherwise go unnoticed. It is
  // reported as extra_data at the first unused byte.
  if (!error && consumed < text.size()) error = boost::json::error::extra_data;
  if (error) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t index = 0; index < consumed && index < text.size(); ++index) {
      if (text[index] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    // The duplicate-key path sets the generic exception code, whose message says nothing of the
    // key, so the handler's own text wins whenever it is set.
    std::string message = parser.handler().own_error().empty() ? error.message() : parser.handler().own_error();
    return parse_failure(message + position_text(line, column), file_name);
  }
  return {std::move(parser.handler().root()), {}};
}

// ---- YAML

constexpr std::size_t yaml_value_budget = 100000;
// Nesting is limited because convert recurses once per level. The document root is depth 0.
constexpr std::size_t yaml_depth_limit = 64;

// Accepts the listed infinity and NaN spellings, or else an optional sign, digits with an optional
// fractional part, and an optional exponent that must have digits. "1.5e3", "-.5" and "5." pass.
// ".", "1e" and "1e5x" fail.
bool is_yaml_float(std::string_view text) {
  if (text == ".inf" || text == ".Inf" || text == ".INF" || text == "+.inf" || text == "+.Inf" || text == "+.INF" ||
      text == "-.inf" || text == "-.Inf" || text == "-.INF" || text == ".nan" || text == ".NaN" || text == ".NAN") {
    return true;
  }
  std::size_t index = 0;
  if (index < text.size() && (text[index] == '+' || text[index] == '-')) ++index;
  std::size_t digits = 0;
  while (index < text.size() && text[index] >= '0' && text[index] <= '9') ++index, ++digits;
  if (index < text.size() && text[index] == '.') {
    ++index;
    while (index < text.size() && text[index] >= '0' && text[index] <= '9') ++index, ++digits;
  }
  // At least one digit must appear before or after the point, which rules out "." and a bare sign.
  if (digits == 0) return false;
  if (index < text.size() && (text[index] == 'e' || text[index] == 'E')) {
    ++index;
    if (index < text.size() && (text[index] == '+' || text[index] == '-')) ++index;
    std::size_t exponent_digits = 0;
    while (index < text.size() && text[index] >= '0' && text[index] <= '9') ++index, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return index == text.size();
}

// Meant for text is_yaml_float accepted. Among those texts, only the infinity forms contain inf,
// Inf or INF, and only the NaN forms contain n or N, which keeps these checks short. A leading
// minus gives negative infinity, while ".inf" and "+.inf" give positive.
double yaml_float(std::string_view text) {
  if (text.find("inf") != std::string_view::npos || text.find("Inf") != std::string_view::npos ||
      text.find("INF") != std::string_view::npos) {
    return text.front() == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  if (text.find('n') != std::string_view::npos || text.find('N') != std::string_view::npos) return NAN;
  return parse_floating_text(text).value_or(0.0);
}

// Plain scalars are typed as the YAML core schema types them; quoted ones are always text.
ConfigValue from_yaml_scalar(const YAML::Node& node, const std::string& origin) {
  const std::string& text = node.Scalar();
  // yaml-cpp gives plain scalars the non-specific tag "?". Quoted or explicitly tagged scalars
  // carry another tag and stay text, so `port: 8080` becomes an integer while `port: "8080"` stays
  // text.
  if (node.Tag() != "?") return ConfigValue::make_text(text, origin);
  ConfigValue value;
  // Null and the booleans are tested before the numbers, so an empty plain scalar becomes nil
  // rather than text.
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    value = ConfigValue::make_nil(origin);
  } else if (text == "true" || text == "True" || text == "TRUE") {
    value = ConfigValue::make_boolean(true, origin);
  } else if (text == "false" || text == "False" || text == "FALSE") {
    value = ConfigValue::make_boolean(false, origin);
  } else if (auto integer = parse_integer_text(text, origin)) {
    value = std::move(*integer);
  } else if (is_yaml_float(text)) {
    value = ConfigValue::make_floating(yaml_float(text), origin);
  } else {
    return ConfigValue::make_text(text, origin);
  }
  // Typed scalars keep their written text in raw_text. Plain scalars that match no type returned
  // above as text without it.
  value.raw_text = text;
  return value;
}

// Walks a loaded yaml-cpp tree into ConfigValues while counting every node visited and tracking
// depth. The first failure leaves its message in error and makes each caller up the recursion
// return nullopt.
struct YamlConversion {
  // Refers to the caller's file name, which must outlive the conversion.
  const std::string& origin;
  std::size_t values = 0;
  std::string error;

  std::optional<ConfigValue> convert(const YAML::Node& node, std::size_t depth) {
    // Aliases can repeat a subtree many times over; the budget keeps the expansion bounded.
    if (++values > yaml_value_budget) {
      error = "more than " + std::to_string(yaml_value_budget) + " values";
      return std::nullopt;
    }
    if (depth > yaml_depth_limit) {
      error = "nesting deeper than " + std::to_string(yaml_depth_limit) + " levels" + mark_text(node);
      return std::nullopt;
    }
    switch (node.Type()) {
      case YAML::NodeType::Scalar: return from_yaml_scalar(node, origin);
      case YAML::NodeType::Sequence: {
        ConfigValue value = ConfigValue::make_list(origin);
        for (const auto& child : node) {
          auto converted = convert(child, depth + 1);
          if (!converted) return std::nullopt;
          value.list.push_back(std::move(*converted));
        }
        return value;
      }
      case YAML::NodeType::Map: {
        ConfigValue value = ConfigValue::make_table(origin);
        for (const auto& entry : node) {
          // Table keys are text, so a sequence or map used as a key is refused at its own
          // position.
          if (!entry.first.IsScalar()) {
            error = "a mapping key is not a scalar" + mark_text(entry.first);
            return std::nullopt;
          }
          // The value is converted before the duplicate test, so an error inside a repeated key's
          // value is reported instead of the duplicate.
          auto converted = convert(entry.second, depth + 1);
          if (!converted) return std::nullopt;
          // Keys compare by their scalar text, so `a` and `"a"` collide.
          if (!value.table.emplace(entry.first.Scalar(), std::move(*converted)).second) {
            error = "duplicate key `" + entry.first.Scalar() + "`" + mark_text(entry.first);
            return std::nullopt;
          }
        }
        return value;
      }
      // Nodes of any other type, such as yaml-cpp's Null, become nil.
      default: return ConfigValue::make_nil(origin);
    }
  }

  // yaml-cpp marks count from 0, hence the added 1. A node with no recorded mark adds nothing to
  // the message.
  static std::string mark_text(const YAML::Node& node) {
    const YAML::Mark mark = node.Mark();
    if (mark.is_null()) return {};
    return position_text(static_cast<std::size_t>(mark.line) + 1, static_cast<std::size_t>(mark.column) + 1);
  }
};

// The characters a YAML stream may hold: tab, line breaks and the printable ranges.
bool is_yaml_printable(char32_t code_point) {
  return code_point == 0x09 || code_point == 0x0A || code_point == 0x0D || (code_point >= 0x20 && code_point <= 0x7E) ||
         code_point == 0x85 || (code_point >= 0xA0 && code_point <= 0xD7FF) ||
         (code_point >= 0xE000 && code_point <= 0xFFFD) || (code_point >= 0x10000 && code_point <= 0x10FFFF);
}

FileParseResult parse_yaml(std::string_view text, const std::string& file_name) {
  // yaml-cpp passes bytes that are no UTF-8, and characters YAML does not allow (a NUL among them),
  // into keys and values unchanged.
  if (auto refusal = refuse_characters(text, is_yaml_printable)) return parse_failure(std::move(*refusal), file_name);
  YAML::Node document;
  try {
    // The whole stream is loaded before conversion. An alias refers back to its anchor's node,
    // which convert then visits again at each use.
    document = YAML::Load(std::string(text));
  } catch (const YAML::Exception& error) {
    std::string message = error.msg;
    if (!error.mark.is_null()) {
      message +=
          position_text(static_cast<std::size_t>(error.mark.line) + 1, static_cast<std::size_t>(error.mark.column) + 1);
    }
    return parse_failure(std::move(message), file_name);
  }
  // An empty document sets nothing.
  if (!document || document.IsNull()) return {ConfigValue::make_table(file_name), {}};
  // The count starts at zero for each file, so the value budget applies per document.
  YamlConversion conversion{file_name, 0, {}};
  auto root = conversion.convert(document, 0);
  if (!root) return parse_failure(conversion.error, file_name);
  return {std::move(root), {}};
}

}  // namespace

FileParseResult parse_configuration_text(std::string_view text, FileFormat format, const std::string& file_name) {
  // Editors on some systems start UTF-8 files with a byte-order mark; it is no part of the text.
  constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
  // Stripping before dispatch keeps the mark out of every reader, including their character checks
  // and column counts.
  if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
  FileParseResult result;
  switch (format) {
    case FileFormat::toml: result = parse_toml(text, file_name); break;
    case FileFormat::json: result = parse_json(text, file_name); break;
    case FileFormat::yaml: result = parse_yaml(text, file_name); break;
    case FileFormat::ini: result = parse_ini(text, file_name); break;
    case FileFormat::json5: result = parse_json5(text, file_name); break;
  }
  // Only a successful parse has a root. A top-level list or scalar, such as the JSON text [1, 2],
  // turns the result into a failure naming what was found.
  if (result.root && result.root->kind != ConfigValue::Kind::table) {
    return parse_failure("invalid type: " + describe_found_value(*result.root) + ", expected a map", file_name);
  }
  return result;
}

}  // namespace quennet::config
