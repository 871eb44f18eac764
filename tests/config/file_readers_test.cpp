/*
 * Parses configuration text in TOML, JSON, YAML, INI and JSON5 through parse_configuration_text,
 * then compares either the resulting tree, rendered on one line, or the refusal with its file,
 * line and column. check() runs each case: for an error it matches the message with the file name
 * appended; otherwise it renders the tree and checks that the root and its top-level values name
 * the file. The JSON5 and INI suites walk through each syntax feature and each refusal, and the
 * last test holds every format to the same byte-order-mark, UTF-8 and NUL rules.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/detail/config_value.hpp"
#include "config/detail/file_readers.hpp"
#include "config/detail/value_text.hpp"

namespace quennet::config {
namespace {

// The tree in one line, each scalar tagged with its kind; a number whose written text differs from
// its value shows that text too, since a text key receives it.
std::string render(const ConfigValue& value) {
  using Kind = ConfigValue::Kind;
  std::string rendered;
  // Nil, booleans, text, tables and lists return from inside the switch; only the numeric kinds
  // break out with a prefix and go on to the shared scalar text below.
  switch (value.kind) {
    case Kind::nil: return "null";
    case Kind::boolean: return value.boolean ? "true" : "false";
    case Kind::signed_64: rendered = "i64:"; break;
    case Kind::unsigned_64: rendered = "u64:"; break;
    case Kind::signed_128: rendered = "i128:"; break;
    case Kind::unsigned_128: rendered = "u128:"; break;
    case Kind::floating: rendered = "f:"; break;
    case Kind::text: return quote_text(value.text);
    case Kind::table: {
      rendered = "{";
      // Tables print in their iteration order, which the expected strings show to be sorted by the
      // keys' bytes rather than in file order.
      for (const auto& [key, child] : value.table) {
        // A length above 1 means an entry already follows the opening bracket, so the separator
        // goes before every entry but the first.
        if (rendered.size() > 1) rendered += ", ";
        rendered += key + ": " + render(child);
      }
      return rendered + "}";
    }
    case Kind::list: {
      rendered = "[";
      for (const auto& child : value.list) {
        if (rendered.size() > 1) rendered += ", ";
        rendered += render(child);
      }
      return rendered + "]";
    }
  }
  rendered += scalar_text(value);
  // The written text appears only where it differs from the value's own text: 1e3 renders as
  // f:1000 "1e3", while 0.5 renders as f:0.5 alone.
  if (value.raw_text && *value.raw_text != scalar_text(value)) rendered += " " + quote_text(*value.raw_text);
  return rendered;
}

// One named input, with either the expected rendering or the expected error text.
struct ReadCase {
  std::string name;
  std::string text;
  // The rendered tree, or the error when `error` is set.
  std::string expected;
  bool error = false;
};

// The error text must equal the case's message with " in " and the file name appended.
void check(FileFormat format, const std::string& file_name, const std::vector<ReadCase>& cases) {
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const FileParseResult result = parse_configuration_text(test_case.text, format, file_name);
    if (test_case.error) {
      // The stream after the expectation is evaluated only when the expectation fails, that is,
      // only when a root exists to render.
      EXPECT_FALSE(result.root) << render(*result.root);
      EXPECT_EQ(result.error, test_case.expected + " in " + file_name);
    } else {
      ASSERT_TRUE(result.root) << result.error;
      EXPECT_EQ(render(*result.root), test_case.expected);
      // Every value names the file it came from.
      EXPECT_EQ(result.root->origin, file_name);
      // Only the root and its direct children are checked for their origin.
      for (const auto& [key, child] : result.root->table) EXPECT_EQ(child.origin, file_name) << key;
    }
  }
}

// Only the final extension counts, in any letter case; a name that is the bare extension, begins
// with its dot or ends in a dot has no format.
TEST(FormatFromFileName, ExtensionInAnyLetterCase) {
  struct Case {
    std::string name;
    std::optional<FileFormat> format;
  };
  const std::vector<Case> cases = {
      {"config.toml", FileFormat::toml},
      {"a/b.TOML", FileFormat::toml},
      {"x.json", FileFormat::json},
      {"x.yaml", FileFormat::yaml},
      {"x.YmL", FileFormat::yaml},
      {"edge.ini", FileFormat::ini},
      {"EDGE.INI", FileFormat::ini},
      {"conf.d/e.Ini", FileFormat::ini},
      {"edge.json5", FileFormat::json5},
      {"Edge.JSON5", FileFormat::json5},
      {"e.Json5", FileFormat::json5},
      {"edge.ini.bak", std::nullopt},
      {"edge.json55", std::nullopt},
      {"edge.conf", std::nullopt},
      {"ini", std::nullopt},
      {"json5", std::nullopt},
      {".ini", std::nullopt},
      {"edge.", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& test_case : cases) {
    EXPECT_EQ(format_from_file_name(test_case.name), test_case.format) << test_case.name;
  }
}

// The expected renderings show how the reader types each value: decimal integers that fit are i64,
// 2^64 becomes u128, exponent and point forms become floats that keep their written text, and
// hexadecimal takes an integer kind up to 128 bits and a float beyond that. Keys may be
// identifiers, escaped identifiers or reserved words. Strings take either quote and the full
// escape set, an unknown escape passing its letter through, plus line continuations after each
// line ending. A byte-order mark and Unicode blanks and separators count as white space.
TEST(Json5Reader, EachSyntaxFeature) {
  // Infinity and NaN are recognised only in that letter case; a sign changes the value of Infinity
  // but shows only in the written text of NaN.
  check(
      FileFormat::json5, "t.json5",
      {
          {"plain JSON", R"({"a": [true, false, null], "b": {"c": "d"}, "e": 1e3, "f": -2, "g": 18446744073709551616})",
           R"({a: [true, false, null], b: {c: "d"}, e: f:1000 "1e3", f: i64:-2, g: u128:18446744073709551616})"},
          {"comments", "// leading\n{/* block\n spanning lines */ a: 1, // to the line's end\n b /**/ : 2}",
           "{a: i64:1, b: i64:2}"},
          {"a comment closed at once and one that ends the file", "{/**/a: 1}//", "{a: i64:1}"},
          {"trailing commas", "{a: [1, 2,], b: {c: 3,},}", "{a: [i64:1, i64:2], b: {c: i64:3}}"},
          {"identifier keys", R"({$x_1: 1, _y: 2, \u0061b: 3, a\u0062c: 4, über: 5, null: 6, true: 7, Infinity: 8})",
           "{$x_1: i64:1, Infinity: i64:8, _y: i64:2, ab: i64:3, abc: i64:4, null: i64:6, true: i64:7, über: i64:5}"},
          {"single-quoted strings and keys", R"({'a': 'it\'s "x"', "b": "it's"})", R"({a: "it's \"x\"", b: "it's"})"},
          {"escapes", R"({a: '\b\f\n\r\t\v\0\x41\u00e9\ud83d\ude00\/\q\"\\'})",
           "{a: \"\\u{8}\\u{c}\\n\\r\\t\\u{b}\\0Aé😀/q\\\"\\\\\"}"},
          {"line continuations after LF, CR LF, CR and U+2028",
           "{a: 'one \\\ntwo', b: 'x\\\r\ny', c: 'p\\\rq', d: 'r\\\u2028s'}",
           R"({a: "one two", b: "xy", c: "pq", d: "rs"})"},
          {"U+2028 and tabs stand in a string as they are", "{a: 'p\u2028q\tr'}", "{a: \"p\u2028q\\tr\"}"},
          {"hexadecimal integers",
           "{a: 0x1F, b: -0X10, c: 0xffffffffffffffff, d: +0x7FFFFFFFFFFFFFFF, e: 0x10000000000000000, f: 0x0}",
           R"({a: i64:31 "0x1F", b: i64:-16 "-0X10", c: u64:18446744073709551615 "0xffffffffffffffff", )"
           R"(d: i64:9223372036854775807 "+0x7FFFFFFFFFFFFFFF", e: u128:18446744073709551616 "0x10000000000000000", )"
           R"(f: i64:0 "0x0"})"},
          {"hexadecimal beyond 128 bits is a floating-point number", "{a: 0x100000000000000000000000000000000}",
           "{a: f:340282366920938463463374607431768211456 \"0x100000000000000000000000000000000\"}"},
          {"leading or trailing decimal point", "{a: .5, b: 5., c: -.25, d: 1.e2, e: 0.5}",
           R"({a: f:0.5 ".5", b: f:5 "5.", c: f:-0.25 "-.25", d: f:100 "1.e2", e: f:0.5})"},
          {"explicit plus", "{a: +1, b: +1.5, c: +.5, d: +0}",
           R"({a: i64:1 "+1", b: f:1.5 "+1.5", c: f:0.5 "+.5", d: i64:0 "+0"})"},
          {"Infinity and NaN with or without a sign", "{a: Infinity, b: -Infinity, c: +Infinity, d: NaN, e: -NaN}",
           R"({a: f:inf "Infinity", b: f:-inf "-Infinity", c: f:inf "+Infinity", d: f:NaN, e: f:NaN "-NaN"})"},
          {"white space of every kind", "\xEF\xBB\xBF\t{\u00a0a\u3000:\v1\f,\u2028b:\r\n2\u2029}\n",
           "{a: i64:1, b: i64:2}"},
          {"an empty object", "{ /* nothing */ }", "{}"},
      });
}

