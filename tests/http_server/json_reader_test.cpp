/*
 * Checks that read_json and JsonReader turn request text into a document or into one exact error
 * message with a line and column, for a given request shape. A table of faulty bodies pins each
 * message and position, and the error must leave the document null. Further tests cover the
 * nesting limit, which number kinds are kept, repeated and undeclared members, escapes, and
 * reusing one reader after a fault. The rest compares json_text::read_plain, which may decline a
 * text, against json_text::read_in_full. Whenever the short way builds a document, the full reader
 * must accept it and give bit-identical values, and JsonReader must report the full reader's
 * error.
 */
#include "http_server/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value_stack.hpp>
#include <gtest/gtest.h>

#include "http_server/detail/json_plain_reader.hpp"
#include "request_shapes.hpp"

namespace quennet::http_server {
namespace {

using test_shapes::evaluate_request;
using test_shapes::ofrep_request;

// One table row: name becomes the test's suffix, shape picks the declared fields the text is
// checked against, and message is the whole expected error text including its position.
struct FaultCase {
  const char* name;
  const JsonShape* shape;
  std::string text;
  std::string message;
};

class JsonReaderFaults : public ::testing::TestWithParam<FaultCase> {};

// Each row must fail with exactly its message, so both the wording and the line and column are
// pinned.
TEST_P(JsonReaderFaults, NamesTheFirstFaultWithItsPosition) {
  const auto& c = GetParam();
  auto result = read_json(c.text, *c.shape);
  EXPECT_EQ(result.error, c.message) << c.text;
  // A fault leaves no partial document behind, even when the declared fields before the fault were
  // read.
  EXPECT_TRUE(result.document.is_null());
}

// Positions count characters consumed on the current line. A scalar of the wrong type is placed
// after its last character: `{"flagKey":5` is 12 characters, so column 12. An array or object is
// placed before its opening bracket, so `[]` at the root gives column 0. A missing field is placed
// after the closing brace of its object. A duplicate is placed after the key and any space behind
// it: column 24 without the space and 26 with it. The earlier type fault in
// TypeFaultBeforeLaterSyntaxFault wins over the broken syntax after it.
const FaultCase fault_cases[] = {
    // The request shape.
    {"MissingFirstField", &evaluate_request, "{}", "missing field `flagKey` at line 1 column 2"},
    {"MissingContext", &evaluate_request, R"({"flagKey":"f"})", "missing field `context` at line 1 column 15"},
    {"MissingBucketingKey", &evaluate_request, R"({"flagKey":"f","context":{}})",
     "missing field `bucketingKey` at line 1 column 27"},
    {"MissingTargetingKey", &ofrep_request, R"({"context":{"other":1}})",
     "missing field `targetingKey` at line 1 column 22"},
    {"IntegerForString", &evaluate_request, R"({"flagKey":5,"context":{}})",
     "invalid type: integer `5`, expected a string at line 1 column 12"},
    {"NegativeIntegerForString", &ofrep_request, R"({"context":{"targetingKey":-12}})",
     "invalid type: integer `-12`, expected a string at line 1 column 30"},
    {"NullForString", &ofrep_request, R"({"context":{"targetingKey":null}})",
     "invalid type: null, expected a string at line 1 column 31"},
    {"BooleanForString", &ofrep_request, R"({"context":{"targetingKey":true}})",
     "invalid type: boolean `true`, expected a string at line 1 column 31"},
    {"FalseForString", &ofrep_request, R"({"context":{"targetingKey":false}})",
     "invalid type: boolean `false`, expected a string at line 1 column 32"},
    {"FloatForString", &ofrep_request, R"({"context":{"targetingKey":1.5}})",
     "invalid type: floating point `1.5`, expected a string at line 1 column 30"},
    {"WholeFloatForString", &ofrep_request, R"({"context":{"targetingKey":2e3}})",
     "invalid type: floating point `2000.0`, expected a string at line 1 column 30"},
    {"ArrayForString", &ofrep_request, R"({"context":{"targetingKey":["a"]}})",
     "invalid type: sequence, expected a string at line 1 column 27"},
    {"ObjectForString", &ofrep_request, R"({"context":{"targetingKey":{}}})",
     "invalid type: map, expected a string at line 1 column 27"},
    {"StringForContext", &ofrep_request, R"({"context":"a\"b"})",
     R"(invalid type: string "a\"b", expected struct OFREPContext at line 1 column 17)"},
    {"ArrayForContext", &ofrep_request, R"({"context":[1]})",
     "invalid type: sequence, expected struct OFREPContext at line 1 column 11"},
    {"NullForContext", &evaluate_request, R"({"flagKey":"f","context":null})",
     "invalid type: null, expected struct EvaluateRequestContext at line 1 column 29"},
    {"ArrayAtTheRoot", &ofrep_request, "[]",
     "invalid type: sequence, expected struct OFREPEvaluationRequest at line 1 column 0"},
    {"NumberAtTheRoot", &evaluate_request, "42",
     "invalid type: integer `42`, expected struct EvaluateHttpRequest at line 1 column 2"},
    {"DuplicateFlagKey", &evaluate_request, R"({"flagKey":"f","flagKey":"g"})",
     "duplicate field `flagKey` at line 1 column 24"},
    {"DuplicateKeyFollowedBySpace", &evaluate_request, R"({"flagKey":"f", "flagKey" :"g"})",
     "duplicate field `flagKey` at line 1 column 26"},
    {"DuplicateTargetingKey", &ofrep_request, R"({"context":{"targetingKey":"a","targetingKey":"b"}})",
     "duplicate field `targetingKey` at line 1 column 45"},
    {"DuplicateEscapedTargetingKey", &ofrep_request, R"({"context":{"targetingKey":"a","targeting\u004bey":"b"}})",
     "duplicate field `targetingKey` at line 1 column 50"},
    {"DuplicateContext", &ofrep_request, R"({"context":{"targetingKey":"a"},"context":{"targetingKey":"b"}})",
     "duplicate field `context` at line 1 column 41"},
    {"DuplicateBucketingKey", &evaluate_request, R"({"flagKey":"f","context":{"bucketingKey":"a","bucketingKey":"a"}})",
     "duplicate field `bucketingKey` at line 1 column 59"},
    {"TypeFaultBeforeLaterSyntaxFault", &ofrep_request, R"({"context":{"targetingKey":5,})",
     "invalid type: integer `5`, expected a string at line 1 column 28"},
    {"PositionOnLaterLine", &ofrep_request, "{\n  \"context\": {\n    \"targetingKey\": 7\n  }\n}",
     "invalid type: integer `7`, expected a string at line 3 column 21"},
    // Syntax.
    {"Empty", &ofrep_request, "", "EOF while parsing a value at line 1 column 0"},
    {"OnlySpace", &ofrep_request, "  \n ", "EOF while parsing a value at line 2 column 1"},
    {"OpenObject", &ofrep_request, "{", "EOF while parsing an object at line 1 column 1"},
    {"OpenString", &ofrep_request, R"({"context":{"targetingKey":"ab)",
     "EOF while parsing a string at line 1 column 30"},
    {"OpenArray", &ofrep_request, R"({"context":{"targetingKey":"a","l":[1,2)",
     "EOF while parsing a list at line 1 column 39"},
    {"ValueMissingAtEnd", &ofrep_request, R"({"context":)", "EOF while parsing a value at line 1 column 11"},
    {"TrailingCharacters", &ofrep_request, R"({"context":{"targetingKey":"a"}} x)",
     "trailing characters at line 1 column 34"},
    {"TrailingCommaInObject", &ofrep_request, R"({"context":{"targetingKey":"a"},})",
     "trailing comma at line 1 column 33"},
    {"TrailingCommaInArray", &ofrep_request, R"({"context":{"targetingKey":"a","l":[1,]}})",
     "trailing comma at line 1 column 39"},
    {"MissingColon", &ofrep_request, R"({"context" {}})", "expected `:` at line 1 column 12"},
    {"MissingObjectComma", &ofrep_request, R"({"context":{"targetingKey":"a"} "x":1})",
     "expected `,` or `}` at line 1 column 33"},
    {"MissingArrayComma", &ofrep_request, R"({"context":{"targetingKey":"a","l":[1 2]}})",
     "expected `,` or `]` at line 1 column 39"},
    {"KeyNotAString", &ofrep_request, R"({context:1})", "key must be a string at line 1 column 2"},
    {"BadLiteral", &ofrep_request, R"({"context":{"targetingKey":tru}})", "expected ident at line 1 column 31"},
    {"NotJson", &ofrep_request, "hello", "expected value at line 1 column 1"},
    {"ValueMissing", &ofrep_request, R"({"context":{"targetingKey":"a","x":}})", "expected value at line 1 column 36"},
    {"LeadingZero", &ofrep_request, R"({"context":{"targetingKey":"a","n":01}})", "invalid number at line 1 column 37"},
    {"BareMinus", &ofrep_request, R"({"context":{"targetingKey":"a","n":-x}})", "invalid number at line 1 column 37"},
    {"NoFractionDigits", &ofrep_request, R"({"context":{"targetingKey":"a","n":1.}})",
     "invalid number at line 1 column 38"},
    {"NumberOutOfRange", &ofrep_request, R"({"context":{"targetingKey":"a","n":1e400}})",
     "number out of range at line 1 column 40"},
    {"ControlCharacter", &ofrep_request, "{\"context\":{\"targetingKey\":\"a\x01\"}}",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 30"},
    {"InvalidUtf8", &ofrep_request, "{\"context\":{\"targetingKey\":\"\xff\"}}",
     "invalid unicode code point at line 1 column 30"},
    {"EncodedSurrogate", &ofrep_request, "{\"context\":{\"targetingKey\":\"\xed\xa0\x80\"}}",
     "invalid unicode code point at line 1 column 32"},
    {"InvalidEscape", &ofrep_request, R"({"context":{"targetingKey":"a\q"}})", "invalid escape at line 1 column 31"},
    {"BadHexEscape", &ofrep_request, R"({"context":{"targetingKey":"\u12G4"}})", "invalid escape at line 1 column 34"},
    {"LoneTrailingSurrogate", &ofrep_request, R"({"context":{"targetingKey":"\udc00"}})",
     "lone leading surrogate in hex escape at line 1 column 34"},
    {"UnpairedLeadingSurrogate", &ofrep_request, R"({"context":{"targetingKey":"\ud800x"}})",
     "unexpected end of hex escape at line 1 column 35"},
    {"LeadingSurrogateWithoutTrailing", &ofrep_request, R"({"context":{"targetingKey":"\ud800\u0041"}})",
     "lone leading surrogate in hex escape at line 1 column 40"},
};

