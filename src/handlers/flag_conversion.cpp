/*
 * Converts a protocol feature definition into the evaluator's flag model. build_flag_definition
 * walks stages, criteria, rule groups and conditions through the convert_* helpers. Operator,
 * logic and selection-mode texts become enum values by way of upper_case_name, and every condition
 * and variant value text becomes JSON through read_value_text. Conversion never fails: unknown
 * texts take default values, and unreadable values are kept as JSON strings. Only a variant's
 * unreadable value is logged. The finished data goes to prepare_flag_definition.
 */
#include "handlers/flag_conversion.hpp"

#include "logging/logging.hpp"
#include "proto/messages.hpp"
#include "state/feature_store.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include <array>
#include <cmath>
#include <optional>
#include <utility>

namespace quennet::handlers {
namespace {

using evaluator::ConditionOperator;

// Longest text any of the mode, logic and operator texts is compared with
// ("GREATER_THAN_OR_EQUAL"); a longer upper-case form matches nothing.
constexpr std::size_t longest_name = 21;

// A fixed buffer of longest_name characters that holds the upper-cased text built so far, so
// matching never allocates; it is not null-terminated, and view() relies on length_ alone.
class UpperCaseName {
 public:
  std::string_view view() const { return {buffer_.data(), length_}; }

  // All or nothing: when the piece would overflow the buffer, nothing is written and false is
  // returned. Callers read false as "no match", since a form longer than 21 characters can equal
  // no name.
  bool append(std::string_view piece) {
    if (length_ + piece.size() > buffer_.size()) return false;
    for (char character : piece) buffer_[length_++] = character;
    return true;
  }