// Each refusal names the line, and the column counted in characters, where reading stopped; the
// root that is no object is refused by its type, with no position.
TEST(Json5Reader, RefusalsNameLineAndColumn) {
  // deepest nests 64 objects, which must be read; too_deep nests 65, which must be refused.
  std::string deepest;
  std::string deepest_tree;
  std::string too_deep;
  for (int level = 0; level < 64; ++level) {
    deepest += "{a:";
    deepest_tree += "{a: ";
  }
  deepest += "1" + std::string(64, '}');
  deepest_tree += "i64:1" + std::string(64, '}');
  // Each "{a:" takes three columns, so the 64 accepted levels fill columns 1–192, and the 65th
  // opening brace, where the refusal points, sits at column 193.
  for (int level = 0; level < 65; ++level) too_deep += "{a:";
  too_deep += "1" + std::string(65, '}');
  const std::vector<ReadCase> cases = {
      {"an empty file", "", "unexpected end of input at line 1 column 1", true},
      {"only a comment", "// x\n", "unexpected end of input at line 2 column 1", true},
      {"an unclosed object", "{a: 1,", "unexpected end of input at line 1 column 7", true},
      {"two commas", "{a: 1,,}", "expected a key at line 1 column 7", true},
      {"a comma alone in a list", "{a: [,]}", "expected a value at line 1 column 6", true},
      {"a missing comma between members", "{a: 1 b: 2}", "expected `,` or `}` at line 1 column 7", true},
      {"a missing comma between elements", "{a: [1 2]}", "expected `,` or `]` at line 1 column 8", true},
      {"a missing colon", "{a 1}", "expected `:` after the key at line 1 column 4", true},
      {"a key with a hyphen", "{a-b: 1}", "expected `:` after the key at line 1 column 3", true},
      {"a key escape that makes a digit first", R"({\u0031a: 1})",
       "invalid escape sequence in a key at line 1 column 2", true},
      {"a key escape other than \\u", R"({a\x62: 1})", "invalid escape sequence in a key at line 1 column 3", true},
      {"a repeated key", "{a: 1,\n a: 2}", "duplicate key `a` at line 2 column 2", true},
      {"a repeated key, once quoted", "{'a': 1, a: 2}", "duplicate key `a` at line 1 column 10", true},
      {"a word that is no value", "{a: yes}", "expected a value at line 1 column 5", true},
      {"infinity in lower case", "{a: infinity}", "expected a value at line 1 column 5", true},
      {"leading zeros", "{a: 01}", "leading zeros are not allowed at line 1 column 5", true},
      {"a hexadecimal prefix without digits", "{a: 0x}", "invalid number at line 1 column 5", true},
      {"an exponent without digits", "{a: 1e}", "invalid number at line 1 column 5", true},
      {"a point alone", "{a: .}", "invalid number at line 1 column 5", true},
      {"two signs", "{a: +-1}", "invalid number at line 1 column 5", true},
      {"letters after digits", "{a: 12abc}", "invalid number at line 1 column 5", true},
      {"letters after Infinity", "{a: -Infinityx}", "invalid number at line 1 column 5", true},
      {"a number beyond the floating-point range", "{a: 1e400}", "number out of range at line 1 column 5", true},
      {"an unterminated string", "{a: 'x}", "unterminated string at line 1 column 5", true},
      {"an unterminated escape", "{a: 'x\\", "unterminated string at line 1 column 5", true},
      {"a line break in a string", "{a: 'x\ny'}", "line break in a string at line 1 column 7", true},
      {"an escaped digit", R"({a: '\1'})", "invalid escape sequence at line 1 column 6", true},
      {"\\0 before a digit", R"({a: '\01'})", "invalid escape sequence at line 1 column 6", true},
      {"a short \\x escape", R"({a: '\x4'})", "invalid escape sequence at line 1 column 6", true},
      {"a short \\u escape", R"({a: '\u12'})", "invalid escape sequence at line 1 column 6", true},
      {"a lone high surrogate", R"({a: '\ud800x'})", "invalid Unicode escape at line 1 column 6", true},
      {"a high surrogate before no low one", R"({a: '\ud800\u0041'})", "invalid Unicode escape at line 1 column 6",
       true},
      {"a lone low surrogate", R"({a: '\udc00'})", "invalid Unicode escape at line 1 column 6", true},
      {"an unterminated comment", "{a: 1} /* open", "unterminated comment at line 1 column 8", true},
      {"a slash that starts no comment", "{a: 1} / x", "unexpected characters after the value at line 1 column 8",
       true},
      {"text after the value", "{a: 1}\n x", "unexpected characters after the value at line 2 column 2", true},
      {"bytes that are no UTF-8", "{a: 'x\xff'}", "invalid UTF-8 at line 1 column 7", true},
      {"lines end at LF, CR LF, CR, U+2028 and U+2029", "{\r\n\r\u2028\u2029a: x}",
       "expected a value at line 5 column 4", true},
      {"columns count characters", "{é: 'ü',\n 'ü': 1, é: 2}", "duplicate key `é` at line 2 column 10", true},
      {"nesting beyond 64 levels", too_deep, "nesting deeper than 64 levels at line 1 column 193", true},
      {"a root that is no object", "[1]", "invalid type: sequence, expected a map", true},
  };
  check(FileFormat::json5, "t.json5", cases);
  // Run separately because it is the only success among these cases.
  check(FileFormat::json5, "t.json5", {{"64 levels of nesting", deepest, deepest_tree, false}});
}