// The lambda turns each row's name into the test's suffix, so names must be unique and contain
// only letters, digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Table, JsonReaderFaults, ::testing::ValuesIn(fault_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Builds a body whose total nesting is levels, with levels - 2 empty arrays under "deep". For
// example, 4 gives `"deep":[[]]`. levels must be at least 2 for the unsigned subtraction to make
// sense.
std::string nested_context(std::size_t levels) {
  // The root and the context are two levels; the attribute adds the rest.
  std::string text = R"({"context":{"targetingKey":"a","deep":)";
  // The opening brackets all come first and the closing ones after them, so the arrays nest rather
  // than sit side by side.
  text.append(levels - 2, '[');
  text.append(levels - 2, ']');
  text.append("}}");
  return text;
}

// The limit counts every level, the root object and the context included, so
// nested_context(json_depth_limit) is exactly at the limit.
TEST(JsonReader, AcceptsTheDepthLimitAndRefusesOneLevelMore) {
  auto accepted = read_json(nested_context(json_depth_limit), ofrep_request);
  EXPECT_TRUE(accepted.ok()) << accepted.error;
  auto refused = read_json(nested_context(json_depth_limit + 1), ofrep_request);
  // The refused bracket is the last one opened.
  std::size_t column = std::string(R"({"context":{"targetingKey":"a","deep":)").size() + json_depth_limit - 1;
  EXPECT_EQ(refused.error, "recursion limit exceeded at line 1 column " + std::to_string(column));
}

