/*
 * Tests the conversions that turn a full feature message into an evaluator flag definition. The
 * first group covers the text readers: condition operator, logic operator and variant selection
 * mode spellings, and `read_value_text`, which yields either one JSON document or the raw text as
 * a JSON string. The second group covers `build_flag_definition`. It uses a hand-built feature
 * whose stages, criteria priorities and variants are deliberately out of order, to check that
 * order is kept and each nested part is converted. It also checks how `enabled` is derived, and
 * that values which are not JSON are served as text. Only variant values that fail to parse are
 * logged.
 */
#include "handlers/flag_conversion.hpp"

#include "captured_log.hpp"
#include "proto/messages.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <string>

namespace quennet::handlers {
namespace {

using evaluator::ConditionOperator;
using evaluator::LogicOperator;
using evaluator::VariantSelectionMode;

// Matching ignores case and treats underscores as optional: "greater_than", "greaterThan" and
// "lessthan" all match, while a hyphen or a space does not. The whole name must match, so
// "GREATER_THAN_OR_EQUALS" falls back. Letters are compared after full upper-casing, which is why
// the "CONTAIINS" case fails: its extra dotless i becomes a second I.
TEST(OperatorText, SpellingsMapToOperators) {
  // One input spelling and the operator it must produce.
  struct Case {
    std::string text;
    ConditionOperator expected;
  };
  // Two constructions need care. `std::string("equals\0", 7)` keeps the trailing NUL because the
  // two-argument constructor copies the count given, so the text is "equals" plus one more byte
  // and must not match. `std::string(1000, 'a')` checks that long input simply falls back.
  const Case cases[] = {
      {"EQUALS", ConditionOperator::EQUALS},
      {"equals", ConditionOperator::EQUALS},
      {"not_equals", ConditionOperator::NOT_EQUALS},
      {"notEquals", ConditionOperator::NOT_EQUALS},
      {"greater_than", ConditionOperator::GREATER_THAN},
      {"greaterThan", ConditionOperator::GREATER_THAN},
      {"LESS_THAN", ConditionOperator::LESS_THAN},
      {"lessthan", ConditionOperator::LESS_THAN},
      {"greaterThanOrEqual", ConditionOperator::GREATER_THAN_OR_EQUAL},
      {"GREATER_THAN_OR_EQUAL", ConditionOperator::GREATER_THAN_OR_EQUAL},
      {"lessThanOrEqual", ConditionOperator::LESS_THAN_OR_EQUAL},
      {"less_than_or_equal", ConditionOperator::LESS_THAN_OR_EQUAL},
      {"LESS_THAN_OR_EQUAL", ConditionOperator::LESS_THAN_OR_EQUAL},
      {"Contains", ConditionOperator::CONTAINS},
      {"startsWith", ConditionOperator::STARTS_WITH},
      {"starts_with", ConditionOperator::STARTS_WITH},
      {"endsWith", ConditionOperator::ENDS_WITH},
      {"ENDS_WITH", ConditionOperator::ENDS_WITH},
      {"regex", ConditionOperator::REGEX},
      {"in", ConditionOperator::IN},
      {"not_in", ConditionOperator::NOT_IN},
      {"notIn", ConditionOperator::NOT_IN},
      {"NOTIN", ConditionOperator::NOT_IN},
      {"semver_greater_than", ConditionOperator::SEMVER_GREATER_THAN},
      {"semverGreaterThan", ConditionOperator::SEMVER_GREATER_THAN},
      {"SEMVER_LESS_THAN", ConditionOperator::SEMVER_LESS_THAN},
      {"semverlessthan", ConditionOperator::SEMVER_LESS_THAN},
      // Letters whose full upper-case form is ASCII: dotless i, long s, sharp s, ligatures.
      {"not_\u0131n", ConditionOperator::NOT_IN},
      {"contai\u0131ns", ConditionOperator::IN},  // CONTAIINS
      {"conta\u0131ns", ConditionOperator::CONTAINS},
      {"\u017Ftarts_with", ConditionOperator::STARTS_WITH},
      {"\uFB06arts_with", ConditionOperator::STARTS_WITH},
      {"\uFB05artsWith", ConditionOperator::STARTS_WITH},
      {"le\u00DF_than", ConditionOperator::LESS_THAN},
      {"le\u00DFthanorequal", ConditionOperator::LESS_THAN_OR_EQUAL},
      {"equal\u017F", ConditionOperator::EQUALS},
      // Characters whose upper-case form is not ASCII never match.
      {"not_\u0130n", ConditionOperator::IN},  // capital I with dot
      {"\u00E9quals", ConditionOperator::IN},
      {"equals\u212A", ConditionOperator::IN},  // Kelvin sign
      {"greater\u2010than", ConditionOperator::IN},
      // Anything else falls back to IN.
      {"", ConditionOperator::IN},
      {"less-than", ConditionOperator::IN},
      {" equals", ConditionOperator::IN},
      {"equals ", ConditionOperator::IN},
      {"not in", ConditionOperator::IN},
      {"semver_greater", ConditionOperator::IN},
      {"GREATER_THAN_OR_EQUALS", ConditionOperator::IN},
      {std::string(1000, 'a'), ConditionOperator::IN},
      {"not_\xC4", ConditionOperator::IN},  // truncated UTF-8
      {"\xEF\xAC", ConditionOperator::IN},
      {std::string("equals\0", 7), ConditionOperator::IN},
  };
  for (const auto& test : cases) {
    // Streaming the text into the failure message names the failing case, because the loop
    // otherwise reports only the two enum values.
    EXPECT_EQ(condition_operator_from_text(test.text), test.expected) << "text '" << test.text << "'";
  }
}

// Logic text gives OR only when it upper-cases to exactly "OR"; everything else gives AND,
// including "any", "" and "or ". For the selection mode, the underscore is required:
// "specificVariant" falls back to WEIGHTED_SPLIT. This differs from condition operators, where
// "startsWith" matches. Ligatures and the long s are still folded into ASCII before comparing.
TEST(LogicAndSelectionText, UpperCasedWithFallbacks) {
  struct LogicCase {
    std::string text;
    LogicOperator expected;
  };
  const LogicCase logic_cases[] = {
      {"or", LogicOperator::OR},   {"OR", LogicOperator::OR},   {"Or", LogicOperator::OR},
      {"and", LogicOperator::AND}, {"any", LogicOperator::AND}, {"", LogicOperator::AND},
      {"or ", LogicOperator::AND}, {"ORR", LogicOperator::AND}, {"xor", LogicOperator::AND},
  };
  // Each case is checked independently; the first mismatch does not stop the rest.
  for (const auto& test : logic_cases) {
    EXPECT_EQ(logic_operator_from_text(test.text), test.expected) << "text '" << test.text << "'";
  }

  struct ModeCase {
    std::string text;
    VariantSelectionMode expected;
  };
  // Any text other than a spelling of SPECIFIC_VARIANT, the empty string included, selects
  // WEIGHTED_SPLIT.
  const ModeCase mode_cases[] = {
      {"SPECIFIC_VARIANT", VariantSelectionMode::SPECIFIC_VARIANT},
      {"specific_variant", VariantSelectionMode::SPECIFIC_VARIANT},
      {"Specific_Variant", VariantSelectionMode::SPECIFIC_VARIANT},
      {"speci\uFB01c_var\u0131ant", VariantSelectionMode::SPECIFIC_VARIANT},
      {"\u017Fpecific_variant", VariantSelectionMode::SPECIFIC_VARIANT},
      {"", VariantSelectionMode::WEIGHTED_SPLIT},
      {"weighted_split", VariantSelectionMode::WEIGHTED_SPLIT},
      {"specificVariant", VariantSelectionMode::WEIGHTED_SPLIT},
      {"SPECIFIC", VariantSelectionMode::WEIGHTED_SPLIT},
      {"SPECIFIC_VARIANT ", VariantSelectionMode::WEIGHTED_SPLIT},
  };
  for (const auto& test : mode_cases) {
    EXPECT_EQ(variant_selection_mode_from_text(test.text), test.expected) << "text '" << test.text << "'";
  }
}

// Builds `depth` nested empty arrays, for example depth 3 gives "[[[]]]".
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A reading counts as parsed only when the whole text is exactly one JSON document, optionally
// surrounded by JSON white space. Otherwise the value is the full input kept as a JSON string.
// Expected values are compared in Boost.JSON's serialized form, so "2.5" is written "2.5E0", and
// the largest 64-bit unsigned integer survives exactly.
TEST(ValueText, OneJsonDocumentOrTheRawText) {
  struct Case {
    std::string text;
    bool parsed;
    std::string expected_json;  // the resulting value, written by Boost.JSON
  };
  // Failing inputs include two documents ("1 2"), a trailing comma, single quotes, comments, a
  // lone surrogate escape and NaN; each comes back unchanged as a string.
  const Case cases[] = {
      {"42", true, "42"},
      {"-7", true, "-7"},
      {"2.5", true, "2.5E0"},
      {"true", true, "true"},
      {"null", true, "null"},
      {"\"on\"", true, "\"on\""},
      {"[1,2]", true, "[1,2]"},
      {"[\"a\",\"b\"]", true, "[\"a\",\"b\"]"},
      {"{\"a\":{\"b\":[1]}}", true, "{\"a\":{\"b\":[1]}}"},
      {" \t\r\n42 \n", true, "42"},
      {"18446744073709551615", true, "18446744073709551615"},
      {"on", false, "\"on\""},
      {"", false, "\"\""},
      {"a,b", false, "\"a,b\""},
      {"1 2", false, "\"1 2\""},
      {"[1,]", false, "\"[1,]\""},
      {"42\f", false, "\"42\\f\""},  // form feed is not JSON white space
      {"'on'", false, "\"'on'\""},
      {"/*x*/1", false, "\"/*x*/1\""},
      {"\"\\ud800\"", false, "\"\\\"\\\\ud800\\\"\""},
      {"NaN", false, "\"NaN\""},
      // A number beyond the double range has no JSON value; it is kept as written.
      {"1e400", false, "\"1e400\""},
      {"[1,-1e400]", false, "\"[1,-1e400]\""},
      {"{\"a\":1e999}", false, "\"{\\\"a\\\":1e999}\""},
  };
  for (const auto& test : cases) {
    ValueTextReading reading = read_value_text(test.text);
    // The expected `parsed` flag decides the case; the serialized value confirms whether it is the
    // parsed document or the raw string.
    EXPECT_EQ(reading.parsed, test.parsed) << "text '" << test.text << "'";
    EXPECT_EQ(boost::json::serialize(reading.value), test.expected_json) << "text '" << test.text << "'";
    // The error text is present exactly when the raw-text fallback was taken.
    EXPECT_EQ(reading.error.empty(), test.parsed) << "text '" << test.text << "'";
  }
}

// The depth limit is 128 levels, with arrays and objects counting toward the same total. Wrapping
// the 128-level object chain in one array makes 129 levels, and that is refused.
TEST(ValueText, NestingUpTo128LevelsIsRead) {
  EXPECT_TRUE(read_value_text(nested_arrays(128)).parsed);
  EXPECT_EQ(read_value_text(nested_arrays(128)).value.kind(), boost::json::kind::array);
  std::string objects_128;
  // 127 `{"k":` prefixes plus the inner `{}` give 128 object levels, closed by 127 braces plus the
  // one inside `{}`.
  for (int level = 0; level < 127; ++level) objects_128 += "{\"k\":";
  objects_128 += "{}";
  objects_128 += std::string(127, '}');
  EXPECT_TRUE(read_value_text(objects_128).parsed);

  // One level past the limit fails, carries an error, and falls back to the input text as a
  // string.
  ValueTextReading too_deep = read_value_text(nested_arrays(129));
  EXPECT_FALSE(too_deep.parsed);
  EXPECT_FALSE(too_deep.error.empty());
  EXPECT_EQ(too_deep.value, boost::json::value(boost::json::string(nested_arrays(129))));
  EXPECT_FALSE(read_value_text("[" + objects_128 + "]").parsed);
  // Far deeper input is refused without exhausting the stack.
  EXPECT_FALSE(read_value_text(nested_arrays(200000)).parsed);
}

// Builds a rule condition with a fixed id and order index, so each use varies only the context
// key, the operator spelling and the raw value text. The conversion itself happens later, in
// `build_flag_definition`.
corvel::RuleCondition condition(std::string context_key, std::string operator_text, std::string value) {
  corvel::RuleCondition made;
  made.id = "condition-id";
  made.context_key = std::move(context_key);
  made.operator_ = std::move(operator_text);
  made.value = std::move(value);
  made.order_index = 9;
  return made;
}

// Fills every part of the message so one test can check the whole conversion. Criteria priorities
// are 5, 1, 3 and stages are listed production first, so any sorting would show up. The dependency
// entry is sent, but the definition is expected to come out with no dependencies.
corvel::FeatureFull full_feature() {
  corvel::FeatureFull feature;
  feature.id = "f-1";
  feature.key = "checkout";
  feature.description = "dropped";
  feature.feature_type = "Simple";
  feature.team_id = "team-a";
  feature.created_at = "2024-01-01T00:00:00Z";
  feature.kill_switch_enabled = true;
  feature.active = true;
  feature.dependencies.push_back({"f-1", "f-0"});

  corvel::FeatureStageFull production;
  production.id = "s-2";
  production.environment_id = "prod";
  production.order_index = 2;
  production.position = "2";
  production.enabled = true;
  // Priorities are pushed out of order; the definition must keep them as 5, 1, 3.
  for (int priority : {5, 1, 3}) {
    corvel::StageCriterionFull criteria;
    criteria.id = "c";
    criteria.stage_id = "s-2";
    criteria.priority = priority;
    production.criterias.push_back(criteria);
  }
  // This reference stays valid because nothing is pushed onto `criterias` after it is taken; only
  // `criterias[1]` is touched by index later.
  auto& first = production.criterias[0];
  corvel::RuleGroup any_group;
  any_group.id = "g-1";
  // Lower-case "or" still yields OR.
  any_group.logic_operator = "or";
  any_group.conditions.push_back(condition("country", "in", "[\"DE\",\"FR\"]"));
  any_group.conditions.push_back(condition("plan", "notEquals", "free"));
  corvel::RuleGroup all_group;
  // "any" is not a recognized spelling, so this group converts to AND.
  all_group.logic_operator = "any";
  // "a,b" is not JSON, so the condition keeps it as one string rather than a list.
  all_group.conditions.push_back(condition("tags", "contains", "a,b"));
  all_group.conditions.push_back(condition("age", "GREATER_THAN", "18"));
  first.rule_groups = {any_group, all_group};
  // Weights 70 and 30 must come through in this order.
  first.variant_allocations = {{"on", 70}, {"off", 30}};
  first.variant_selection_mode = "weighted_split";
  // The third criteria sets no mode; its empty text converts to WEIGHTED_SPLIT.
  production.criterias[1].variant_selection_mode = "specific_variant";
  production.criterias[1].selected_variant_control = "on";

  corvel::FeatureStageFull development;
  development.id = "s-1";
  development.environment_id = "dev";
  development.order_index = 1;
  feature.stages = {production, development};  // not in order_index order: kept as sent
  // Variant values are JSON text: "true" becomes a boolean and "\"blue\"" becomes the string blue.
  feature.variants = {{"on", "true"}, {"off", "false"}, {"label", "\"blue\""}};
  return feature;
}

TEST(BuildFlagDefinition, ConvertsEveryPart) {
  evaluator::FlagDefinitionHandle definition = build_flag_definition(full_feature());
  ASSERT_NE(definition, nullptr);
  EXPECT_EQ(definition->id, "f-1");
  EXPECT_EQ(definition->key, "checkout");
  EXPECT_EQ(definition->feature_type, "Simple");
  EXPECT_TRUE(definition->active);
  // `enabled` is true here because both `active` and `kill_switch_enabled` are set in
  // `full_feature`.
  EXPECT_TRUE(definition->enabled);
  // The dependency sent in the message is not carried into the definition.
  EXPECT_TRUE(definition->dependencies.empty());

  const auto& stages = definition->stages();
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[0].environment_id, "prod");
  EXPECT_TRUE(stages[0].enabled);
  EXPECT_EQ(stages[1].environment_id, "dev");
  EXPECT_FALSE(stages[1].enabled);
  EXPECT_TRUE(stages[1].criterias.empty());

