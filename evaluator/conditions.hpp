// One targeting condition, prepared once and then tested against many contexts.
#pragma once

#include "evaluator/model.hpp"
#include "evaluator/semantic_version.hpp"
#include "evaluator/text_list.hpp"

#include <boost/json/fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace re2 {
class RE2;
}

namespace quennet::evaluator {

// Version parts held by value, so that a prepared condition can move freely.
struct OwnedSemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;

  SemanticVersion view() const { return {major, minor, patch, pre_release, build}; }
};

struct PreparedCondition {
  enum class Expected : std::uint8_t {
    nothing,     // null or object: the condition is always false
    empty_list,  // an array without usable items: only NOT_IN holds
    texts,       // at least one expected text
  };

  std::string context_key;
  ConditionOperator operator_ = ConditionOperator::IN;
  Expected expected = Expected::nothing;
  // Strings unchanged, booleans and numbers as their JSON text; the first is the one that
  // single-value operators compare with. Shared with the condition's value when that holds them.
  // Null for `nothing`.
  std::shared_ptr<const TextList> expected_texts;
  // Ready for the operator that needs it; absent when the first text does not parse.
  std::optional<double> expected_number;
  std::optional<OwnedSemanticVersion> expected_version;
  std::shared_ptr<const re2::RE2> pattern;  // null when the pattern does not compile
};

PreparedCondition prepare_condition(const TargetingCondition& condition);

// Tests the condition against the context attributes (null reads as none). A missing
// attribute, or one that is null, an array or an object, makes any condition false.
bool condition_matches(const PreparedCondition& condition, const boost::json::object* attributes);

// The text a scalar JSON value compares as: strings unchanged, true/false, numbers as the JSON
// writer prints them. False for null, arrays and objects. `buffer` holds texts that are made.
bool scalar_text(const boost::json::value& value, std::string& buffer, std::string_view& text);

}  // namespace quennet::evaluator