// Integers that fit int64 stay int64, and 2^64-1 only fits uint64. 2^64 falls back to double.
// 1e-400 underflows to zero instead of faulting, unlike 1e400 in the fault table. -0.0 keeps its
// sign bit.
TEST(JsonReader, KeepsNumbersAsTheyWereWritten) {
  auto result = read_json(R"({"context":{"targetingKey":"a","i":-5,"p":7,"u":18446744073709551615,"d":1.5,)"
                          R"("big":18446744073709551616,"tiny":2.2250738585072011e-308,"under":1e-400,"z":-0.0}})",
                          ofrep_request);
  ASSERT_TRUE(result.ok()) << result.error;
  const auto& context = result.document.as_object().at("context").as_object();
  EXPECT_TRUE(context.at("i").is_int64());
  EXPECT_EQ(context.at("i").as_int64(), -5);
  EXPECT_TRUE(context.at("p").is_int64());
  EXPECT_TRUE(context.at("u").is_uint64());
  EXPECT_EQ(context.at("u").as_uint64(), 18446744073709551615ull);
  EXPECT_TRUE(context.at("d").is_double());
  EXPECT_TRUE(context.at("big").is_double());
  EXPECT_EQ(context.at("big").as_double(), 18446744073709551616.0);
  // Correctly rounded, where a fast conversion can be a unit off.
  double expected = 0;
  std::string tiny = "2.2250738585072011e-308";
  // std::from_chars rounds correctly, so it serves as the reference value for the tiny number near
  // the smallest normal double.
  std::from_chars(tiny.data(), tiny.data() + tiny.size(), expected);
  EXPECT_EQ(context.at("tiny").as_double(), expected);
  // Underflow is accepted quietly as 0.0, while overflow is a fault.
  EXPECT_EQ(context.at("under").as_double(), 0.0);
  EXPECT_TRUE(std::signbit(context.at("z").as_double()));
}

