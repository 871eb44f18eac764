/*
 * Tests for the JSON writer. to_json_text renders a boost::json value as compact text.
 * write_json_string, write_json_double and write_json_value append a quoted string, a number or a
 * whole value to an existing std::string. The cases pin down the exact bytes: how integers and
 * doubles differ, the shortest number text that reads back exactly, which string bytes get
 * escaped, object keys sorted by bytes at every depth, no whitespace, and very deep nesting.
 */
#include "evaluator/json_writer.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace quennet::evaluator {
namespace {

// One expected rendering. The value is built from a specific C++ type, so the int64, uint64 or
// double kind it stores decides the text.
struct NumberCase {
  boost::json::value value;
  const char* text;
};

// Doubles always carry a fraction or an exponent, so they read back as doubles: 5.0 stays 5.0, not
// 5. Plain notation holds from 0.00001 up to 1234567890123456.0. At 1e-6 and 1e16 the text
// switches to an exponent with a lowercase e, no plus sign and no leading zeros. Infinity and NaN
// have no JSON form and become null.
TEST(JsonWriter, NumbersKeepIntegerAndFloatingKindsApartInShortestForm) {
  const NumberCase cases[] = {
      {boost::json::value(std::int64_t{5}), "5"},
      {boost::json::value(5.0), "5.0"},
      {boost::json::value(2.5), "2.5"},
      {boost::json::value(-2.5), "-2.5"},
      {boost::json::value(std::int64_t{-3}), "-3"},
      {boost::json::value(std::int64_t{0}), "0"},
      {boost::json::value(0.0), "0.0"},
      {boost::json::value(-0.0), "-0.0"},
      {boost::json::value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {boost::json::value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {boost::json::value(0.1), "0.1"},
      {boost::json::value(1.0 / 3.0), "0.3333333333333333"},
      {boost::json::value(123456789.125), "123456789.125"},
      {boost::json::value(0.0001), "0.0001"},
      {boost::json::value(0.00001), "0.00001"},
      {boost::json::value(1e-6), "1e-6"},
      {boost::json::value(1e-7), "1e-7"},
      {boost::json::value(1.5e-7), "1.5e-7"},
      {boost::json::value(-1.5e-7), "-1.5e-7"},
      {boost::json::value(1e15), "1000000000000000.0"},
      {boost::json::value(1234567890123456.0), "1234567890123456.0"},
      {boost::json::value(1e16), "1e16"},
      {boost::json::value(1.25e17), "1.25e17"},
      {boost::json::value(1e21), "1e21"},
      {boost::json::value(-1e21), "-1e21"},
      {boost::json::value(1.7976931348623157e308), "1.7976931348623157e308"},
      {boost::json::value(5e-324), "5e-324"},
      {boost::json::value(std::numeric_limits<double>::infinity()), "null"},
      {boost::json::value(std::numeric_limits<double>::quiet_NaN()), "null"},
  };
  // The expected text is streamed as the failure label, so a failing case names itself.
  for (const auto& test_case : cases) {
    EXPECT_EQ(to_json_text(test_case.value), test_case.text) << test_case.text;
  }
}

TEST(JsonWriter, FloatingTextsReadBackToTheSameNumber) {
  // The values sit near the edges of double range and precision: the smallest subnormal, and a
  // literal past 2^53 that rounds to a neighbouring double.
  const double numbers[] = {0.1, 2.5, 1e21, 1e-7, 123.456, 6.02214076e23, 9007199254740993.0, 4.9e-324, 1e300};
  for (double number : numbers) {
    const std::string text = to_json_text(boost::json::value(number));
    const auto read = boost::json::parse(text);
    // The text must parse back as a double, not an integer, and compare exactly equal, so the
    // shortest form never loses a bit.
    ASSERT_TRUE(read.is_double()) << text;
    EXPECT_EQ(read.get_double(), number) << text;
  }
}

TEST(JsonWriter, ParsedDocumentsKeepTheirNumberKinds) {
  // A parsed document keeps each number's stored kind. 5 stays an integer, 5.0 and -0.0 stay
  // doubles, and 2.5E0 is rewritten in shortest form. The uint64 maximum is written without loss.
  EXPECT_EQ(to_json_text(boost::json::parse(R"([5,5.0,-0.0,1e21,2.5E0,18446744073709551615,-7])")),
            "[5,5.0,-0.0,1e21,2.5,18446744073709551615,-7]");
}

TEST(JsonWriter, StringsEscapeQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string text;
    const char* json;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"slash / and del \x7f", "\"slash / and del \x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x80\""},
  };
  for (const auto& test_case : cases) {
    std::string out;
    write_json_string(out, test_case.text);
    EXPECT_EQ(out, test_case.json);
  }
}

// Texts are scanned several bytes at a time (the bytes after the last whole word too, by a word that
// overlaps it): a byte to escape is found wherever it stands in a text of any length, and bytes from
// 0x80 up (whose low bits look like a quote, a backslash or a control character) pass as they are.
TEST(JsonWriter, EveryByteToEscapeIsFoundAtEveryOffset) {
  struct Special {
    char byte;
    const char* escaped;
  };
  const Special specials[] = {{'"', R"(\")"}, {'\\', R"(\\)"}, {'\n', R"(\n)"}, {'\x01', R"(\u0001)"},
                              {'\x1f', R"(\u001f)"}, {'\0', R"(\u0000)"}};
  // Eight letters, five bytes from 0x80 up, a space and a tilde, then eight more letters make 23
  // bytes. Its prefixes of length 1 to 23 cover every tail length a multi-byte scan can leave.
  const std::string whole = "abcdefgh\xa2\xdc\x9f\x80\xff ~ijklmnop";
  for (std::size_t length = 1; length <= whole.size(); ++length) {
    const std::string plain = whole.substr(0, length);
    for (const Special& special : specials) {
      for (std::size_t offset = 0; offset < plain.size(); ++offset) {
        SCOPED_TRACE(::testing::Message() << "byte " << int(special.byte) << " at " << offset << " of " << length);
        std::string text = plain;
        text[offset] = special.byte;
        const std::string expected =
            '"' + plain.substr(0, offset) + special.escaped + plain.substr(offset + 1) + '"';
        // Starting from non-empty text checks that the writer appends after what is already there
        // instead of replacing it.
        std::string out = "prefix";
        write_json_string(out, text);
        EXPECT_EQ(out, "prefix" + expected);
      }
    }
    // The unmodified prefix, high bytes included, must come out only wrapped in quotes.
    std::string out;
    write_json_string(out, plain);
    EXPECT_EQ(out, '"' + plain + '"');
  }
}

TEST(JsonWriter, ObjectMembersComeInAscendingByteOrderAtEveryDepth) {
  // Keys sort by raw bytes. The empty key comes first, uppercase B before lowercase a, and a
  // before aa. The key whose first byte is above 0x7F comes last. Objects nested inside arrays are
  // sorted too.
  const auto value =
      boost::json::parse(R"({"b":1,"a":{"d":[{"z":true,"y":null}],"c":{}},"B":2,"\u00e9":3,"z":4,"":5,"aa":[]})");
  EXPECT_EQ(to_json_text(value),
            "{\"\":5,\"B\":2,\"a\":{\"c\":{},\"d\":[{\"y\":null,\"z\":true}]},\"aa\":[],\"b\":1,"
            "\"z\":4,\"\xc3\xa9\":3}");
}

TEST(JsonWriter, ScalarsAndEmptyContainers) {
  EXPECT_EQ(to_json_text(boost::json::parse("null")), "null");
  EXPECT_EQ(to_json_text(boost::json::parse("true")), "true");
  EXPECT_EQ(to_json_text(boost::json::parse("false")), "false");
  EXPECT_EQ(to_json_text(boost::json::parse("[]")), "[]");
  EXPECT_EQ(to_json_text(boost::json::parse("{}")), "{}");
  EXPECT_EQ(to_json_text(boost::json::parse(R"([ 1 , "a" , [ [ ] , { } ] ])")), R"([1,"a",[[],{}]])");
}

TEST(JsonWriter, DeepNestingIsWrittenWithoutRecursion) {
  constexpr int depth = 5000;
  boost::json::value value = boost::json::array();
  // Each new array is appended to the current innermost one and the pointer moves into it. The
  // outer arrays are never touched again, so the pointer stays valid.
  boost::json::array* innermost = &value.get_array();
  for (int level = 1; level < depth; ++level) {
    innermost->emplace_back(boost::json::array());
    innermost = &innermost->back().get_array();
  }
  const std::string text = to_json_text(value);
  EXPECT_EQ(text, std::string(depth, '[') + std::string(depth, ']'));
}

TEST(JsonWriter, AppendsToExistingText) {
  // write_json_value and write_json_double append in call order, with no separator between them.
  std::string out = "prefix:";
  write_json_value(out, boost::json::parse(R"({"k":"v"})"));
  write_json_double(out, 2.5);
  EXPECT_EQ(out, R"(prefix:{"k":"v"}2.5)");
}

}  // namespace
}  // namespace quennet::evaluator