// INI values always stay text, whatever they look like ("TRUE", "007"), and top-level keys and
// sections share one table. A value runs to the end of the line with surrounding blanks trimmed,
// so a `;` or `=` inside it is kept, while after a section header `;` starts a comment.
TEST(IniReader, SectionsKeysAndValues) {
  // Only trusted_keys inside [snapshot] becomes a list, split at every comma without trimming:
  // "k1:a, k2:b," yields three elements, the last one empty, and an empty value yields one empty
  // element. The same key at the top level or in [relay] stays text.
  check(FileFormat::ini, "t.ini",
        {
            {"an empty file", "", "{}"},
            {"top-level keys, then sections",
             "backend_grpc = http://127.0.0.1:50051\nhttp_addr=127.0.0.1:8080\n\n[grpc]\ntimeout_secs = 3\n"
             "[relay]\nenabled = TRUE\n",
             R"({backend_grpc: "http://127.0.0.1:50051", grpc: {timeout_secs: "3"}, http_addr: "127.0.0.1:8080", )"
             R"(relay: {enabled: "TRUE"}})"},
            {"comments, blank lines, CR LF and a byte-order mark",
             "\xEF\xBB\xBF; top\r\n  # indented\r\n\r\n[ grpc ]  ; the channel\r\n\ttimeout_secs\t=\t3 \r\n",
             R"({grpc: {timeout_secs: "3"}})"},
            {"values are the rest of the line, blanks trimmed",
             "a = b=c\nb = x ; not a comment\nc =\nd = \"quoted\"\ne = 007\n",
             R"({a: "b=c", b: "x ; not a comment", c: "", d: "\"quoted\"", e: "007"})"},
            {"keys keep their letter case and their dots", "Timeout_Secs = 1\ngrpc.timeout_secs = 2\n",
             R"({Timeout_Secs: "1", grpc.timeout_secs: "2"})"},
            {"trusted_keys in the snapshot section is split at commas",
             "trusted_keys = a,b\n[snapshot]\ntrusted_keys = k1:a, k2:b,\n[relay]\ntrusted_keys = c,d\n",
             R"({relay: {trusted_keys: "c,d"}, snapshot: {trusted_keys: ["k1:a", " k2:b", ""]}, trusted_keys: "a,b"})"},
            {"an empty trusted_keys is a list of one empty text", "[snapshot]\ntrusted_keys =\n",
             R"({snapshot: {trusted_keys: [""]}})"},
            {"an empty section", "[relay]\n", "{relay: {}}"},
        });
}