  const auto& criterias = stages[0].criterias;
  ASSERT_EQ(criterias.size(), 3u);
  EXPECT_EQ(criterias[0].priority, 5);
  EXPECT_EQ(criterias[1].priority, 1);
  EXPECT_EQ(criterias[2].priority, 3);
  EXPECT_EQ(criterias[0].variant_selection_mode, VariantSelectionMode::WEIGHTED_SPLIT);
  // The first criteria set no selected control, so none is present.
  EXPECT_EQ(criterias[0].selected_variant_control, std::nullopt);
  EXPECT_EQ(criterias[1].variant_selection_mode, VariantSelectionMode::SPECIFIC_VARIANT);
  EXPECT_EQ(criterias[1].selected_variant_control, std::optional<std::string>("on"));
  EXPECT_EQ(criterias[2].variant_selection_mode, VariantSelectionMode::WEIGHTED_SPLIT);

  ASSERT_EQ(criterias[0].variant_allocations.size(), 2u);
  EXPECT_EQ(criterias[0].variant_allocations[0].variant_control, "on");
  EXPECT_EQ(criterias[0].variant_allocations[0].weight, 70);
  EXPECT_EQ(criterias[0].variant_allocations[1].variant_control, "off");
  EXPECT_EQ(criterias[0].variant_allocations[1].weight, 30);