// Duplicates are faults only for declared fields. A repeated undeclared attribute at any depth
// keeps its last value, and undeclared root members such as "extra" do not stop the read.
TEST(JsonReader, KeepsTheLastOfRepeatedAttributesAndIgnoresUndeclaredMembers) {
  auto result = read_json(
      R"({"extra":[1,{"a":2}],"context":{"targetingKey":"user","plan":"free","plan":"pro","n":{"x":1,"x":2}},"extra":3})",
      ofrep_request);
  ASSERT_TRUE(result.ok()) << result.error;
  const auto& root = result.document.as_object();
  const auto& context = root.at("context").as_object();
  EXPECT_EQ(context.at("targetingKey").as_string(), "user");
  EXPECT_EQ(context.at("plan").as_string(), "pro");
  EXPECT_EQ(context.at("n").as_object().at("x").as_int64(), 2);
  // Three members remain, targetingKey, plan and n, because the two "plan" entries collapse into
  // one.
  EXPECT_EQ(context.size(), 3u);
}

TEST(JsonReader, ReadsEscapedTextAndAcceptsAnEmptyKey) {
  auto result = read_json(R"({"flagKey":"a\"b\u00e9\ud83d\ude00","context":{"bucketingKey":""}})", evaluate_request);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.document.as_object().at("flagKey").as_string(), "a\"b\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(result.document.as_object().at("context").as_object().at("bucketingKey").as_string(), "");
}

// One reader goes through a duplicate-field fault and an unterminated deep body. The third read
// must succeed with its own value, so nothing left over from a failed read may affect the next
// one.
TEST(JsonReader, ReaderIsReusableAfterAFault) {
  JsonReader reader;
  EXPECT_FALSE(reader.read(R"({"context":{"targetingKey":"a","targetingKey":"b"}})", ofrep_request).ok());
  EXPECT_FALSE(reader.read(R"({"context":{"deep":[[[[)", ofrep_request).ok());
  auto result = reader.read(R"({"context":{"targetingKey":"c"}})", ofrep_request);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.document.as_object().at("context").as_object().at("targetingKey").as_string(), "c");
}