// A section may not repeat, nor take the name of a top-level key already set. When `=` is missing,
// the column is one past the line's last character: "just words" has ten characters, giving column
// 11, and "  ü ü" has five, giving column 6.
TEST(IniReader, RefusalsNameLineAndColumn) {
  check(
      FileFormat::ini, "t.ini",
      {
          {"an unclosed section", "[grpc\n", "expected `]` after the section name at line 1 column 6", true},
          {"an empty section name", "a = 1\n  [ ]\n", "empty section name at line 2 column 3", true},
          {"text after a section", "[grpc] x\n", "unexpected characters after the section name at line 1 column 8",
           true},
          {"a repeated section", "[grpc]\na = 1\n[grpc]\n", "duplicate section `grpc` at line 3 column 1", true},
          {"a section named like a top-level key", "grpc = 1\n[grpc]\n", "duplicate section `grpc` at line 2 column 1",
           true},
          {"a repeated key", "[g]\nx = 1\n  x = 2\n", "duplicate key `x` at line 3 column 3", true},
          {"a line without =", "[g]\njust words\n", "expected `=` after the key at line 2 column 11", true},
          {"an empty key", "[g]\n = 1\n", "empty key at line 2 column 2", true},
          {"columns count characters", "[s]\nkey = é\n  ü ü\n", "expected `=` after the key at line 3 column 6", true},
          {"bytes that are no UTF-8", "a = 1\nb = '\xff'\n", "invalid UTF-8 at line 2 column 6", true},
      });
}