  const auto& groups = criterias[0].rule_groups;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].logic_operator, LogicOperator::OR);
  EXPECT_EQ(groups[1].logic_operator, LogicOperator::AND);
  ASSERT_EQ(groups[0].conditions.size(), 2u);
  EXPECT_EQ(groups[0].conditions[0].context_key, "country");
  EXPECT_EQ(groups[0].conditions[0].operator_, ConditionOperator::IN);
  // Condition values are compared through `to_json`, which shows the parsed form: a JSON array for
  // the list text and a number for "18".
  EXPECT_EQ(groups[0].conditions[0].value.to_json(), boost::json::parse(R"(["DE","FR"])"));
  EXPECT_EQ(groups[0].conditions[1].context_key, "plan");
  EXPECT_EQ(groups[0].conditions[1].operator_, ConditionOperator::NOT_EQUALS);
  EXPECT_EQ(groups[0].conditions[1].value.to_json(), boost::json::value("free"));
  ASSERT_EQ(groups[1].conditions.size(), 2u);
  EXPECT_EQ(groups[1].conditions[0].operator_, ConditionOperator::CONTAINS);
  EXPECT_EQ(groups[1].conditions[0].value.to_json(), boost::json::value("a,b"));  // one string, compared whole
  EXPECT_EQ(groups[1].conditions[1].operator_, ConditionOperator::GREATER_THAN);
  EXPECT_EQ(groups[1].conditions[1].value.to_json(), boost::json::value(18));

  const auto& variants = definition->variants();
  ASSERT_EQ(variants.size(), 3u);
  EXPECT_EQ(variants[0].control, "on");
  EXPECT_EQ(variants[0].value, boost::json::value(true));
  EXPECT_EQ(variants[1].control, "off");
  EXPECT_EQ(variants[1].value, boost::json::value(false));
  EXPECT_EQ(variants[2].control, "label");
  EXPECT_EQ(variants[2].value, boost::json::value("blue"));
}