// The document with every value's kind, members in their order and doubles by their bits.
std::string exact_form(const boost::json::value& value) {
  std::string out;
  // Every boost::json kind has its own case, and each case adds a prefix letter so int64 5, uint64
  // 5 and a double cannot print the same.
  switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return value.get_bool() ? "true" : "false";
    case boost::json::kind::int64: return "i" + std::to_string(value.get_int64());
    case boost::json::kind::uint64: return "u" + std::to_string(value.get_uint64());
    case boost::json::kind::double_: {
      std::uint64_t bits = 0;
      const double number = value.get_double();
      // Copying the bytes compares doubles exactly, so -0.0 differs from 0.0 and a one-unit
      // rounding difference shows up.
      std::memcpy(&bits, &number, sizeof bits);
      return "d" + std::to_string(bits);
    }
    case boost::json::kind::string:
      return "s" + std::to_string(value.get_string().size()) + ":" + std::string(value.get_string());
    case boost::json::kind::array:
      out = "[";
      for (const auto& element : value.get_array()) out += exact_form(element) + ",";
      return out + "]";
    case boost::json::kind::object:
      out = "{";
      // Members are printed in iteration order, so a reader that reorders members or keeps both
      // copies of a repeated name produces a different form.
      for (const auto& member : value.get_object()) {
        out += std::to_string(member.key().size()) + ":" + std::string(member.key()) + "=" +
               exact_form(member.value()) + ",";
      }
      return out + "}";
  }
  // Reached only if kind() returned a value outside the eight listed enumerators.
  return out;
}

// The short way alone: the document it builds, nothing when it gives up.
std::optional<boost::json::value> read_plain_only(std::string_view text, const JsonShape& shape) {
  // value_stack needs reset() before values are pushed. release() then hands over the finished
  // document.
  boost::json::value_stack stack;
  stack.reset();
  // read_plain returns false when it declines the text, which this helper reports as an empty
  // optional.
  if (!json_text::read_plain(text, shape, stack)) return std::nullopt;
  return stack.release();
}

// The short way takes a document only when the full reader accepts it too, and then builds the
// same values: kinds, member order, the last of repeated names, numbers to the bit. JsonReader
// gives what the full reader gives, faults included.
void expect_same_reading(const std::string& text, const JsonShape& shape, bool* taken = nullptr) {
  SCOPED_TRACE(text);
  const auto plain = read_plain_only(text, shape);
  const JsonReadResult full = json_text::read_in_full(text, shape);
  if (plain) {
    // ASSERT only leaves this helper on failure, so the calling loop goes on. The random test
    // checks HasFailure to stop.
    ASSERT_TRUE(full.ok()) << full.error;
    EXPECT_EQ(exact_form(*plain), exact_form(full.document));
  }
  JsonReader reader;
  const JsonReadResult read = reader.read(text, shape);
  // The errors must match even when the short way declined, so JsonReader's fallback must produce
  // the full reader's wording and position.
  EXPECT_EQ(read.error, full.error);
  if (full.ok() && read.ok()) {
    EXPECT_EQ(exact_form(read.document), exact_form(full.document));
  }
  if (taken) *taken = plain.has_value();
}

// Same layout as nested_context: depth counts the root and context plus depth - 2 arrays.
std::string nested_arrays(std::size_t depth) {
  return R"({"context":{"targetingKey":"a","deep":)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') +
         "}}";
}