// The YAML reader refuses bytes that are no UTF-8, overlong forms and encoded surrogates included,
// wherever they appear: in keys, plain or quoted values, or comments. It also refuses control
// characters and noncharacters, giving the character's code in the message.
TEST(YamlReader, TextThatIsNoUtf8OrHoldsAForbiddenCharacterIsRefusedWithLineAndColumn) {
  using namespace std::string_literals;
  check(FileFormat::yaml, "t.yaml",
        {
            {"bytes that are no UTF-8 in a key", "a: 1\nk\xff: 2\n", "invalid UTF-8 at line 2 column 2", true},
            {"bytes that are no UTF-8 in a double-quoted value", "node_id: \"n\xff\xfe\"\n",
             "invalid UTF-8 at line 1 column 12", true},
            {"a sequence cut short in a single-quoted value", "a: 'x\xc3'\n", "invalid UTF-8 at line 1 column 6",
             true},
            {"bytes that are no UTF-8 in a nested plain value", "snapshot:\n  dir: d\xff\n",
             "invalid UTF-8 at line 2 column 9", true},
            {"an overlong form", "a: \xc0\xaf\n", "invalid UTF-8 at line 1 column 4", true},
            {"an encoded surrogate", "a: \xed\xa0\x80\n", "invalid UTF-8 at line 1 column 4", true},
            {"bytes that are no UTF-8 in a comment", "# \xff\na: 1\n", "invalid UTF-8 at line 1 column 3", true},
            {"columns count characters", "a: 'éü\xff'\n", "invalid UTF-8 at line 1 column 7", true},
            {"a raw NUL in a plain value", "a: b\0c\n"s, "character U+0000 is not allowed at line 1 column 5", true},
            {"a raw NUL in a quoted key", "a: 1\nb: 2\n\"k\0\": 3\n"s,
             "character U+0000 is not allowed at line 3 column 3", true},
            {"another control character", "a: \x1b[0m\n", "character U+001B is not allowed at line 1 column 4", true},
            {"a noncharacter", "a: \xef\xbf\xbf\n", "character U+FFFF is not allowed at line 1 column 4", true},
        });
  // What YAML allows stays: a byte-order mark, tabs, characters beyond ASCII and escapes.
  check(FileFormat::yaml, "t.yaml",
        {{"allowed characters", "\xEF\xBB\xBF"
                                 "a: \"é\tü 😀\"\nb: \"\\0\"\nc: d\t\r\n",
          R"({a: "é\tü 😀", b: "\0", c: "d"})"}});
}

