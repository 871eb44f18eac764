/*
 * Tests for flag evaluation, covering the printable names of the enumerations, a flag's own
 * outcome, and how dependencies can block a flag. Each test builds definitions with the builders
 * in the testing namespace: `flag`, `stage` and `variant` data goes through `prepared`, and
 * `with_dependencies` attaches dependency handles to a copy. Evaluation goes through a local
 * `evaluate` wrapper, and results are checked as JSON text of the value and the `details`. Further
 * cases cover cycles, very long chains, shared lattices, concurrent evaluation, the details
 * builder and how copies share prepared rules.
 */
#include "evaluator/evaluate.hpp"
#include "evaluator/json_writer.hpp"

#include "flag_builders.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quennet::evaluator {
namespace {

using namespace testing;
using Op = ConditionOperator;

// Fills an `EvaluationInput` in the order key, targeting key, environment, attributes. The default
// key "requested" differs from every flag key built here, so the tests show that `result.flag_key`
// is taken from the request and not from the definition.
EvaluationResult evaluate(const FlagDefinition& definition, std::string_view flag_key = "requested",
                          std::string_view targeting_key = "user-1", const boost::json::object* attributes = nullptr,
                          std::string_view environment = "prod") {
  return evaluate_flag(EvaluationInput{flag_key, targeting_key, environment, attributes}, definition);
}

std::string details_text(const EvaluationResult& result) {
  return result.details ? to_json_text(boost::json::value(*result.details)) : std::string("<none>");
}

// A member of the result's dependencyBlock detail as text; empty when absent.
std::string block_member(const EvaluationResult& result, const char* name) {
  // Each missing or non-string step returns an empty string, so tests can compare against an
  // expected text without first asserting that the path exists.
  if (!result.details) return {};
  const auto* block = result.details->if_contains("dependencyBlock");
  if (block == nullptr || !block->is_object()) return {};
  const auto* member = block->get_object().if_contains(name);
  if (member == nullptr || !member->is_string()) return {};
  return std::string(member->get_string());
}

// A flag whose rules never match without attributes.
FlagDefinitionData mismatching(std::string key) {
  // The only criterion needs attribute "a" to equal the JSON number 1, and every call here passes
  // no attributes, so the prod stage finds no match.
  return flag(std::move(key),
              {stage("prod", true, {specific_variant("on", {all_of({condition("a", Op::EQUALS, "1")})})})});
}

TEST(Names, EnumerationTexts) {
  EXPECT_EQ(evaluation_reason_name(EvaluationReason::STATIC), "STATIC");
  EXPECT_EQ(evaluation_reason_name(EvaluationReason::TARGETING_MATCH), "TARGETING_MATCH");
  EXPECT_EQ(evaluation_reason_name(EvaluationReason::SPLIT), "SPLIT");
  EXPECT_EQ(evaluation_reason_name(EvaluationReason::DISABLED), "DISABLED");
  EXPECT_EQ(evaluation_reason_name(EvaluationReason::UNKNOWN), "UNKNOWN");
  // A value outside the enumeration must map to empty text rather than fail.
  EXPECT_EQ(evaluation_reason_name(static_cast<EvaluationReason>(9)), "");
  const char* error_codes[] = {"PARSE_ERROR", "TARGETING_KEY_MISSING", "INVALID_CONTEXT", "GENERAL", "FLAG_NOT_FOUND"};
  // The indexes 0 to 4 must match the declared order of the error codes, so reordering the
  // enumeration breaks this loop.
  for (int code = 0; code < 5; ++code) {
    EXPECT_EQ(evaluation_error_code_name(static_cast<EvaluationErrorCode>(code)), error_codes[code]);
  }
  const char* block_codes[] = {"DEPENDENCY_DISABLED",           "DEPENDENCY_STAGE_DISABLED",
                               "DEPENDENCY_TARGETING_MISMATCH", "DEPENDENCY_FLAG_NOT_FOUND",
                               "DEPENDENCY_CHAIN_BLOCKED",      "DEPENDENCY_CYCLE_DETECTED",
                               "DEPENDENCY_EVALUATION_FAILED"};
  for (int code = 0; code < 7; ++code) {
    EXPECT_EQ(dependency_block_code_name(static_cast<DependencyBlockCode>(code)), block_codes[code]);
  }
  const char* operators[] = {"EQUALS",
                             "NOT_EQUALS",
                             "GREATER_THAN",
                             "LESS_THAN",
                             "GREATER_THAN_OR_EQUAL",
                             "LESS_THAN_OR_EQUAL",
                             "CONTAINS",
                             "STARTS_WITH",
                             "ENDS_WITH",
                             "REGEX",
                             "IN",
                             "NOT_IN",
                             "SEMVER_GREATER_THAN",
                             "SEMVER_LESS_THAN"};
  for (int code = 0; code < 14; ++code) {
    EXPECT_EQ(condition_operator_name(static_cast<ConditionOperator>(code)), operators[code]);
  }
  EXPECT_EQ(logic_operator_name(LogicOperator::OR), "OR");
  EXPECT_EQ(variant_selection_mode_name(VariantSelectionMode::SPECIFIC_VARIANT), "SPECIFIC_VARIANT");
}

// Each row checks the value, reason and error code of a flag with no dependencies. A result that
// is not a rule match carries no variant and no details.
TEST(Evaluate, OwnOutcomes) {
  struct Case {
    const char* label;
    FlagDefinitionData data;
    const char* value;
    EvaluationReason reason;
    std::optional<EvaluationErrorCode> error_code;
  };
  const Case cases[] = {
      {"disabled", disabled(flag("f")), "false", EvaluationReason::STATIC, std::nullopt},
      {"no stage for environment", flag("f", {stage("staging", true)}), "false", EvaluationReason::UNKNOWN,
       EvaluationErrorCode::FLAG_NOT_FOUND},
      {"no stages at all", flag("f", {}), "false", EvaluationReason::UNKNOWN, EvaluationErrorCode::FLAG_NOT_FOUND},
      {"stage disabled", flag("f", {stage("prod", false)}), "false", EvaluationReason::DISABLED, std::nullopt},
      {"first of two stages decides", flag("f", {stage("prod", false), stage("prod", true)}), "false",
       EvaluationReason::DISABLED, std::nullopt},
      {"environment compared byte for byte", flag("f", {stage("Prod", true), stage("prod ", true)}), "false",
       EvaluationReason::UNKNOWN, EvaluationErrorCode::FLAG_NOT_FOUND},
      {"no criteria", flag("f", {stage("staging", false), stage("prod", true)}), "true", EvaluationReason::STATIC,
       std::nullopt},
      {"rules do not match", mismatching("f"), "false", EvaluationReason::UNKNOWN, std::nullopt},
  };
  // Every row is evaluated under the default "prod" environment and key "requested".
  for (const auto& test_case : cases) {
    const auto definition = prepared(test_case.data);
    const auto result = evaluate(*definition);
    EXPECT_EQ(result.flag_key, "requested") << test_case.label;
    EXPECT_EQ(to_json_text(result.value), test_case.value) << test_case.label;
    EXPECT_EQ(result.reason, test_case.reason) << test_case.label;
    EXPECT_EQ(result.error_code, test_case.error_code) << test_case.label;
    EXPECT_FALSE(result.variant) << test_case.label;
    EXPECT_FALSE(result.details) << test_case.label;
  }
}

// Five different targeting keys are used, so whichever bucket each one falls into, a weighted
// split is reported as `TARGETING_MATCH` and always yields a variant.
TEST(Evaluate, WeightedSplitReportsTargetingMatchNeverSplit) {
  const auto definition = prepared(flag("f", {stage("prod", true, {weighted_split({{"a", 50}, {"b", 50}})})},
                                        {variant("a", "1"), variant("b", "2")}));
  for (const char* user : {"user-1", "user-2", "user-3", "alice", "bob"}) {
    const auto result = evaluate(*definition, "f", user);
    EXPECT_EQ(result.reason, EvaluationReason::TARGETING_MATCH) << user;
    ASSERT_TRUE(result.variant) << user;
  }
}

TEST(Evaluate, DisabledDefinitionDoesNotLookAtItsDependencies) {
  const auto blocking = prepared(disabled(flag("blocking")));
  // A disabled flag returns static false before its dependency list is read, so the disabled
  // dependency leaves no `dependencyBlock` behind.
  const auto definition =
      with_dependencies(prepared(disabled(flag("f", {stage("prod", true)}, {variant("a", "1")}))), {blocking});
  const auto result = evaluate(*definition);
  EXPECT_EQ(to_json_text(result.value), "false");
  EXPECT_EQ(result.reason, EvaluationReason::STATIC);
  EXPECT_FALSE(result.details);
}

TEST(Evaluate, BlockedByDirectDependencyWithExactDetails) {
  auto on_variant = flag("on", {stage("prod", true, {specific_variant("v")})}, {variant("v", R"("on")")});
  // The split gives 100% to "v", but "v" is declared nowhere. It is used further down with an
  // empty targeting key.
  auto empty_key_split = flag("split", {stage("prod", true, {weighted_split({{"v", 100}})})});
  struct Case {
    const char* label;
    FlagDefinitionData dependency;
    const char* details;
  };
  const Case cases[] = {
      {"disabled", disabled(flag("k")),
       R"({"dependencyBlock":{"code":"DEPENDENCY_DISABLED","dependencyId":"id-k","dependencyKey":"k",)"
       R"("dependencyReason":"STATIC","message":"Dependency 'k' blocked evaluation: reason=STATIC"}})"},
      {"stage disabled", flag("k", {stage("prod", false)}),
       R"({"dependencyBlock":{"code":"DEPENDENCY_STAGE_DISABLED","dependencyId":"id-k","dependencyKey":"k",)"
       R"("dependencyReason":"DISABLED","message":"Dependency 'k' blocked evaluation: reason=DISABLED"}})"},
      {"no stage", flag("k", {stage("staging", true)}),
       R"({"dependencyBlock":{"code":"DEPENDENCY_FLAG_NOT_FOUND","dependencyErrorCode":"FLAG_NOT_FOUND",)"
       R"("dependencyId":"id-k","dependencyKey":"k","dependencyReason":"UNKNOWN",)"
       R"("message":"Dependency 'k' blocked evaluation: reason=UNKNOWN, error=FLAG_NOT_FOUND"}})"},
      {"rules do not match", mismatching("k"),
       R"({"dependencyBlock":{"code":"DEPENDENCY_TARGETING_MISMATCH","dependencyId":"id-k","dependencyKey":"k",)"
       R"("dependencyReason":"UNKNOWN","message":"Dependency 'k' blocked evaluation: reason=UNKNOWN"}})"},
      {"variant value is not true", on_variant,
       R"({"dependencyBlock":{"code":"DEPENDENCY_EVALUATION_FAILED","dependencyId":"id-on","dependencyKey":"on",)"
       R"("dependencyReason":"TARGETING_MATCH","message":"Dependency 'on' blocked evaluation: reason=TARGETING_MATCH"}})"},
  };
  for (const auto& test_case : cases) {
    // The dependant is a plain flag that would otherwise be static true. A block turns it into
    // false with reason `DISABLED` and no error code, and moves the dependency's own reason and
    // error into the details.
    const auto definition = with_dependencies(prepared(flag("f")), {prepared(test_case.dependency)});
    const auto result = evaluate(*definition);
    EXPECT_EQ(result.flag_key, "requested") << test_case.label;
    EXPECT_EQ(to_json_text(result.value), "false") << test_case.label;
    EXPECT_EQ(result.reason, EvaluationReason::DISABLED) << test_case.label;
    EXPECT_FALSE(result.error_code) << test_case.label;
    EXPECT_FALSE(result.variant) << test_case.label;
    EXPECT_EQ(details_text(result), test_case.details) << test_case.label;
  }
  // A dependency split with an empty targeting key does not match: targeting mismatch.
  const auto split_blocked = evaluate(*with_dependencies(prepared(flag("f")), {prepared(empty_key_split)}), "f", "");
  EXPECT_EQ(block_member(split_blocked, "code"), "DEPENDENCY_TARGETING_MISMATCH");
}

TEST(Evaluate, OnlyJsonTrueLetsADependantThrough) {
  // The string "true", the number 1, null, an object, an array and false all block. Only the JSON
  // boolean true passes.
  for (const char* value : {R"("true")", "1", "null", R"({"on":true})", "[true]", "false"}) {
    const auto dependency = prepared(flag("d", {stage("prod", true, {specific_variant("v")})}, {variant("v", value)}));
    const auto result = evaluate(*with_dependencies(prepared(flag("f")), {dependency}));
    EXPECT_EQ(result.reason, EvaluationReason::DISABLED) << value;
    ASSERT_TRUE(result.details) << value;
  }
  const auto passing = prepared(flag("d", {stage("prod", true, {specific_variant("v")})}, {variant("v", "true")}));
  // `flag("static-true")` has an enabled prod stage with no criteria and so evaluates to true.
  // Both dependencies pass, and the dependant keeps its static true.
  const auto through = evaluate(*with_dependencies(prepared(flag("f")), {passing, prepared(flag("static-true"))}));
  EXPECT_EQ(through.reason, EvaluationReason::STATIC);
  EXPECT_EQ(to_json_text(through.value), "true");
  EXPECT_FALSE(through.details);
}

TEST(Evaluate, DependenciesStopAtTheFirstBlockingOne) {
  // `self` carries id "id-f", the same id as the root. If `cyclic_later` were ever evaluated it
  // would reach "id-f" again and report a cycle.
  const auto self = prepared(flag("f"));
  const auto cyclic_later = with_dependencies(prepared(flag("later")), {self});
  const auto definition =
      with_dependencies(self, {prepared(flag("ok")), prepared(disabled(flag("first"))), cyclic_later});
  const auto result = evaluate(*definition);
  // "ok" passes and "first" blocks, so the scan stops there. Because the code is
  // `DEPENDENCY_DISABLED` and not a cycle, `cyclic_later` was never visited.
  EXPECT_EQ(block_member(result, "dependencyKey"), "first");
  EXPECT_EQ(block_member(result, "code"), "DEPENDENCY_DISABLED");
}

TEST(Evaluate, ChainReportsItsDirectDependency) {
  const auto c = prepared(disabled(flag("c")));
  const auto b = with_dependencies(prepared(flag("b")), {c});
  const auto a = with_dependencies(prepared(flag("a")), {b});
  const auto result = evaluate(*a, "a");
  EXPECT_EQ(result.flag_key, "a");
  // `a` names only its direct dependency `b`, with code `DEPENDENCY_CHAIN_BLOCKED`. The
  // `dependencyReason` is `b`'s own result reason, `DISABLED`, and not `c`'s.
  EXPECT_EQ(details_text(result),
            R"({"dependencyBlock":{"code":"DEPENDENCY_CHAIN_BLOCKED","dependencyId":"id-b","dependencyKey":"b",)"
            R"("dependencyReason":"DISABLED","message":"Dependency 'b' blocked evaluation: reason=DISABLED"}})");
  const auto b_alone = evaluate(*b, "b");
  EXPECT_EQ(block_member(b_alone, "code"), "DEPENDENCY_DISABLED");
}

TEST(Evaluate, SelfDependencyIsACycle) {
  // As attached per evaluation: a copy of the flag, without dependencies, stands for itself.
  const auto stored = prepared(flag("a"));
  // The copy keeps id "id-a", so attaching it under "a" puts the same id on the evaluation stack
  // twice.
  const auto cut = std::make_shared<FlagDefinition>(*stored);
  cut->enabled = false;
  const auto result = evaluate(*with_dependencies(stored, {cut}), "a");
  EXPECT_EQ(to_json_text(result.value), "false");
  EXPECT_EQ(result.reason, EvaluationReason::DISABLED);
  // The cycle code wins over `DEPENDENCY_DISABLED`. The path lists "a" twice: once where it
  // entered the stack and once where it closed.
  EXPECT_EQ(details_text(result),
            R"({"dependencyBlock":{"code":"DEPENDENCY_CYCLE_DETECTED","cyclePath":["a","a"],"dependencyId":"id-a",)"
            R"("dependencyKey":"a","dependencyReason":"DISABLED","message":"Dependency cycle detected: a -> a"}})");
}

TEST(Evaluate, TwoFlagCycleBlocksTheOuterFlagThroughTheInnerOne) {
  auto a = std::make_shared<FlagDefinition>(*prepared(flag("a")));
  auto b = std::make_shared<FlagDefinition>(*prepared(flag("b")));
  a->dependencies = {b};
  b->dependencies = {a};
  // Both evaluations run on the same mutual pair. Each starting flag is the one whose result is
  // chain-blocked, naming the other flag.
  const auto from_a = evaluate(*a, "a");
  const auto from_b = evaluate(*b, "b");
  a->dependencies.clear();  // break the ownership cycle made for this test
  EXPECT_EQ(details_text(from_a),
            R"({"dependencyBlock":{"code":"DEPENDENCY_CHAIN_BLOCKED","dependencyId":"id-b","dependencyKey":"b",)"
            R"("dependencyReason":"DISABLED","message":"Dependency 'b' blocked evaluation: reason=DISABLED"}})");
  EXPECT_EQ(block_member(from_b, "dependencyKey"), "a");
  EXPECT_EQ(block_member(from_b, "code"), "DEPENDENCY_CHAIN_BLOCKED");
}

TEST(Evaluate, CyclePathRunsFromTheRepeatedEntry) {
  const auto c = prepared(flag("c"));
  const auto b = prepared(flag("b"));
  const auto a = prepared(flag("a"));
  // Entries are id and key pairs, from the outermost flag to the innermost.
  const DependencyStackEntry stack[] = {{"id-root", "root"}, {"id-a", "a"}, {"id-b", "b"}, {"id-c", "c"}};
  // "a" is found at index 1, so the path runs a, b, c from that entry and then appends "a" again
  // to close it.
  EXPECT_EQ(collect_cycle_path(stack, *a), (std::vector<std::string_view>{"a", "b", "c", "a"}));
  // "c" is the last entry, so the path holds only "c" and then "c" again.
  EXPECT_EQ(collect_cycle_path(stack, *c), (std::vector<std::string_view>{"c", "c"}));
  // With only "root" on the stack, "b" is not found, and the path holds "b" alone.
  EXPECT_EQ(collect_cycle_path(std::span(stack, 1), *b), (std::vector<std::string_view>{"b"}));
}

TEST(Evaluate, CycleDeepInTheGraphIsReportedWhereItCloses) {
  // root -> a -> b -> c -> a: c sees the cycle, b and a are chain-blocked, root names a.
  auto a = std::make_shared<FlagDefinition>(*prepared(flag("a")));
  auto b = std::make_shared<FlagDefinition>(*prepared(flag("b")));
  auto c = std::make_shared<FlagDefinition>(*prepared(flag("c")));
  a->dependencies = {b};
  b->dependencies = {c};
  c->dependencies = {a};
  const auto root = with_dependencies(prepared(flag("root")), {a});
  const auto result = evaluate(*root, "root");
  // Clears `a`'s link so the a → b → c → a loop of shared handles can be released.
  a->dependencies.clear();
  // The root sees only its direct dependency "a" as chain-blocked. The cycle code itself stays
  // inside the nested results.
  EXPECT_EQ(block_member(result, "dependencyKey"), "a");
  EXPECT_EQ(block_member(result, "code"), "DEPENDENCY_CHAIN_BLOCKED");
}

TEST(Evaluate, DependencyIsSplitByItsOwnKey) {
  // dependency-flag:user-1 has bucket 70.62 and picks "b" (true); requested:user-1 would pick "a".
  const auto dependency =
      prepared(flag("dependency-flag", {stage("prod", true, {weighted_split({{"a", 50}, {"b", 50}})})},
                    {variant("a", "false"), variant("b", "true")}));
  // Evaluating under the unrelated key "checkout" shows that the dependency's bucket uses its own
  // key "dependency-flag". No details means it chose the true variant.
  const auto result = evaluate(*with_dependencies(prepared(flag("f")), {dependency}), "checkout", "user-1");
  EXPECT_FALSE(result.details) << details_text(result);
  EXPECT_EQ(result.reason, EvaluationReason::STATIC);
}

TEST(Evaluate, ResultKeyIsTheRequestedKeyAtEveryDepth) {
  const auto b = prepared(disabled(flag("b")));
  const auto a = with_dependencies(prepared(flag("a")), {b});
  EXPECT_EQ(evaluate(*a, "asked-for").flag_key, "asked-for");
  EXPECT_EQ(evaluate(*prepared(flag("a")), "other").flag_key, "other");
}

TEST(Evaluate, NullDependencyEntriesAreSkipped) {
  const auto definition = with_dependencies(prepared(flag("f")), {nullptr, prepared(flag("ok")), nullptr});
  const auto result = evaluate(*definition);
  EXPECT_EQ(result.reason, EvaluationReason::STATIC);
  EXPECT_FALSE(result.details);
}

TEST(Evaluate, LongChainsNeitherOverflowTheStackNorFail) {
  constexpr int length = 100000;
  FlagDefinitionHandle passing = prepared(flag("bottom"));
  FlagDefinitionHandle blocked = prepared(disabled(flag("bottom")));
  for (int index = 0; index < length; ++index) {
    // The same `link` definition is copied into both chains by `with_dependencies`, so the two
    // chains never share a copy.
    auto link = prepared(flag("link-" + std::to_string(index)));
    passing = with_dependencies(link, {passing});
    // Only indexes 0 to 24999 also wrap the blocked chain, so its outermost flag is link-24999.
    if (index < length / 4) blocked = with_dependencies(link, {blocked});
  }
  const auto through = evaluate(*passing);
  EXPECT_EQ(through.reason, EvaluationReason::STATIC);
  EXPECT_EQ(to_json_text(through.value), "true");

  const auto stopped = evaluate(*blocked);
  EXPECT_EQ(block_member(stopped, "code"), "DEPENDENCY_CHAIN_BLOCKED");
  // With `length` 100000, `length / 4` is 25000. The evaluated flag is link-24999, and its direct
  // dependency, named in the block, is link-24998.
  EXPECT_EQ(block_member(stopped, "dependencyKey"), "link-" + std::to_string(length / 4 - 2));
  // Releasing the chains (here) must not recurse once per link either.
  passing.reset();
  blocked.reset();
}

TEST(Evaluate, DiamondLatticeIsEvaluatedOncePerDistinctFlag) {
  // Each level has two flags that both depend on both flags of the level below: 2^60 paths,
  // 120 distinct flags. Without sharing results per id this would never finish.
  constexpr int levels = 60;
  std::vector<FlagDefinitionHandle> below = {prepared(flag("bottom-left")), prepared(flag("bottom-right"))};
  for (int level = 0; level < levels; ++level) {
    const auto left = with_dependencies(prepared(flag("left-" + std::to_string(level))), below);
    const auto right = with_dependencies(prepared(flag("right-" + std::to_string(level))), below);
    // Each level replaces `below` with the new pair, so both flags of the next level depend on
    // both of these.
    below = {left, right};
  }
  const auto root = with_dependencies(prepared(flag("root")), below);
  const auto result = evaluate(*root);
  EXPECT_EQ(result.reason, EvaluationReason::STATIC);

  // The same lattice with a disabled bottom: blocked along the first path only.
  std::vector<FlagDefinitionHandle> blocked_below = {prepared(disabled(flag("bottom"))), prepared(flag("other"))};
  for (int level = 0; level < levels; ++level) {
    const auto left = with_dependencies(prepared(flag("left-" + std::to_string(level))), blocked_below);
    const auto right = with_dependencies(prepared(flag("right-" + std::to_string(level))), blocked_below);
    blocked_below = {left, right};
  }
  const auto blocked = evaluate(*with_dependencies(prepared(flag("root")), blocked_below));
  // The root's first dependency is `left-59`. It is chain-blocked by the disabled "bottom" reached
  // through the left-most path, so it is the one named.
  EXPECT_EQ(block_member(blocked, "dependencyKey"), "left-" + std::to_string(levels - 1));
}

TEST(Evaluate, SharedDependencyUsesItsFirstResult) {
  // d is reached through b and c; its memoised result (blocked) is reused for c, and b's
  // block stops the root first.
  const auto d = prepared(mismatching("d"));
  const auto b = with_dependencies(prepared(flag("b")), {d});
  const auto c = with_dependencies(prepared(flag("c")), {d});
  // "b" is checked before "c", and its block through `d`'s mismatch stops the root, so "c" cannot
  // be the one reported.
  const auto result = evaluate(*with_dependencies(prepared(flag("a")), {b, c}));
  EXPECT_EQ(block_member(result, "dependencyKey"), "b");
  EXPECT_EQ(block_member(result, "code"), "DEPENDENCY_CHAIN_BLOCKED");
}

TEST(Evaluate, ConcurrentEvaluationsOfSharedDefinitions) {
  const auto dependency = prepared(flag(
      "dep",
      {stage("prod", true, {specific_variant("v", {any_of({condition("email", Op::REGEX, R"("@example\\.com$")")})})})},
      {variant("v", "true")}));
  const auto definition =
      with_dependencies(prepared(flag("f", {stage("prod", true, {weighted_split({{"a", 30}, {"b", 70}})})},
                                      {variant("a", "1"), variant("b", "2")})),
                        {dependency});
  // The email matches the regex in the dependency, so the dependency passes and the split on the
  // dependant decides the variant.
  const auto attributes = json(R"({"email":"x@example.com"})").as_object();
  const auto expected = evaluate(*definition, "f", "user-1", &attributes);
  ASSERT_TRUE(expected.variant);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches = 0;
  // Four threads each run 500 evaluations of the same shared definitions and attributes. Any
  // variant that differs from the single-threaded result counts as a mismatch.
  for (int index = 0; index < 4; ++index) {
    threads.emplace_back([&] {
      for (int round = 0; round < 500; ++round) {
        if (evaluate(*definition, "f", "user-1", &attributes).variant != expected.variant) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(BuildDependencyDetails, MembersPresentOnlyWhenGiven) {
  const auto dependency = prepared(flag("k"));
  const std::vector<std::string_view> path = {"x", "k", "x"};
  // The reason and error code passed in describe the dependency. The built result itself is always
  // reason `DISABLED`, with no error code.
  const auto result =
      build_dependency_details("asked", *dependency, EvaluationReason::UNKNOWN, EvaluationErrorCode::GENERAL,
                               DependencyBlockCode::DEPENDENCY_CYCLE_DETECTED, "text with \"quotes\"", &path);
  EXPECT_EQ(result.flag_key, "asked");
  EXPECT_EQ(result.reason, EvaluationReason::DISABLED);
  EXPECT_FALSE(result.error_code);
  // The optional `cyclePath` and `dependencyErrorCode` members appear because both were given. The
  // message's quotes come out escaped in the JSON text.
  EXPECT_EQ(details_text(result),
            R"({"dependencyBlock":{"code":"DEPENDENCY_CYCLE_DETECTED","cyclePath":["x","k","x"],)"
            R"("dependencyErrorCode":"GENERAL","dependencyId":"id-k","dependencyKey":"k","dependencyReason":"UNKNOWN",)"
            R"("message":"text with \"quotes\""}})");
}

TEST(FlagDefinitionModel, CopiesShareThePreparedRules) {
  const auto stored = prepared(flag("f", {stage("prod", true), stage("dev", false)}, {variant("a", "1")}));
  const auto copy = with_dependencies(stored, {prepared(flag("d"))});
  // `rules` compares equal between the stored definition and the copy, and `stages()` returns the
  // same object for both, so attaching dependencies does not re-prepare or duplicate the rule
  // data.
  EXPECT_EQ(copy->rules, stored->rules);
  EXPECT_EQ(&copy->stages(), &stored->stages());
  EXPECT_EQ(copy->stages().size(), 2u);
  EXPECT_EQ(copy->variants().at(0).control, "a");
  // Attaching dependencies changes only the copy; the stored handle keeps an empty list.
  EXPECT_TRUE(stored->dependencies.empty());
  // A default-constructed definition still answers `stages()` and `variants()` with empty lists.
  const FlagDefinition placeholder;
  EXPECT_TRUE(placeholder.stages().empty());
  EXPECT_TRUE(placeholder.variants().empty());
}

}  // namespace
}  // namespace quennet::evaluator