TEST(JsonReader, TheShortWayReadsWhatTheFullReaderReads) {
  struct Case {
    std::string text;
    bool short_way;  // whether the short way takes it
  };
  const std::vector<Case> cases = {
      // Usual bodies, nesting, white space, repeated names.
      {R"({"context":{"targetingKey":"user-4711","plan":"gold","country":"NL"}})", true},
      {" \t\r\n{ \"context\" : { \"targetingKey\" : \"u\" , \"a\" : [ 1 , { } , [ ] ] } } \n", true},
      {R"({"context":{"targetingKey":"u","o":{"p":{"q":[true,false,null,{"r":"s"}]}},"e":{},"l":[]}})", true},
      {R"({"extra":[1,{"a":2}],"context":{"targetingKey":"u","plan":"a","plan":"b","n":{"x":1,"x":[2]}},"extra":3})",
       true},
      {R"({"context":{"targetingKey":"a long text of more than eight bytes","k":"0123456789abcdef01234567"}})", true},
      // Escapes and UTF-8.
      {R"({"context":{"targetingKey":"say \"hi\" \\ \/ \b\f\n\r\t end","k":"\"\"\\"}})", true},
      {R"({"context":{"targetingKey":"say","\\":1}})", false},
      {R"({"context":{"targetingKey":"caf\u00e9"}})", false},
      {R"({"context":{"targetingKey":"u","":"empty name","del":"\u007f"}})", false},
      {"{\"context\":{\"targetingKey\":\"caf\xc3\xa9 \xf0\x9f\x9a\x80 and more\",\"\xe2\x82\xac\":\"\"}}", true},
      {"{\"context\":{\"targetingKey\":\"a \xc3\xa9\",\"k\":\"\xe2\x82\xac\"}}", true},
      {"{\"context\":{\"targetingKey\":\"bad \xc3\"}}", false},
      {"{\"context\":{\"targetingKey\":\"bad \xc3 in a longer text\"}}", false},
      {"{\"context\":{\"targetingKey\":\"surrogate \xed\xa0\x80\"}}", false},
      {"{\"context\":{\"targetingKey\":\"overlong \xc0\xaf\"}}", false},
      {"{\"context\":{\"targetingKey\":\"beyond \xf4\x90\x80\x80\"}}", false},
      {"{\"context\":{\"targetingKey\":\"tab\there\"}}", false},
      {"{\"context\":{\"targetingKey\":\"a longer text with a tab\there\"}}", false},
      {"{\"context\":{\"targetingKey\":\"nul \x00 in it\"}}", false},
      // Numbers.
      {R"({"context":{"targetingKey":"u","i":0,"n":-7,"m":123456789012345678,"l":-123456789012345678}})", true},
      {R"({"context":{"targetingKey":"u","m":1234567890123456789}})", false},
      {R"({"context":{"targetingKey":"u","u":18446744073709551615,"b":18446744073709551616}})", false},
      {R"({"context":{"targetingKey":"u","z":-0}})", false},
      {R"({"context":{"targetingKey":"u","d":1.5,"e":-2.5e-3,"f":1E+2,"g":0.1,"h":-0.0,"j":5e0}})", true},
      {R"({"context":{"targetingKey":"u","x":1e400}})", false},
      {R"({"context":{"targetingKey":"u","x":-1e400}})", false},
      {R"({"context":{"targetingKey":"u","x":1e-400}})", false},
      {R"({"context":{"targetingKey":"u","x":01}})", false},
      {R"({"context":{"targetingKey":"u","x":1.}})", false},
      {R"({"context":{"targetingKey":"u","x":.5}})", false},
      {R"({"context":{"targetingKey":"u","x":1e}})", false},
      {R"({"context":{"targetingKey":"u","x":-}})", false},
      {R"({"context":{"targetingKey":"u","x":+1}})", false},
      {R"({"context":{"targetingKey":"u","x":1x}})", false},
      // Literals.
      {R"({"context":{"targetingKey":"u","x":tru}})", false},
      {R"({"context":{"targetingKey":"u","x":nulls}})", false},
      {R"({"context":{"targetingKey":"u","x":True}})", false},
      // The declared members.
      {R"({"context":{"targetingKey":5}})", false},
      {R"({"context":{"targetingKey":null}})", false},
      {R"({"context":{"targetingKey":{"a":1}}})", false},
      {R"({"context":{"targetingKey":["a"]}})", false},
      {R"({"context":"text"})", false},
      {R"({"context":[]})", false},
      {R"({"context":null})", false},
      {R"({"context":{"targetingKey":"a","targetingKey":"b"}})", false},
      {R"({"context":{"targetingKey":"a"},"context":{"targetingKey":"b"}})", false},
      {R"({"context":{}})", false},
      {R"({})", false},
      // Syntax.
      {R"([])", false},
      {R"("text")", false},
      {"", false},
      {"   ", false},
      {R"({"context":{"targetingKey":"u"}} x)", false},
      {R"({"context":{"targetingKey":"u"}}})", false},
      {R"({"context":{"targetingKey":"u",}})", false},
      {R"({"context":{"targetingKey":"u","a":[1,]}})", false},
      {R"({"context":{"targetingKey":"u" "a":1}})", false},
      {R"({"context":{"targetingKey":"u","a" 1}})", false},
      {R"({"context":{"targetingKey":"u","a":[1 2]}})", false},
      {R"({"context":{"targetingKey":"u","a":[1}})", false},
      {R"({"context":{"targetingKey":"u")", false},
      {R"({"context":{"targetingKey":"u)", false},
      {R"({"context":{"targetingKey":"u","a":[)", false},
      {R"({"context":{"targetingKey":"u"} /* note */})", false},
      {"{\"context\":{\"targetingKey\":\"u\"}}\x0b", false},
      {"\xef\xbb\xbf{\"context\":{\"targetingKey\":\"u\"}}", false},
      // Depth.
      {nested_arrays(32), true},
      {nested_arrays(33), false},
      {nested_arrays(json_depth_limit), false},
      {nested_arrays(json_depth_limit + 1), false},
  };
  // Each case uses the OFREP shape, and each one checks both agreement with the full reader and
  // whether the short way took the text.
  for (const Case& c : cases) {
    bool taken = false;
    expect_same_reading(c.text, ofrep_request, &taken);
    EXPECT_EQ(taken, c.short_way) << c.text;
  }
  bool taken = false;
  // In the evaluate shape targetingKey is not declared, so the integer 7 is an ordinary attribute
  // and the short way takes the body.
  expect_same_reading(R"({"flagKey":"f","context":{"bucketingKey":"b","targetingKey":7}})", evaluate_request, &taken);
  EXPECT_TRUE(taken);
  // Declared fields may come in any order: context before flagKey is still taken.
  expect_same_reading(R"({"context":{"bucketingKey":"b"},"flagKey":"f"})", evaluate_request, &taken);
  EXPECT_TRUE(taken);
  // A body missing flagKey is declined by the short way, leaving the fault to the full reader.
  expect_same_reading(R"({"context":{"bucketingKey":"b"}})", evaluate_request, &taken);
  EXPECT_FALSE(taken);
}

