// The canonical text of flag definitions, the definitions digest (H1), the per-worker digest cache,
// the If-None-Match reading and the look-up of a request's members.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto.hpp"
#include "evaluator/model.hpp"
#include "handlers/detail/evaluation.hpp"
#include "handlers/detail/ofrep.hpp"
#include "handlers/flag_conversion.hpp"
#include "proto/messages.hpp"
#include "state/flag_dependencies.hpp"

namespace quennet::handlers {
namespace {

using evaluator::FlagDefinitionHandle;

// Tests the canonical text of flag definitions, definitions_digest over a set of them,
// TeamDigestCache's reuse of digests, If-None-Match matching, entity_tag and find_member. baseline
// builds one multivariate flag that reaches every part of the text: a condition value with members
// out of order and an escaped newline, a weighted split, and two variants, one of them a JSON
// object. The digest tests change one part of baseline at a time and expect the digest to move.
// Reordered JSON members and the description are expected to leave it unchanged.
corvel::FeatureFull baseline() {
  corvel::FeatureFull feature;
  feature.id = "id-1";
  feature.key = "checkout";
  feature.feature_type = "Multivariate";
  feature.team_id = "team-a";
  feature.active = true;
  feature.kill_switch_enabled = true;
  corvel::RuleCondition condition;
  condition.context_key = "plan";
  condition.operator_ = "in";
  condition.value = R"({"b":[1,2.5],"a":"x\ny"})";
  corvel::RuleGroup group;
  group.logic_operator = "or";
  group.conditions.push_back(condition);
  corvel::StageCriterionFull criterion;
  criterion.priority = 2;
  criterion.rule_groups.push_back(group);
  criterion.variant_allocations = {{"on", 30}, {"off", 70}};
  criterion.variant_selection_mode = "weighted_split";
  corvel::FeatureStageFull stage;
  stage.environment_id = "env-1";
  stage.enabled = true;
  stage.criterias.push_back(criterion);
  feature.stages.push_back(stage);
  feature.variants = {{"on", "true"}, {"off", R"({"z":1,"y":null})"}};
  return feature;
}

// The expected text shows object members sorted (a before b, y before z) and operators and modes
// upper-cased. Variant values appear parsed into JSON, and an unset selected_variant_control is
// written as null.
TEST(CanonicalText, IsExact) {
  auto definition = build_flag_definition(baseline());
  EXPECT_EQ(feature_to_canonical_json(*definition),
            R"({"id":"id-1","key":"checkout","feature_type":"Multivariate","active":true,"enabled":true,)"
            R"("dependencies":[],"stages":[{"environment_id":"env-1","enabled":true,"criterias":[{"priority":2,)"
            R"("rule_groups":[{"logic_operator":"OR","conditions":[{"context_key":"plan","operator":"IN",)"
            R"("value":{"a":"x\ny","b":[1,2.5]}}]}],"variant_allocations":[{"variant_control":"on","weight":30},)"
            R"({"variant_control":"off","weight":70}],"variant_selection_mode":"WEIGHTED_SPLIT",)"
            R"("selected_variant_control":null}]}],"variants":[{"control":"on","value":true},)"
            R"({"control":"off","value":{"y":null,"z":1}}]})");

  // Dependencies are written whole, nested in their order.
  auto child = state::placeholder_flag_definition("dep-1");
  // A copy of the built definition that attaches the same placeholder twice. Both copies must
  // appear in the text, in order.
  auto parent = std::make_shared<evaluator::FlagDefinition>(*definition);
  parent->dependencies = {child, child};
  // A placeholder's key equals its id. It is Simple, inactive and disabled, with no dependencies,
  // stages or variants.
  const std::string child_text =
      R"({"id":"dep-1","key":"dep-1","feature_type":"Simple","active":false,"enabled":false,"dependencies":[],"stages":[],"variants":[]})";
  const std::string parent_text = feature_to_canonical_json(*parent);
  EXPECT_NE(parent_text.find(R"("dependencies":[)" + child_text + "," + child_text + "]"), std::string::npos);
}

TEST(DefinitionsDigest, ChangesWithEveryPartOfADefinition) {
  const std::string base = definitions_digest({build_flag_definition(baseline())});
  // The same definition with its value members in another order.
  auto reordered = baseline();
  // This differs from baseline only in whitespace and member order, and description is not
  // written, so the digest must equal base.
  reordered.stages[0].criterias[0].rule_groups[0].conditions[0].value = R"({ "a" : "x\ny", "b" : [1, 2.5] })";
  reordered.description = "not part of the definition";
  EXPECT_EQ(definitions_digest({build_flag_definition(reordered)}), base);

  using Change = std::function<void(corvel::FeatureFull&)>;
  // Each entry alters one member of a fresh baseline and is named in the failure message. Even 1
  // turning into 1.0 in a variant value must count.
  const std::vector<std::pair<const char*, Change>> changes = {
      {"id", [](auto& f) { f.id = "id-2"; }},
      {"key", [](auto& f) { f.key = "checkout2"; }},
      {"feature type", [](auto& f) { f.feature_type = "Simple"; }},
      {"kill switch", [](auto& f) { f.kill_switch_enabled = false; }},
      {"stage environment", [](auto& f) { f.stages[0].environment_id = "env-2"; }},
      {"stage enabled", [](auto& f) { f.stages[0].enabled = false; }},
      {"priority", [](auto& f) { f.stages[0].criterias[0].priority = 3; }},
      {"logic operator", [](auto& f) { f.stages[0].criterias[0].rule_groups[0].logic_operator = "and"; }},
      {"context key", [](auto& f) { f.stages[0].criterias[0].rule_groups[0].conditions[0].context_key = "tier"; }},
      {"operator", [](auto& f) { f.stages[0].criterias[0].rule_groups[0].conditions[0].operator_ = "not_in"; }},
      {"condition value",
       [](auto& f) { f.stages[0].criterias[0].rule_groups[0].conditions[0].value = R"({"a":"x"})"; }},
      {"allocation variant", [](auto& f) { f.stages[0].criterias[0].variant_allocations[0].variant_control = "no"; }},
      {"weight", [](auto& f) { f.stages[0].criterias[0].variant_allocations[0].weight = 31; }},
      {"selection mode", [](auto& f) { f.stages[0].criterias[0].variant_selection_mode = "SPECIFIC_VARIANT"; }},
      {"selected variant", [](auto& f) { f.stages[0].criterias[0].selected_variant_control = "on"; }},
      {"variant control", [](auto& f) { f.variants[0].control = "yes"; }},
      {"variant value", [](auto& f) { f.variants[1].value = R"({"z":2,"y":null})"; }},
      {"a number's type", [](auto& f) { f.variants[1].value = R"({"z":1.0,"y":null})"; }},
      {"another stage", [](auto& f) { f.stages.push_back(f.stages[0]); }},
  };
  for (const auto& [name, change] : changes) {
    auto feature = baseline();
    change(feature);
    EXPECT_NE(definitions_digest({build_flag_definition(feature)}), base) << name;
  }
  // A definition whose activity differs in the flag only.
  auto inactive = build_flag_definition(baseline());
  auto copy = std::make_shared<evaluator::FlagDefinition>(*inactive);
  // active is set on the built definition itself, so only the definition's own flag differs from
  // base.
  copy->active = false;
  EXPECT_NE(definitions_digest({copy}), base);
}

TEST(DefinitionsDigest, IsTheHashOfTheSortedTexts) {
  EXPECT_EQ(definitions_digest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto a = build_flag_definition(baseline());
  auto second = baseline();
  second.key = "another";
  auto b = build_flag_definition(second);
  // The handles' order does not matter, since the texts are sorted before hashing.
  EXPECT_EQ(definitions_digest({a, b}), definitions_digest({b, a}));
}

TEST(TeamDigestCache, ReusesTheDigestOnlyWhileTheDefinitionsAreTheSame) {
  TeamDigestCache cache;
  auto a = build_flag_definition(baseline());
  auto second = baseline();
  second.key = "another";
  auto b = build_flag_definition(second);
  std::vector<FlagDefinitionHandle> team{a, b};
  // The first call computes the digest, and the second reuses it, so recomputations is 1.
  EXPECT_EQ(cache.digest("team-a", team), definitions_digest(team));
  EXPECT_EQ(cache.digest("team-a", team), definitions_digest(team));
  EXPECT_EQ(cache.recomputations(), 1u);

  // Resolved copies of the same stored definitions (as each request makes them) reuse it.
  auto with_dependency = [&](const FlagDefinitionHandle& stored, FlagDefinitionHandle dependency) {
    auto copy = std::make_shared<evaluator::FlagDefinition>(*stored);
    copy->dependencies = {std::move(dependency)};
    return FlagDefinitionHandle(copy);
  };
  std::vector<FlagDefinitionHandle> resolved{with_dependency(a, state::placeholder_flag_definition("x")), b};
  // Unlike team, this set carries a dependency, so the digest is computed again and recomputations
  // becomes 2.
  EXPECT_EQ(cache.digest("team-a", resolved), definitions_digest(resolved));
  EXPECT_EQ(cache.recomputations(), 2u);
  // A new copy with a new placeholder of the same id has equal content, so the remembered digest
  // is reused and the count stays at 2.
  resolved[0] = with_dependency(a, state::placeholder_flag_definition("x"));
  EXPECT_EQ(cache.digest("team-a", resolved), definitions_digest(resolved));
  EXPECT_EQ(cache.recomputations(), 2u);
  // Another dependency, a replaced definition, another team: afresh, and still equal.
  resolved[0] = with_dependency(a, state::placeholder_flag_definition("y"));
  // Another dependency id (3), a replaced b (4) and another team (5) each force a recomputation,
  // and each result still equals a direct digest.
  EXPECT_EQ(cache.digest("team-a", resolved), definitions_digest(resolved));
  EXPECT_EQ(cache.recomputations(), 3u);
  second.variants[0].value = "false";
  resolved[1] = build_flag_definition(second);
  EXPECT_EQ(cache.digest("team-a", resolved), definitions_digest(resolved));
  EXPECT_EQ(cache.recomputations(), 4u);
  EXPECT_EQ(cache.digest("team-b", {a}), definitions_digest({a}));
  EXPECT_EQ(cache.recomputations(), 5u);
}

TEST(IfNoneMatch, MatchesOnlyPlainOrQuotedElements) {
  const std::string tag = "0123abcd";
  struct Case {
    std::string value;
    bool matches;
  };
  // Per these cases, elements are split on commas and trimmed of spaces and tabs. A plain or
  // quoted tag matches, even with doubled quotes. Weak W/ tags, "*", an empty header, a prefix of
  // the tag, other letter case and inner spaces never match.
  const std::vector<Case> cases = {
      {"0123abcd", true},
      {"\"0123abcd\"", true},
      {" \t\"0123abcd\" ", true},
      {"a,0123abcd", true},
      {"\"\"0123abcd\"\"", true},
      {"x, \"0123abcd\",y", true},
      {"W/\"0123abcd\"", false},
      {"*", false},
      {"", false},
      {"0123abc", false},
      {"0123ABCD", false},
      {"0123 abcd", false},
  };
  for (const auto& test : cases) EXPECT_EQ(if_none_match_matches(test.value, tag), test.matches) << test.value;
}

TEST(EntityTag, DependsOnEveryPartAndTheirBoundaries) {
  const boost::json::object none;
  // The tag is 64 characters long.
  const std::string base = entity_tag("h1", "env", "user", none);
  EXPECT_EQ(base.size(), 64u);
  // Moving the u from "user" into "env" changes the tag, so the parts are not simply joined.
  EXPECT_NE(entity_tag("h1", "envu", "ser", none), base);
  EXPECT_NE(entity_tag("h2", "env", "user", none), base);
  EXPECT_NE(entity_tag("h1", "env", "user", boost::json::object{{"a", 1}}), base);
  // Attribute member order does not change the tag.
  EXPECT_EQ(entity_tag("h1", "env", "user", boost::json::object{{"a", 1}, {"b", 2}}),
            entity_tag("h1", "env", "user", boost::json::object{{"b", 2}, {"a", 1}}));
}

// The tag is the digest of the four parts exactly as documented, whatever their sizes: lengths of
// more than one byte, contexts of more members than a usual one, nested and escaped values.
TEST(EntityTag, IsTheDigestOfTheLengthPrefixedParts) {
  // Prefixes a part with its size as eight bytes, most significant first. For 300 bytes, that is
  // 00 00 00 00 00 00 01 2C.
  auto prefixed = [](std::string_view part) {
    std::string out;
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((part.size() >> shift) & 0xFF);
    out += part;
    return out;
  };
  boost::json::object many;
  std::string many_text = "{";
  // Members are inserted from k19 down to k00, while the expected text lists k00 to k19. The tag
  // must therefore sort attribute members, and the zero padding keeps string order the same as
  // numeric order.
  for (int index = 19; index >= 0; --index) many[(index < 10 ? "k0" : "k") + std::to_string(index)] = index;
  for (int index = 0; index < 20; ++index) {
    if (index > 0) many_text += ',';
    many_text += "\"" + std::string(index < 10 ? "k0" : "k") + std::to_string(index) + "\":" + std::to_string(index);
  }
  many_text += '}';
  struct Case {
    std::string digest;
    std::string environment;
    std::string targeting_key;
    boost::json::object attributes;
    std::string attributes_text;
  };
  // The second case has an empty environment and a 300-byte key, whose length needs two nonzero
  // bytes. The third nests an object and an array and escapes a quote and a newline.
  const std::vector<Case> cases = {
      {"h1", "env", "user", {}, "{}"},
      {std::string(64, 'a'), "", std::string(300, 'u'), many, many_text},
      {"d", "env-1", "user-1",
       boost::json::object{{"b", boost::json::object{{"y", 1}, {"x", "q\"\n"}}}, {"a", boost::json::array{2, "z"}}},
       R"({"a":[2,"z"],"b":{"x":"q\"\n","y":1}})"},
  };
  // The second round is answered from the thread's memory of the tags it computed.
  for (int round = 0; round < 2; ++round) {
    for (const Case& test : cases) {
      SCOPED_TRACE(test.attributes_text);
      // The expected input is built here independently of entity_tag, then hashed directly.
      const std::string input = prefixed(test.digest) + prefixed(test.environment) + prefixed(test.targeting_key) +
                                prefixed(test.attributes_text);
      EXPECT_EQ(entity_tag(test.digest, test.environment, test.targeting_key, test.attributes),
                crypto::sha256_hex(input));
    }
  }
  // More contexts than the memory holds, each asked twice: slots taken over by other inputs never
  // answer for them.
  for (int round = 0; round < 2; ++round) {
    // 300 distinct targeting keys per round. Each key's tag in the second round must still equal
    // the directly computed digest.
    for (int user = 0; user < 300; ++user) {
      const std::string targeting_key = "user-" + std::to_string(user);
      EXPECT_EQ(entity_tag("h1", "env", targeting_key, {}),
                crypto::sha256_hex(prefixed("h1") + prefixed("env") + prefixed(targeting_key) + prefixed("{}")))
          << targeting_key;
    }
  }
}

// Small objects are looked at member by member, larger ones through the object's own look-up:
// either way a name finds what object::find finds.
TEST(FindMember, FindsWhatObjectFindFinds) {
  // Sizes run from empty to 40. Odd sizes also get a member with an empty name, so "" is present
  // in some objects and absent in others.
  for (const std::size_t size : {0, 1, 3, 16, 17, 40}) {
    boost::json::object object;
    for (std::size_t index = 0; index < size; ++index) object["k" + std::to_string(index)] = index;
    if (size % 2 == 1) object[""] = true;
    // Names that exist only in larger objects, names that never exist, and near misses such as "k"
    // and "k00".
    for (const std::string_view name : {"k0", "k2", "k16", "k39", "x0", "k", "", "k00"}) {
      EXPECT_EQ(find_member(object, name), object.find(name)) << size << " " << name;
    }
  }
}

}  // namespace
}  // namespace quennet::handlers