 private:
  std::array<char, longest_name> buffer_{};
  std::size_t length_ = 0;
};

// Upper-cases the text with the full Unicode mapping when the result can still equal one of our
// ASCII names, without allocating. Every name is ASCII, so only characters whose upper-case form
// is all ASCII can take part in a match: the ASCII characters themselves and the few letters
// below (dotless i, long s, sharp s and the Latin ligatures). Any other character, or an
// upper-case form longer than every name, means no match.
std::optional<UpperCaseName> upper_case_name(std::string_view text) {
  UpperCaseName name;
  std::size_t index = 0;
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  while (index < text.size()) {
    unsigned char lead = byte(index);
    // In an ASCII byte only a–z change; digits, '_', '-' and every other byte are copied as they
    // stand, so "Ends-With" becomes "ENDS-WITH" and later matches nothing.
    if (lead < 0x80) {
      char upper = (lead >= 'a' && lead <= 'z') ? static_cast<char>(lead - 'a' + 'A') : static_cast<char>(lead);
      if (!name.append(std::string_view(&upper, 1))) return std::nullopt;
      ++index;
      continue;
    }
    std::string_view replacement;
    std::size_t width = 0;
    // When the lead byte is the last byte, the second byte reads as 0, which none of the pairs
    // below accepts. A truncated sequence therefore ends with width 0 and no match.
    unsigned char second = index + 1 < text.size() ? byte(index + 1) : 0;
    if (lead == 0xc3 && second == 0x9f) {  // U+00DF sharp s
      replacement = "SS";
      width = 2;
    } else if (lead == 0xc4 && second == 0xb1) {  // U+0131 dotless i
      replacement = "I";
      width = 2;
    } else if (lead == 0xc5 && second == 0xbf) {  // U+017F long s
      replacement = "S";
      width = 2;
    } else if (lead == 0xef && second == 0xac && index + 2 < text.size()) {
      // U+FB00..U+FB06: ff, fi, fl, ffi, ffl, long s t, st
      static constexpr std::string_view ligatures[] = {"FF", "FI", "FL", "FFI", "FFL", "ST", "ST"};
      unsigned char third = byte(index + 2);
      // The third byte selects the ligature; for example EF AC 81 is U+FB01 at index 1, which
      // gives "FI". Bytes above 0x86 leave width at 0.
      if (third >= 0x80 && third <= 0x86) {
        replacement = ligatures[third - 0x80];
        width = 3;
      }
    }
    // Width 0 means the character is not among those listed. For example "é" (C3 A9) makes the
    // whole text fail to match rather than being skipped.
    if (width == 0 || !name.append(replacement)) return std::nullopt;
    index += width;
  }
  return name;
}

struct OperatorName {
  std::string_view text;
  ConditionOperator value;
};

// Each multi-word operator is listed with and without underscores, because upper-casing camel case
// such as "notIn" gives "NOTIN". The names are distinct and are searched in order.
constexpr OperatorName operator_names[] = {
    {"EQUALS", ConditionOperator::EQUALS},
    {"NOT_EQUALS", ConditionOperator::NOT_EQUALS},
    {"NOTEQUALS", ConditionOperator::NOT_EQUALS},
    {"GREATER_THAN", ConditionOperator::GREATER_THAN},
    {"GREATERTHAN", ConditionOperator::GREATER_THAN},
    {"LESS_THAN", ConditionOperator::LESS_THAN},
    {"LESSTHAN", ConditionOperator::LESS_THAN},
    {"GREATER_THAN_OR_EQUAL", ConditionOperator::GREATER_THAN_OR_EQUAL},
    {"GREATERTHANOREQUAL", ConditionOperator::GREATER_THAN_OR_EQUAL},
    {"LESS_THAN_OR_EQUAL", ConditionOperator::LESS_THAN_OR_EQUAL},
    {"LESSTHANOREQUAL", ConditionOperator::LESS_THAN_OR_EQUAL},
    {"CONTAINS", ConditionOperator::CONTAINS},
    {"STARTS_WITH", ConditionOperator::STARTS_WITH},
    {"STARTSWITH", ConditionOperator::STARTS_WITH},
    {"ENDS_WITH", ConditionOperator::ENDS_WITH},
    {"ENDSWITH", ConditionOperator::ENDS_WITH},
    {"REGEX", ConditionOperator::REGEX},
    {"IN", ConditionOperator::IN},
    {"NOT_IN", ConditionOperator::NOT_IN},
    {"NOTIN", ConditionOperator::NOT_IN},
    {"SEMVER_GREATER_THAN", ConditionOperator::SEMVER_GREATER_THAN},
    {"SEMVERGREATERTHAN", ConditionOperator::SEMVER_GREATER_THAN},
    {"SEMVER_LESS_THAN", ConditionOperator::SEMVER_LESS_THAN},
    {"SEMVERLESSTHAN", ConditionOperator::SEMVER_LESS_THAN},
};

// The empty text upper-cases to an empty name, which equals no name here, so callers get their
// fallback.
bool upper_case_equals(std::string_view text, std::string_view name) {
  auto upper = upper_case_name(text);
  return upper && upper->view() == name;
}

// JSON has no infinities; the reader turns a number beyond the double range into one.
bool all_numbers_finite(const boost::json::value& value) {
  // Only doubles can be non-finite, so integers, strings, booleans and null pass. Arrays and
  // object member values are checked recursively. The depth of recursion is bounded by the
  // max_depth the value was parsed with.
  switch (value.kind()) {
    case boost::json::kind::double_: return std::isfinite(value.get_double());
    case boost::json::kind::array:
      for (const auto& element : value.get_array()) {
        if (!all_numbers_finite(element)) return false;
      }
      return true;
    case boost::json::kind::object:
      for (const auto& member : value.get_object()) {
        if (!all_numbers_finite(member.value())) return false;
      }
      return true;
    default: return true;
  }
}

// The condition value goes through read_value_text, but unlike a variant's value a failure is not
// logged; the raw text is kept as a JSON string.
evaluator::TargetingCondition convert_condition(const corvel::RuleCondition& condition) {
  evaluator::TargetingCondition converted;
  converted.context_key = condition.context_key;
  // An unknown or empty operator text becomes IN.
  converted.operator_ = condition_operator_from_text(condition.operator_);
  converted.value = read_value_text(condition.value).value;
  return converted;
}

evaluator::ConditionGroup convert_group(const corvel::RuleGroup& group) {
  evaluator::ConditionGroup converted;
  converted.logic_operator = logic_operator_from_text(group.logic_operator);
  converted.conditions.reserve(group.conditions.size());
  for (const auto& condition : group.conditions) converted.conditions.push_back(convert_condition(condition));
  return converted;
}

evaluator::StageCriteria convert_criteria(const corvel::StageCriterionFull& criteria) {
  evaluator::StageCriteria converted;
  converted.priority = criteria.priority;
  converted.rule_groups.reserve(criteria.rule_groups.size());
  for (const auto& group : criteria.rule_groups) converted.rule_groups.push_back(convert_group(group));
  converted.variant_allocations.reserve(criteria.variant_allocations.size());
  for (const auto& allocation : criteria.variant_allocations) {
    converted.variant_allocations.push_back({allocation.variant_control, allocation.weight});
  }
  // Only an upper-cased "SPECIFIC_VARIANT" selects that mode; every other text, the empty one
  // included, means a weighted split.
  converted.variant_selection_mode = variant_selection_mode_from_text(criteria.variant_selection_mode);
  // An empty control leaves selected_variant_control at its default rather than setting it to an
  // empty string.
  if (!criteria.selected_variant_control.empty())
    converted.selected_variant_control = criteria.selected_variant_control;
  return converted;
}

evaluator::FlagStage convert_stage(const corvel::FeatureStageFull& stage) {
  evaluator::FlagStage converted;
  converted.environment_id = stage.environment_id;
  converted.enabled = stage.enabled;
  converted.criterias.reserve(stage.criterias.size());
  for (const auto& criteria : stage.criterias) converted.criterias.push_back(convert_criteria(criteria));
  return converted;
}

// An unreadable value is logged at ERROR with the control, the feature key and the raw text, but
// the variant is still returned, holding the raw text as a JSON string.
evaluator::FlagVariant convert_variant(const corvel::FeatureVariant& variant, const std::string& feature_key) {
  ValueTextReading reading = read_value_text(variant.value);
  if (!reading.parsed) {
    logging::get("quennet::handlers")
        ->error("Failed to parse variant value for control '{}' in feature '{}': {}. Raw value: '{}'", variant.control,
                feature_key, reading.error, variant.value);
  }
  return {variant.control, std::move(reading.value)};
}

}  // namespace

// Example: "starts_with" upper-cases to "STARTS_WITH" and returns STARTS_WITH. "semverGreaterThan"
// becomes "SEMVERGREATERTHAN" and matches the form without underscores. A text holding any
// character that upper_case_name rejects skips the scan entirely.
ConditionOperator condition_operator_from_text(std::string_view text) {
  auto upper = upper_case_name(text);
  if (upper) {
    for (const auto& name : operator_names) {
      if (name.text == upper->view()) return name.value;
    }
  }
  // The fallback both when no name matches and when the text cannot be upper-cased.
  return ConditionOperator::IN;
}

evaluator::LogicOperator logic_operator_from_text(std::string_view text) {
  return upper_case_equals(text, "OR") ? evaluator::LogicOperator::OR : evaluator::LogicOperator::AND;
}

evaluator::VariantSelectionMode variant_selection_mode_from_text(std::string_view text) {
  return upper_case_equals(text, "SPECIFIC_VARIANT") ? evaluator::VariantSelectionMode::SPECIFIC_VARIANT
                                                     : evaluator::VariantSelectionMode::WEIGHTED_SPLIT;
}

ValueTextReading read_value_text(std::string_view text) {
  ValueTextReading reading;
  boost::json::parse_options options;
  options.max_depth = value_text_max_depth;
  boost::system::error_code error;
  // The error_code overload reports failure through `error` instead of throwing. The `{}` argument
  // gives the value the default storage.
  boost::json::value value = boost::json::parse(text, error, {}, options);
  if (error) {
    reading.error = error.message();
  } else if (!all_numbers_finite(value)) {
    reading.error = "number out of range";
  } else {
    reading.value = std::move(value);
    reading.parsed = true;
    return reading;
  }
  // Both failure branches reach this point. The whole text, including any surrounding white space,
  // becomes one JSON string, and `parsed` stays false.
  reading.value = boost::json::string(text);
  return reading;
}

// Identity comes from flag_identity. Stages and variants are appended in their protocol order
// before the data is moved into prepare_flag_definition.
evaluator::FlagDefinitionHandle build_flag_definition(const corvel::FeatureFull& feature) {
  evaluator::FlagDefinitionData data = state::flag_identity(feature);
  data.stages.reserve(feature.stages.size());
  for (const auto& stage : feature.stages) data.stages.push_back(convert_stage(stage));
  data.variants.reserve(feature.variants.size());
  for (const auto& variant : feature.variants) data.variants.push_back(convert_variant(variant, feature.key));
  return evaluator::prepare_flag_definition(std::move(data));
}

}  // namespace quennet::handlers