// Documents made of random pieces, most of them nearly right: whatever either reader makes of them,
// they agree.
TEST(JsonReader, TheShortWayAgreesWithTheFullReaderOnRandomDocuments) {
  // The pieces mix valid tokens with broken ones, such as a lone quote or backslash, a raw control
  // byte, an invalid UTF-8 byte, a truncated two-byte sequence, a bad escape, and numbers that
  // overflow.
  const std::vector<std::string> pieces = {
      "{", "}", "[", "]", ",", ":", " ", "\n", "\"a\"", "\"targetingKey\"", "\"context\"", "\"x\\\"y\"",
      "\"\\u0041\"", "\"\xc3\xa9\"", "\"\xc3\"", "\"eight or more bytes\"", "\"\xe2\x82\xac and more text\"", "0",
      "-0", "12", "-3", "1.5", "2e5", "1e999", "99999999999999999999", "true", "false", "null", "nul", "\"\\q\"",
      "\"", "\\", "\x01", "\xff"};
  // The fixed prefix already holds a valid targetingKey, so most random texts get past the
  // declared fields and put the random pieces in an attribute value.
  const std::string prefix = R"({"context":{"targetingKey":"u",)";
  // A fixed seed makes every run read the same 4000 documents, so a failure can be reproduced.
  std::mt19937 random(2718);
  for (int round = 0; round < 4000; ++round) {
    std::string text = prefix + "\"k\":";
    // Between 1 and 12 pieces follow the "k": key.
    const int count = 1 + static_cast<int>(random() % 12);
    for (int piece = 0; piece < count; ++piece) text += pieces[random() % pieces.size()];
    // Half the texts get both closing braces. The rest end early and exercise the end-of-input
    // faults.
    if (random() % 2) text += "}}";
    expect_same_reading(text, ofrep_request);
    // Stops at the first disagreement so one fault does not repeat across thousands of rounds.
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace quennet::http_server
