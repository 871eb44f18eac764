/*
 * Google Benchmark cases for the flag evaluator: whole-flag evaluation through targeting criteria
 * and a weighted split, a chain of dependencies, a disabled flag, the cost of attaching
 * dependencies, writing the context as JSON, and IN / NOT_IN matching against a long list. Each
 * case prepares its definition or condition before the timed loop and evaluates it once through a
 * check that skips the run with an error when the reason or match differs. A change in evaluator
 * behaviour therefore fails the benchmark instead of timing a different path. The evaluation cases
 * read one shared static attribute object.
 */
#include "evaluator/conditions.hpp"
#include "evaluator/evaluate.hpp"
#include "evaluator/json_writer.hpp"
#include "evaluator/model.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include <memory>
#include <string>

namespace quennet::evaluator {
namespace {

// boost::json::parse throws on malformed text, so every expected value must be valid JSON; string
// operands therefore carry their own quotes, as in R"("enterprise")".
TargetingCondition condition(std::string key, ConditionOperator operator_, std::string_view expected_json) {
  return TargetingCondition{std::move(key), operator_, boost::json::parse(expected_json)};
}

// Puts all conditions into one AND group that names a fixed variant, so the criteria match only
// when every condition holds.
StageCriteria specific(std::string variant, std::vector<TargetingCondition> conditions) {
  StageCriteria criteria;
  criteria.variant_selection_mode = VariantSelectionMode::SPECIFIC_VARIANT;
  criteria.selected_variant_control = std::move(variant);
  criteria.rule_groups = {ConditionGroup{LogicOperator::AND, std::move(conditions)}};
  return criteria;
}

// The id is built before key is moved into the data; reversing these two lines would read a
// moved-from string.
FlagDefinitionData base_flag(std::string key) {
  FlagDefinitionData data;
  data.id = "id-" + key;
  data.key = std::move(key);
  data.feature_type = "Multivariate";
  data.active = true;
  data.enabled = true;
  return data;
}

// Three criteria, five conditions: the first two criteria fail on their last condition (a
// regex and a semantic-version comparison run on the way), the third leads to a weighted split.
FlagDefinitionHandle targeted_flag() {
  FlagDefinitionData data = base_flag("checkout-redesign");
  StageCriteria split;
  split.variant_selection_mode = VariantSelectionMode::WEIGHTED_SPLIT;
  split.rule_groups = {
      ConditionGroup{LogicOperator::AND, {condition("age", ConditionOperator::GREATER_THAN_OR_EQUAL, "18")}}};
  // The weights add up to 30 + 20 + 50 = 100.
  split.variant_allocations = {{"treatment-b", 30}, {"control", 20}, {"treatment-a", 50}};
  data.stages = {
      FlagStage{"staging", true, {}},
      FlagStage{"production",
                true,
                {specific("enterprise", {condition("country", ConditionOperator::IN, R"(["NL","BE","DE"])"),
                                         condition("plan", ConditionOperator::EQUALS, R"("enterprise")")}),
                 specific("beta", {condition("email", ConditionOperator::REGEX, R"("@example\\.com$")"),
                                   condition("app_version", ConditionOperator::SEMVER_GREATER_THAN, R"("3.0.0")")}),
                 split}}};
  data.variants = {FlagVariant{"control", boost::json::parse(R"({"layout":"classic"})")},
                   FlagVariant{"treatment-a", boost::json::parse(R"({"layout":"compact"})")},
                   FlagVariant{"treatment-b", boost::json::parse(R"({"layout":"wide"})")},
                   FlagVariant{"enterprise", boost::json::parse(R"({"layout":"enterprise"})")},
                   FlagVariant{"beta", boost::json::parse(R"({"layout":"beta"})")}};
  return prepare_flag_definition(std::move(data));
}

// Function-local static: built once on first call and never destroyed early, so the raw pointer
// each EvaluationInput keeps stays valid. as_object throws if the literal is not an object.
const boost::json::object& context_attributes() {
  static const boost::json::object attributes =
      boost::json::parse(
          R"({"country":"NL","plan":"pro","email":"someone@example.com","app_version":"2.5.1","age":30})")
          .as_object();
  return attributes;
}

void check(benchmark::State& state, const EvaluationResult& result, EvaluationReason expected) {
  // After SkipWithError the state's loop runs no iterations, so a wrong reason is reported rather
  // than timed.
  if (result.reason != expected) state.SkipWithError("unexpected evaluation reason");
}

void BM_TargetedFlagWithWeightedSplit(benchmark::State& state) {
  const auto definition = targeted_flag();
  const EvaluationInput input{"checkout-redesign", "user-1234", "production", &context_attributes()};
  // Traced with the shared context: plan "pro" fails the enterprise criteria, "2.5.1" is not above
  // "3.0.0", and age 30 passes the >= 18 rule of the split.
  check(state, evaluate_flag(input, *definition), EvaluationReason::TARGETING_MATCH);
  for (auto _ : state) {
    auto result = evaluate_flag(input, *definition);
    // Keeps the result alive so the evaluation cannot be optimised away.
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_TargetedFlagWithWeightedSplit);

void BM_ChainOfThreeDependencies(benchmark::State& state) {
  // flag -> first -> second -> third, each gated on one attribute; everything lets through.
  FlagDefinitionHandle below;
  // Built bottom-up: second gets third as its dependency and first gets second, leaving below
  // holding "first". Each gate passes because plan "pro" is not "free".
  for (const char* key : {"third", "second", "first"}) {
    FlagDefinitionData data = base_flag(key);
    data.stages = {FlagStage{
        "production", true, {specific("on", {condition("plan", ConditionOperator::NOT_EQUALS, R"("free")")})}}};
    data.variants = {FlagVariant{"on", true}};
    if (below) data.dependencies = {below};
    below = prepare_flag_definition(std::move(data));
  }
  FlagDefinitionData data = base_flag("gated");
  data.stages = {FlagStage{"production", true, {}}};
  const auto stored = prepare_flag_definition(std::move(data));
  // The dependency is set on a copy, so the prepared stored definition stays without dependencies.
  auto resolved = std::make_shared<FlagDefinition>(*stored);
  resolved->dependencies = {below};
  const EvaluationInput input{"gated", "user-1234", "production", &context_attributes()};
  // The gated flag's production stage has no criteria, and the check expects STATIC.
  check(state, evaluate_flag(input, *resolved), EvaluationReason::STATIC);
  for (auto _ : state) {
    auto result = evaluate_flag(input, *resolved);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ChainOfThreeDependencies);

void BM_DisabledFlag(benchmark::State& state) {
  FlagDefinitionData data = base_flag("retired");
  // Only enabled changes; active stays true. The check expects STATIC.
  data.enabled = false;
  data.stages = {FlagStage{"production", true, {}}};
  const auto definition = prepare_flag_definition(std::move(data));
  const EvaluationInput input{"retired", "user-1234", "production", &context_attributes()};
  check(state, evaluate_flag(input, *definition), EvaluationReason::STATIC);
  for (auto _ : state) {
    auto result = evaluate_flag(input, *definition);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_DisabledFlag);

void BM_AttachDependencies(benchmark::State& state) {
  // What attaching dependencies per evaluation costs: a shallow copy sharing the prepared rules.
  const auto stored = targeted_flag();
  FlagDefinitionData dependency_data = base_flag("dependency");
  const auto dependency = prepare_flag_definition(std::move(dependency_data));
  for (auto _ : state) {
    // The timed cost includes the shared allocation and the copy of the whole definition on every
    // iteration.
    auto resolved = std::make_shared<FlagDefinition>(*stored);
    resolved->dependencies = {dependency};
    benchmark::DoNotOptimize(resolved);
  }
}
BENCHMARK(BM_AttachDependencies);

void BM_WriteContextJson(benchmark::State& state) {
  // Converted to a value once, outside the loop, so only write_json_value is timed.
  const boost::json::value context = context_attributes();
  std::string out;
  for (auto _ : state) {
    // clear keeps the string's capacity, so later iterations append without reallocating.
    out.clear();
    write_json_value(out, context);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteContextJson);

// An allow-list of 6,500 user ids, tested with an id in it (two thirds down the list) and with one
// that is not.
std::string large_list_json() {
  std::string list = "[";
  for (int index = 0; index < 6'500; ++index) {
    if (index > 0) list += ',';
    // Ids run u100000, u100007, … up to u145493, in steps of 7.
    list += "\"u" + std::to_string(100'000 + index * 7) + "\"";
  }
  return list + "]";
}

void large_list_test(benchmark::State& state, ConditionOperator operator_, std::string_view user_id, bool expected) {
  // The 6,500-entry list is parsed and prepared once; only condition_matches is timed.
  const auto prepared = prepare_condition(condition("user_id", operator_, large_list_json()));
  boost::json::object attributes;
  attributes["user_id"] = user_id;
  if (condition_matches(prepared, &attributes) != expected) state.SkipWithError("unexpected match");
  for (auto _ : state) {
    bool matches = condition_matches(prepared, &attributes);
    benchmark::DoNotOptimize(matches);
  }
}

// 130030 − 100000 = 30030 = 7 × 4290, so this id sits at index 4290 of 6500.
void BM_InLargeListHit(benchmark::State& state) { large_list_test(state, ConditionOperator::IN, "u130030", true); }
BENCHMARK(BM_InLargeListHit);

// 30031 is not a multiple of 7, so this id falls inside the list's range but is absent.
void BM_InLargeListMiss(benchmark::State& state) { large_list_test(state, ConditionOperator::IN, "u130031", false); }
BENCHMARK(BM_InLargeListMiss);

void BM_NotInLargeListMiss(benchmark::State& state) {
  // With the id absent, NOT_IN is expected to match.
  large_list_test(state, ConditionOperator::NOT_IN, "u130031", true);
}
BENCHMARK(BM_NotInLargeListMiss);

}  // namespace
}  // namespace quennet::evaluator