// Every format treats the text itself alike: a leading byte-order mark is dropped, and bytes that
// are no UTF-8 or a raw NUL (which would reach the node id, log lines and file names as written)
// stop the reading with their line and column.
TEST(EveryReader, TakesAByteOrderMarkAndRefusesBytesThatAreNoUtf8OrARawNulWithLineAndColumn) {
  using namespace std::string_literals;
  // The TOML reader words the NUL refusal in its own terms, so that entry overrides the default;
  // every other format shares the common message.
  struct Format {
    FileFormat format;
    std::string file_name;
    // A file that sets node_id to "edge", `%` marking the place of the character under test.
    std::string text;
    // The column of `%`, on line 2.
    std::size_t column;
    // Where the format's parser refuses a NUL itself, its own words.
    std::string nul_refusal = "character U+0000 is not allowed";
  };
  // Columns count from 1: in the TOML line `node_id = "ed%ge"` the marker is the fourteenth
  // character.
  const std::vector<Format> formats = {
      {FileFormat::toml, "t.toml", "a = 1\nnode_id = \"ed%ge\"\n", 14,
       "Error while parsing string: unescaped control characters other than TAB (U+0009) are explicitly prohibited"},
      {FileFormat::json, "t.json", "{\"a\": 1,\n \"node_id\": \"ed%ge\"}", 16},
      {FileFormat::yaml, "t.yaml", "a: 1\nnode_id: \"ed%ge\"\n", 13},
      {FileFormat::ini, "t.ini", "a = 1\nnode_id = ed%ge\n", 13},
      {FileFormat::json5, "t.json5", "{a: 1,\n node_id: 'ed%ge'}", 14},
  };
  // Takes the text by value, so each call starts from the unmodified template; only the first `%`
  // is replaced, and an empty character simply removes it.
  const auto with = [](std::string text, const std::string& character) {
    return text.replace(text.find('%'), 1, character);
  };
  for (const auto& f : formats) {
    const std::string at = " at line 2 column " + std::to_string(f.column);
    // With the marker removed the text must parse, so any refusal in the cases below comes from
    // the character put at the marker; this tree is also what the byte-order-mark case must
    // reproduce.
    const FileParseResult plain = parse_configuration_text(with(f.text, ""), f.format, f.file_name);
    ASSERT_TRUE(plain.root) << plain.error;
    // Every format is held to the same three cases: a stray byte and a NUL are refused at the
    // marker's column, and a leading byte-order mark reads as if it were absent.
    check(f.format, f.file_name,
          {
              {f.file_name + ", a byte that is no UTF-8", with(f.text, "\xff"), "invalid UTF-8" + at, true},
              {f.file_name + ", a raw NUL", with(f.text, "\0"s), f.nul_refusal + at, true},
              {f.file_name + ", a byte-order mark", "\xEF\xBB\xBF" + with(f.text, ""), render(*plain.root)},
          });
  }
}

}  // namespace
}  // namespace quennet::config