// `enabled` is the logical AND of `active` and `kill_switch_enabled`, while `active` is copied
// unchanged. Only one of the four combinations is enabled.
TEST(BuildFlagDefinition, EnabledNeedsActiveAndKillSwitchEnabled) {
  struct Case {
    bool active;
    bool kill_switch_enabled;
    bool enabled;
  };
  const Case cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
  for (const auto& test : cases) {
    corvel::FeatureFull feature;
    feature.key = "k";
    feature.active = test.active;
    feature.kill_switch_enabled = test.kill_switch_enabled;
    // A message carrying only a key and the two flags is enough to build a definition.
    evaluator::FlagDefinitionHandle definition = build_flag_definition(feature);
    // The two bools stream as 1 or 0, naming the failing combination.
    EXPECT_EQ(definition->enabled, test.enabled) << test.active << test.kill_switch_enabled;
    EXPECT_EQ(definition->active, test.active);
  }
}

// A default message still gives a non-null definition, with an empty id, `enabled` false, and no
// stages or variants.
TEST(BuildFlagDefinition, EmptyMessageGivesEmptyDefinition) {
  evaluator::FlagDefinitionHandle definition = build_flag_definition(corvel::FeatureFull{});
  ASSERT_NE(definition, nullptr);
  EXPECT_EQ(definition->id, "");
  EXPECT_FALSE(definition->enabled);
  EXPECT_TRUE(definition->stages().empty());
  EXPECT_TRUE(definition->variants().empty());
}

