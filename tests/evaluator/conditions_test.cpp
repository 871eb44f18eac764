/*
 * Tests how conditions are evaluated. `prepare_condition` turns a condition built by
 * `testing::condition` into a prepared form, and `condition_matches` checks it against a JSON
 * attribute object or a null pointer. Table rows cover every operator, and generated lists of
 * thousands of ids cover `IN` and `NOT_IN`. Further tests cover how `ConditionValue` writes itself
 * back as JSON, the process-wide regex cache under repeated and concurrent use, the number-text
 * grammar behind the numeric operators, and semantic-version parsing and ordering. The regex cache
 * persists across tests, so the cache tests use pattern texts no other test uses.
 */
#include "evaluator/conditions.hpp"
#include "evaluator/json_writer.hpp"
#include "evaluator/number_text.hpp"
#include "evaluator/regex_cache.hpp"
#include "evaluator/semantic_version.hpp"

#include "flag_builders.hpp"

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace quennet::evaluator {
namespace {

using testing::json;
using Op = ConditionOperator;

struct OperatorCase {
  Op operator_;
  const char* attributes;  // JSON object; the condition reads member "a"
  const char* expected;    // JSON value of the condition
  // The answer `condition_matches` must give for this row.
  bool result;
};

// Matches, non-matches, type mismatches and unusable inputs for each operator.
const OperatorCase operator_cases[] = {
    {Op::EQUALS, R"({"a":"x"})", R"("x")", true},
    {Op::EQUALS, R"({"a":"x"})", R"("y")", false},
    {Op::EQUALS, R"({"a":"X"})", R"("x")", false},
    {Op::EQUALS, R"({"a":5})", R"("5")", true},
    {Op::EQUALS, R"({"a":5})", R"(5)", true},
    {Op::EQUALS, R"({"a":5.0})", R"("5")", false},
    {Op::EQUALS, R"({"a":5.0})", R"("5.0")", true},
    {Op::EQUALS, R"({"a":5.0})", R"(5.0)", true},
    {Op::EQUALS, R"({"a":-3})", R"("-3")", true},
    {Op::EQUALS, R"({"a":true})", R"(true)", true},
    {Op::EQUALS, R"({"a":true})", R"("true")", true},
    {Op::EQUALS, R"({"a":"true"})", R"(true)", true},
    {Op::EQUALS, R"({"a":false})", R"("true")", false},
    {Op::EQUALS, R"({"a":null})", R"("null")", false},
    {Op::EQUALS, R"({"a":[1]})", R"("[1]")", false},
    {Op::EQUALS, R"({"a":{}})", R"("{}")", false},
    {Op::EQUALS, R"({})", R"("x")", false},
    {Op::EQUALS, R"({"b":"x"})", R"("x")", false},
    {Op::EQUALS, R"({"a":"x"})", R"(["x","y"])", true},
    {Op::EQUALS, R"({"a":"y"})", R"(["x","y"])", false},
    {Op::EQUALS, R"({"a":"x"})", R"([null,"x"])", true},
    {Op::EQUALS, R"({"a":"x"})", R"(null)", false},
    {Op::EQUALS, R"({"a":"x"})", R"({"x":1})", false},
    {Op::EQUALS, R"({"a":"x"})", R"([])", false},
    {Op::EQUALS, R"({"a":""})", R"("")", true},

    {Op::NOT_EQUALS, R"({"a":"x"})", R"("y")", true},
    {Op::NOT_EQUALS, R"({"a":"x"})", R"("x")", false},
    {Op::NOT_EQUALS, R"({"a":5.0})", R"(5)", true},
    {Op::NOT_EQUALS, R"({})", R"("y")", false},
    {Op::NOT_EQUALS, R"({"a":null})", R"("y")", false},
    {Op::NOT_EQUALS, R"({"a":["x"]})", R"("y")", false},
    {Op::NOT_EQUALS, R"({"a":"x"})", R"(null)", false},
    {Op::NOT_EQUALS, R"({"a":"x"})", R"({})", false},
    {Op::NOT_EQUALS, R"({"a":"x"})", R"([])", false},
    {Op::NOT_EQUALS, R"({"a":"x"})", R"(["y","x"])", true},

    {Op::GREATER_THAN, R"({"a":"10"})", R"("9")", true},
    {Op::GREATER_THAN, R"({"a":10})", R"(9)", true},
    {Op::GREATER_THAN, R"({"a":9})", R"(10)", false},
    {Op::GREATER_THAN, R"({"a":10})", R"(10)", false},
    {Op::GREATER_THAN, R"({"a":2.5})", R"("2")", true},
    {Op::GREATER_THAN, R"({"a":"abc"})", R"("1")", false},
    {Op::GREATER_THAN, R"({"a":"5"})", R"("abc")", false},
    {Op::GREATER_THAN, R"({"a":" 10"})", R"("9")", false},
    {Op::GREATER_THAN, R"({"a":"10 "})", R"("9")", false},
    {Op::GREATER_THAN, R"({"a":"10"})", R"(" 9")", false},
    {Op::GREATER_THAN, R"({"a":""})", R"("-1")", false},
    {Op::GREATER_THAN, R"({"a":"0x10"})", R"("1")", false},
    {Op::GREATER_THAN, R"({"a":"1_000"})", R"("1")", false},
    {Op::GREATER_THAN, R"({"a":"1e3"})", R"("999")", true},
    {Op::GREATER_THAN, R"({"a":"+5"})", R"("4")", true},
    {Op::GREATER_THAN, R"({"a":".5"})", R"("0.4")", true},
    {Op::GREATER_THAN, R"({"a":"5."})", R"("4")", true},
    {Op::GREATER_THAN, R"({"a":"1e"})", R"("0")", false},
    {Op::GREATER_THAN, R"({"a":"."})", R"("-1")", false},
    {Op::GREATER_THAN, R"({"a":"inf"})", R"("1e308")", true},
    {Op::GREATER_THAN, R"({"a":"Infinity"})", R"("1e308")", true},
    {Op::GREATER_THAN, R"({"a":"1e400"})", R"("1e308")", true},
    {Op::GREATER_THAN, R"({"a":"nan"})", R"("1")", false},
    {Op::GREATER_THAN, R"({"a":"1"})", R"("NaN")", false},
    {Op::GREATER_THAN, R"({"a":true})", R"("0")", false},
    {Op::GREATER_THAN, R"({"a":null})", R"("0")", false},
    {Op::GREATER_THAN, R"({})", R"("0")", false},
    {Op::GREATER_THAN, R"({"a":"10"})", R"(["9","100"])", true},
    {Op::GREATER_THAN, R"({"a":"10"})", R"(null)", false},

    {Op::LESS_THAN, R"({"a":"9"})", R"("10")", true},
    {Op::LESS_THAN, R"({"a":"10"})", R"("9")", false},
    {Op::LESS_THAN, R"({"a":-1})", R"(0)", true},
    {Op::LESS_THAN, R"({"a":"-inf"})", R"("-1e308")", true},
    {Op::LESS_THAN, R"({"a":"NAN"})", R"("1")", false},
    {Op::LESS_THAN, R"({"a":"abc"})", R"("1")", false},
    {Op::LESS_THAN, R"({"a":1})", R"("1e-400")", false},

    {Op::GREATER_THAN_OR_EQUAL, R"({"a":5})", R"("5")", true},
    {Op::GREATER_THAN_OR_EQUAL, R"({"a":"5.0"})", R"(5)", true},
    {Op::GREATER_THAN_OR_EQUAL, R"({"a":"4.9"})", R"(5)", false},
    {Op::GREATER_THAN_OR_EQUAL, R"({"a":"1e-400"})", R"("0")", true},
    {Op::GREATER_THAN_OR_EQUAL, R"({"a":"nan"})", R"("nan")", false},
    {Op::GREATER_THAN_OR_EQUAL, R"({"a":"x"})", R"("x")", false},

    {Op::LESS_THAN_OR_EQUAL, R"({"a":5})", R"(5)", true},
    {Op::LESS_THAN_OR_EQUAL, R"({"a":"-0"})", R"("0")", true},
    {Op::LESS_THAN_OR_EQUAL, R"({"a":6})", R"(5)", false},
    {Op::LESS_THAN_OR_EQUAL, R"({"a":9007199254740993})", R"("9007199254740992")", true},
    {Op::LESS_THAN_OR_EQUAL, R"({"a":18446744073709551615})", R"("1.8446744073709552e19")", true},
    {Op::LESS_THAN_OR_EQUAL, R"({"a":"abc"})", R"("abc")", false},

    {Op::CONTAINS, R"({"a":"hello world"})", R"("lo w")", true},
    {Op::CONTAINS, R"({"a":"hello"})", R"("x")", false},
    {Op::CONTAINS, R"({"a":"HELLO"})", R"("hello")", false},
    {Op::CONTAINS, R"({"a":"hello"})", R"("")", true},
    {Op::CONTAINS, R"({"a":""})", R"("")", true},
    {Op::CONTAINS, R"({"a":123})", R"("2")", true},
    {Op::CONTAINS, R"({"a":2.5})", R"(".")", true},
    {Op::CONTAINS, R"({"a":false})", R"("als")", true},
    {Op::CONTAINS, R"({})", R"("")", false},
    {Op::CONTAINS, R"({"a":["hello"]})", R"("hello")", false},
    {Op::CONTAINS, R"({"a":"hello"})", R"(["zz","ell"])", false},

    {Op::STARTS_WITH, R"({"a":"prefix-x"})", R"("prefix")", true},
    {Op::STARTS_WITH, R"({"a":"x-prefix"})", R"("prefix")", false},
    {Op::STARTS_WITH, R"({"a":5.5})", R"("5.")", true},
    {Op::STARTS_WITH, R"({"a":"pre"})", R"("prefix")", false},
    {Op::STARTS_WITH, R"({"a":"x"})", R"("")", true},
    {Op::STARTS_WITH, R"({"a":null})", R"("")", false},

    {Op::ENDS_WITH, R"({"a":"user@example.com"})", R"("@example.com")", true},
    {Op::ENDS_WITH, R"({"a":"user@example.org"})", R"("@example.com")", false},
    {Op::ENDS_WITH, R"({"a":true})", R"("rue")", true},
    {Op::ENDS_WITH, R"({"a":5})", R"(5)", true},
    {Op::ENDS_WITH, R"({"a":{}})", R"("}")", false},

    {Op::REGEX, R"({"a":"xaby"})", R"("ab")", true},
    {Op::REGEX, R"({"a":"xaby"})", R"("^ab")", false},
    {Op::REGEX, R"({"a":"abc"})", R"("^a.c$")", true},
    {Op::REGEX, R"({"a":"ABC"})", R"("abc")", false},
    {Op::REGEX, R"({"a":"ABC"})", R"("(?i)abc")", true},
    {Op::REGEX, R"({"a":"order-12"})", R"("\\d+$")", true},
    {Op::REGEX, R"({"a":"caf\u00e9"})", R"("^caf.$")", true},
    {Op::REGEX, R"({"a":42})", R"("^4")", true},
    {Op::REGEX, R"({"a":true})", R"("^t")", true},
    {Op::REGEX, R"({"a":"abc"})", R"("(")", false},
    {Op::REGEX, R"j({"a":"(?<n>x)"})j", R"j("(?<n>x)")j", false},
    {Op::REGEX, R"({})", R"(".*")", false},
    {Op::REGEX, R"({"a":null})", R"(".*")", false},
    {Op::REGEX, R"({"a":"abc"})", R"(["z","a"])", false},

    {Op::IN, R"({"a":"a"})", R"([1,"a",null,{}])", true},
    {Op::IN, R"({"a":1})", R"([1,"a",null,{}])", true},
    {Op::IN, R"({"a":"1"})", R"([1,"a",null,{}])", true},
    {Op::IN, R"({"a":"null"})", R"([1,"a",null,{}])", false},
    {Op::IN, R"({"a":"b"})", R"(["a"])", false},
    {Op::IN, R"({"a":"a"})", R"("a")", true},
    {Op::IN, R"({"a":5.0})", R"([5])", false},
    {Op::IN, R"({"a":true})", R"([false,true])", true},
    {Op::IN, R"({"a":"a"})", R"([])", false},
    {Op::IN, R"({"a":"a"})", R"([[ "a" ]])", false},
    {Op::IN, R"({"a":"a,b"})", R"("a,b")", true},
    {Op::IN, R"({"a":"a"})", R"("a,b")", false},
    {Op::IN, R"({})", R"(["a"])", false},

    {Op::NOT_IN, R"({"a":"b"})", R"(["a"])", true},
    {Op::NOT_IN, R"({"a":"a"})", R"(["b","a"])", false},
    {Op::NOT_IN, R"({})", R"(["a"])", false},
    {Op::NOT_IN, R"({"a":null})", R"(["a"])", false},
    {Op::NOT_IN, R"({"a":"x"})", R"([])", true},
    {Op::NOT_IN, R"({"a":5})", R"([null,{}])", true},
    {Op::NOT_IN, R"({})", R"([])", false},
    {Op::NOT_IN, R"({"a":[]})", R"([])", false},
    {Op::NOT_IN, R"({"a":"x"})", R"(null)", false},
    {Op::NOT_IN, R"({"a":"x"})", R"({})", false},

    {Op::SEMVER_GREATER_THAN, R"({"a":"1.10.0"})", R"("1.9.0")", true},
    {Op::SEMVER_GREATER_THAN, R"({"a":"1.9.0"})", R"("1.10.0")", false},
    {Op::SEMVER_GREATER_THAN, R"({"a":"1.0.0"})", R"("1.0.0-beta")", true},
    {Op::SEMVER_GREATER_THAN, R"({"a":"1.0.0"})", R"("1.0.0")", false},
    {Op::SEMVER_GREATER_THAN, R"({"a":"1.0.0-alpha.1"})", R"("1.0.0-alpha")", true},
    {Op::SEMVER_GREATER_THAN, R"({"a":"1.0.0-alpha.beta"})", R"("1.0.0-alpha.1")", true},
    {Op::SEMVER_GREATER_THAN, R"({"a":"1.0.0-beta.11"})", R"("1.0.0-beta.2")", true},
    {Op::SEMVER_GREATER_THAN, R"({"a":"1.0.0+build.2"})", R"("1.0.0+build.1")", true},
    {Op::SEMVER_GREATER_THAN, R"({"a":"1.0.0+build"})", R"("1.0.0")", true},
    {Op::SEMVER_GREATER_THAN, R"({"a":"v1.0.0"})", R"("0.1.0")", false},
    {Op::SEMVER_GREATER_THAN, R"({"a":"1.0.0"})", R"("v0.1.0")", false},
    {Op::SEMVER_GREATER_THAN, R"({"a":"01.0.0"})", R"("0.1.0")", false},
    {Op::SEMVER_GREATER_THAN, R"({"a":"1.0"})", R"("0.1.0")", false},
    {Op::SEMVER_GREATER_THAN, R"({"a":" 1.0.0"})", R"("0.1.0")", false},
    {Op::SEMVER_GREATER_THAN, R"({"a":2})", R"("0.1.0")", false},
    {Op::SEMVER_GREATER_THAN, R"({})", R"("0.1.0")", false},

    {Op::SEMVER_LESS_THAN, R"({"a":"1.0.0-rc.1"})", R"("1.0.0")", true},
    {Op::SEMVER_LESS_THAN, R"({"a":"1.0.0-alpha"})", R"("1.0.0-alpha.1")", true},
    {Op::SEMVER_LESS_THAN, R"({"a":"1.0.0"})", R"("1.0.0+meta")", true},
    {Op::SEMVER_LESS_THAN, R"({"a":"2.0.0"})", R"("10.0.0")", true},
    {Op::SEMVER_LESS_THAN, R"({"a":"10.0.0"})", R"("2.0.0")", false},
    {Op::SEMVER_LESS_THAN, R"({"a":"1.0.0-01"})", R"("2.0.0")", false},
    {Op::SEMVER_LESS_THAN, R"({"a":"1.0.0-"})", R"("2.0.0")", false},
    {Op::SEMVER_LESS_THAN, R"({"a":"1.0.0+"})", R"("2.0.0")", false},
    {Op::SEMVER_LESS_THAN, R"({"a":"1.0.0"})", R"("18446744073709551616.0.0")", false},
    {Op::SEMVER_LESS_THAN, R"({"a":"1.0.0"})", R"(null)", false},
};

// Each row is checked in isolation. Its attributes are parsed, a condition on "a" is prepared, and
// a failure names the operator and both JSON texts.
TEST(Conditions, EachOperatorAgainstTable) {
  for (const auto& test_case : operator_cases) {
    // Every attributes text in the table is a JSON object, so `as_object` holds for each row.
    const auto attributes = json(test_case.attributes).as_object();
    const auto prepared = prepare_condition(testing::condition("a", test_case.operator_, test_case.expected));
    EXPECT_EQ(condition_matches(prepared, &attributes), test_case.result)
        << condition_operator_name(test_case.operator_) << " attributes=" << test_case.attributes
        << " expected=" << test_case.expected;
  }
}

// A null pointer and an empty object must both make every row false. This includes `NOT_EQUALS`
// and `NOT_IN`, so a missing attribute never satisfies a negated operator.
TEST(Conditions, NoAttributesMakeEveryConditionFalse) {
  for (const auto& test_case : operator_cases) {
    const auto prepared = prepare_condition(testing::condition("a", test_case.operator_, test_case.expected));
    EXPECT_FALSE(condition_matches(prepared, nullptr));
    const boost::json::object empty;
    EXPECT_FALSE(condition_matches(prepared, &empty));
  }
}

// 6,500 ids in no order of their own, with an empty text, duplicates, non-ASCII texts and a
// number among them; `extra` is appended after the ids.
std::string large_list(std::string_view extra = "") {
  // Builds a JSON array text with the opening bracket first and every id followed by a comma.
  std::string list = "[";
  for (int index = 0; index < 6'500; ++index) {
    // The empty text goes in before the id of index 2000.
    if (index == 2'000) list += R"("",)";
    // Adds a second "u100042", two non-ASCII texts and the number 12345, which `IN` must match
    // both as 12345 and as "12345".
    if (index == 3'000) list += R"("u100042","Zoë","日本",12345,)";
    if (index == 4'000) list += R"("an-id-longer-than-sixty-four-bytes-whose-length-takes-two-bytes-to-write",)";
    // 7919 shares no factor with 6500, so the index-to-id map is a permutation. Each id from
    // u100000 to u106499 appears once. Index 0 gives u100000 and index 1 gives 7919 % 6500 = 1419,
    // so "u101419".
    list += "\"u" + std::to_string(100'000 + (index * 7'919) % 6'500) + "\",";
  }
  // Closes the list with no trailing comma. "u100042" now appears three times: in the permutation,
  // at index 3000, and here.
  list += R"("u100042")";  // the last item, a duplicate
  // `extra` must start with its own comma, as ",null,[\"u999\"]" does.
  list += extra;
  return list + "]";
}

struct LargeListCase {
  const char* attribute;  // JSON value of attribute "a"
  // The same row checks both operators, so `IN` and `NOT_IN` must disagree on every present scalar
  // attribute.
  bool in;                // what IN answers; NOT_IN answers the opposite
};

// clang-format off
const LargeListCase large_list_cases[] = {
    {R"("u100000")", true},   // the first item
    {R"("u100042")", true},   // the last item, and a duplicate
    {R"("u106499")", true},   // the greatest id
    {R"("u103210")", true},
    {R"("")", true},
    {R"("Zoë")", true},
    {R"("日本")", true},
    {R"(12345)", true},
    {R"("12345")", true},
    {R"("an-id-longer-than-sixty-four-bytes-whose-length-takes-two-bytes-to-write")", true},
    {R"("an-id-longer-than-sixty-four-bytes-whose-length-takes-two-bytes-to-writ")", false},
    {R"("u106500")", false},
    {R"("u10000")", false},    // a prefix of ids
    {R"("u1000000")", false},  // an id with one more digit
    {R"("U100000")", false},
    {R"(" u100000")", false},
    {R"("zoë")", false},
    {R"("Zoe")", false},
    {R"("日")", false},
    {R"("!")", false},         // below every text but the empty one
    {R"("香香")", false},      // above every text
    {R"(12345.0)", false},
    {R"(100000)", false},
};
// clang-format on

TEST(Conditions, LargeListsAgainstTable) {
  // The same ids held as texts, and kept as JSON beside an item that is no text.
  const std::string lists[] = {large_list(), large_list(",null,[\"u999\"]")};
  // Both lists must give the same answer for every row, so a null or array item in a list changes
  // no answer about texts and numbers.
  for (const auto& list : lists) {
    // Each prepared condition is reused for every row, so evaluating one must leave nothing behind
    // that would change the next.
    const auto in = prepare_condition(testing::condition("a", Op::IN, list));
    const auto not_in = prepare_condition(testing::condition("a", Op::NOT_IN, list));
    for (const auto& test_case : large_list_cases) {
      boost::json::object attributes;
      attributes["a"] = json(test_case.attribute);
      EXPECT_EQ(condition_matches(in, &attributes), test_case.in)
          << test_case.attribute << " in " << list.substr(0, 20);
      EXPECT_EQ(condition_matches(not_in, &attributes), !test_case.in) << test_case.attribute;
    }
    // A null attribute counts as absent, so neither `IN` nor `NOT_IN` matches. A listed id under
    // another name ("b") does not help.
    const auto absent = json(R"({"a":null,"b":"u100000"})").as_object();
    EXPECT_FALSE(condition_matches(in, &absent));
    EXPECT_FALSE(condition_matches(not_in, &absent));
    // An array attribute does not match `IN` even when its only element is in the list.
    const auto array = json(R"({"a":["u100000"]})").as_object();
    EXPECT_FALSE(condition_matches(in, &array));
  }
}

// What the condition's value writes and gives back must be the value it was made of: the entity
// tags of the bulk answers are computed from it.
TEST(ConditionValue, WritesAndGivesBackWhatItWasMadeOf) {
  struct Case {
    const char* value;
    // Whether `list()` must be non-null. The table holds it for arrays of texts, numbers and
    // booleans, including the empty array, and not for arrays holding null, arrays or objects, or
    // for non-arrays.
    bool held_as_texts;
  };
  const Case cases[] = {
      {R"(["DE","FR"])", true},
      {R"([])", true},
      {R"(["","a","a"])", true},
      {R"(["an-id-longer-than-sixty-four-bytes-whose-length-takes-two-bytes-to-write",7])", true},
      {R"([1,-2,18446744073709551615,-9223372036854775808,2.5,-0.0,1e300,1.5e-7,true,false,"5"])", true},
      {R"(["tab\tquote\"back\\slash\u0001end","Zoë","日本"])", true},
      {R"(["x",null])", false},
      {R"([["x"]])", false},
      {R"([{"b":1,"a":2}])", false},
      {R"({"b":[1,2.5],"a":"x\ny"})", false},
      {R"("single")", false},
      {R"(5)", false},
      {R"(null)", false},
  };
  for (const auto& test_case : cases) {
    const boost::json::value original = json(test_case.value);
    const ConditionValue value(original);
    EXPECT_EQ(value.list() != nullptr, test_case.held_as_texts) << test_case.value;
    std::string written;
    // `write_json` output must equal `to_json_text(original)` byte for byte. Numbers such as -0.0,
    // 1e300 and 18446744073709551615 and the escaped characters must come out exactly as that
    // writer writes them.
    value.write_json(written);
    EXPECT_EQ(written, to_json_text(original)) << test_case.value;
    // `to_json` is checked both as a JSON value and as text, whether the value is held as texts or
    // kept as JSON.
    EXPECT_EQ(value.to_json(), original) << test_case.value;
    EXPECT_EQ(to_json_text(value.to_json()), to_json_text(original)) << test_case.value;
  }
}

// The prepared condition must point at the same text list the condition's value holds. For a list
// held as texts, the value keeps no JSON beside it, so `kept()` is null.
TEST(ConditionValue, PreparedConditionSharesTheTextsOfItsValue) {
  const auto condition = testing::condition("a", Op::IN, large_list());
  const auto prepared = prepare_condition(condition);
  ASSERT_NE(condition.value.list(), nullptr);
  EXPECT_EQ(prepared.expected_texts, condition.value.list());
  EXPECT_TRUE(condition.value.kept().is_null());
}

// Names are matched exactly: "plan" matches neither "Plan" nor "plan " with its trailing space.
TEST(Conditions, AttributeNamesAreExact) {
  const auto attributes = json(R"({"Plan":"pro","plan ":"pro"})").as_object();
  EXPECT_FALSE(condition_matches(prepare_condition(testing::condition("plan", Op::EQUALS, R"("pro")")), &attributes));
  EXPECT_TRUE(condition_matches(prepare_condition(testing::condition("Plan", Op::EQUALS, R"("pro")")), &attributes));
}

TEST(Conditions, InvalidPatternIsRememberedAndStaysFalse) {
  // This text is used by no other test, so the cache cannot hold it before this test runs.
  const std::string pattern = "(unclosed-group-for-cache-test";
  EXPECT_FALSE(regex_cache_holds(pattern));
  auto condition = testing::condition("a", Op::REGEX, "\"" + pattern + "\"");
  const auto prepared = prepare_condition(condition);
  // Preparing the condition already puts the pattern into the cache, even though it does not
  // compile.
  EXPECT_TRUE(regex_cache_holds(pattern));
  // The failed compile is cached as a null pointer.
  EXPECT_EQ(compiled_pattern(pattern), nullptr);
  const auto attributes = json(R"({"a":"(unclosed-group-for-cache-test"})").as_object();
  // The condition stays false even when the attribute equals the pattern text. Preparing it again
  // from the cache gives the same answer.
  EXPECT_FALSE(condition_matches(prepared, &attributes));
  EXPECT_FALSE(condition_matches(prepare_condition(condition), &attributes));
}

TEST(Conditions, PatternsAreCompiledOncePerProcess) {
  const auto first = compiled_pattern("^shared-pattern-[0-9]+$");
  ASSERT_NE(first, nullptr);
  // The second lookup must return the identical shared pointer, not an equal copy from a new
  // compile.
  EXPECT_EQ(compiled_pattern("^shared-pattern-[0-9]+$"), first);
}

// Eight threads request the same 50 new patterns in the same order, so several threads can miss on
// one pattern at once. Every thread's result for the last pattern must be non-null and working.
TEST(Conditions, ConcurrentMissesOfOnePatternAgree) {
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<const re2::RE2>> seen(8);
  for (int index = 0; index < 8; ++index) {
    threads.emplace_back([&seen, index] {
      for (int round = 0; round < 50; ++round) {
        auto compiled = compiled_pattern("concurrent-" + std::to_string(round) + "-[a-z]+");
        // Each thread writes only its own slot, so the threads share no element of `seen`.
        if (round == 49) seen[index] = compiled;
      }
    });
  }
  // All threads are joined before `seen` is read.
  for (auto& thread : threads) thread.join();
  for (const auto& compiled : seen) {
    ASSERT_NE(compiled, nullptr);
    EXPECT_TRUE(pattern_matches(*compiled, "concurrent-49-abc"));
  }
  // The first of the 50 patterns is still held after the other 49 were compiled.
  EXPECT_TRUE(regex_cache_holds("concurrent-0-[a-z]+"));
}

// Rows with a number must parse to exactly that value, and rows without one must be refused.
TEST(NumberText, Grammar) {
  struct Case {
    const char* text;
    std::optional<double> number;
  };
  const double infinity = std::numeric_limits<double>::infinity();
  // Signs, a bare leading or trailing dot, exponents and case-insensitive inf/infinity are
  // accepted. Exponents beyond double range round to infinity or zero. Whitespace, hex, separators
  // and non-ASCII digits are refused.
  const Case cases[] = {
      {"0", 0.0},
      {"42", 42.0},
      {"-3", -3.0},
      {"+5", 5.0},
      {"2.5", 2.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E3", 1000.0},
      {"1e+3", 1000.0},
      {"1.5e-3", 0.0015},
      {"-0", -0.0},
      {"inf", infinity},
      {"-INF", -infinity},
      {"+Infinity", infinity},
      {"iNfInItY", infinity},
      {"1e400", infinity},
      {"-1e400", -infinity},
      {"1e-400", 0.0},
      {"0.000e999999", 0.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"\t1", std::nullopt},
      {".", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"0x10", std::nullopt},
      {"1,5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"infinite", std::nullopt},
      {"nana", std::nullopt},
      {"1_000", std::nullopt},
      {"١", std::nullopt},
  };
  for (const auto& test_case : cases) {
    const auto number = parse_number(test_case.text);
    // ASSERT ends the test at the first row whose acceptance is wrong, before a missing value
    // could be dereferenced.
    ASSERT_EQ(number.has_value(), test_case.number.has_value()) << '"' << test_case.text << '"';
    if (number) {
      EXPECT_EQ(*number, *test_case.number) << test_case.text;
      // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is checked on its own. "-0" must
      // keep its sign.
      EXPECT_EQ(std::signbit(*number), std::signbit(*test_case.number)) << test_case.text;
    }
  }
  // NaN never compares equal to itself, so these texts only need to parse to some NaN.
  for (const char* text : {"nan", "NaN", "-nan", "+NAN"}) {
    const auto number = parse_number(text);
    ASSERT_TRUE(number.has_value()) << text;
    EXPECT_TRUE(std::isnan(*number)) << text;
  }
}

// The list includes build metadata, so "+0" < "+00" < "+1" < "+01". Equal-valued numeric build
// identifiers still rank apart.
TEST(SemanticVersionOrder, TotalOrderIncludingBuildMetadata) {
  // Each version ranks strictly below the next one.
  const char* ascending[] = {
      "0.0.0",
      "0.0.1",
      "0.9.9",
      "1.0.0-0",
      "1.0.0-0.a",
      "1.0.0-1",
      "1.0.0-2",
      "1.0.0-10",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0-rc.1+b",
      "1.0.0",
      "1.0.0+0",
      "1.0.0+00",
      "1.0.0+1",
      "1.0.0+01",
      "1.0.0+2",
      "1.0.0+10",
      "1.0.0+10.0",
      "1.0.0+A",
      "1.0.0+a",
      "1.0.0+a.b",
      "1.0.0+b",
      "1.0.1",
      "1.1.0",
      "1.10.0",
      "2.0.0",
      "18446744073709551615.0.0",
  };
  // Each version must equal itself and rank below every later version both ways round. For 33
  // versions that is 528 ordered pairs.
  for (std::size_t lower = 0; lower < std::size(ascending); ++lower) {
    const auto left = parse_semantic_version(ascending[lower]);
    ASSERT_TRUE(left) << ascending[lower];
    EXPECT_EQ(compare_semantic_versions(*left, *left), std::strong_ordering::equal) << ascending[lower];
    for (std::size_t higher = lower + 1; higher < std::size(ascending); ++higher) {
      const auto right = parse_semantic_version(ascending[higher]);
      ASSERT_TRUE(right) << ascending[higher];
      EXPECT_EQ(compare_semantic_versions(*left, *right), std::strong_ordering::less)
          << ascending[lower] << " < " << ascending[higher];
      EXPECT_EQ(compare_semantic_versions(*right, *left), std::strong_ordering::greater)
          << ascending[higher] << " > " << ascending[lower];
    }
  }
}

TEST(SemanticVersionOrder, StrictParsing) {
  // "18446744073709551616" is one above the largest 64-bit unsigned value, so an overflowing part
  // is refused rather than wrapped. The leading-zero pre-release "01" is refused.
  const char* refused[] = {
      "",           "1",
      "1.0",        "1.0.0.0",
      "v1.0.0",     "V1.0.0",
      " 1.0.0",     "1.0.0 ",
      "01.0.0",     "1.00.0",
      "1.0.01",     "1.0.0-",
      "1.0.0+",     "1.0.0-a..b",
      "1.0.0-01",   "1.0.0-a_b",
      "1.0.0+a..b", "1.0.0+a+b",
      "-1.0.0",     "1.-1.0",
      "1.0.0-é",    "18446744073709551616.0.0",
      "a.b.c",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_semantic_version(text)) << text;
  // The build part "007" keeps its leading zeros and is accepted, unlike a pre-release identifier.
  const auto version = parse_semantic_version("1.2.3-rc.0.x-y+build.007");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->major, 1u);
  EXPECT_EQ(version->minor, 2u);
  EXPECT_EQ(version->patch, 3u);
  // `pre_release` and `build` hold the text without the leading '-' or '+'.
  EXPECT_EQ(version->pre_release, "rc.0.x-y");
  EXPECT_EQ(version->build, "build.007");
}

}  // namespace
}  // namespace quennet::evaluator