// Of the three variants, "on" and the 129-level array fail to parse and "[1,2]" parses. Both
// failures are served as their raw text, and each writes one error line. The condition value "not
// json" also falls back to a string but logs nothing, so exactly two lines are expected.
TEST(BuildFlagDefinition, VariantValueThatIsNotJsonIsLoggedOnceAndServedAsText) {
  // Collects what the handlers logger writes while this object is in scope; the expected lines
  // show the form "level|message".
  testing::CapturedLog log("quennet::handlers");
  corvel::FeatureFull feature;
  feature.key = "banner";
  feature.variants = {{"bare", "on"}, {"fine", "[1,2]"}, {"deep", nested_arrays(129)}};
  corvel::FeatureStageFull stage;
  corvel::StageCriterionFull criteria;
  corvel::RuleGroup group;
  group.conditions.push_back(condition("k", "equals", "not json"));  // silent for conditions
  criteria.rule_groups.push_back(group);
  stage.criterias.push_back(criteria);
  feature.stages.push_back(stage);

  evaluator::FlagDefinitionHandle definition = build_flag_definition(feature);
  const auto& variants = definition->variants();
  ASSERT_EQ(variants.size(), 3u);
  EXPECT_EQ(variants[0].value, boost::json::value("on"));
  EXPECT_EQ(variants[1].value, boost::json::parse("[1,2]"));
  // The too-deep array is served as the exact text it was sent as.
  EXPECT_EQ(variants[2].value, boost::json::value(boost::json::string(nested_arrays(129))));
  EXPECT_EQ(definition->stages()[0].criterias[0].rule_groups[0].conditions[0].value.to_json(),
            boost::json::value("not json"));

  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The expected line embeds `read_value_text`'s own error text, so the test follows its wording
  // rather than fixing it.
  EXPECT_EQ(lines[0], "error|Failed to parse variant value for control 'bare' in feature 'banner': " +
                          read_value_text("on").error + ". Raw value: 'on'");
  // The deep case's error text is not fixed, so only the start of the line is checked.
  EXPECT_TRUE(lines[1].starts_with("error|Failed to parse variant value for control 'deep' in feature 'banner': "))
      << lines[1];
}

}  // namespace
}  // namespace quennet::handlers
