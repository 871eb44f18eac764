// Conversion of protocol flag definitions into the engine's model.
#pragma once

#include "evaluator/model.hpp"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace quennet::corvel {
struct FeatureFull;
}

namespace quennet::handlers {

// Converts one flag definition. Never fails: unknown operator, logic and selection-mode texts
// fall back to IN, AND and WEIGHTED_SPLIT, and value texts that are not JSON are kept as JSON
// strings (a variant's is logged at ERROR). Dependencies are not carried over; they are attached
// per evaluation. Identity and `enabled` come from state::flag_identity.
evaluator::FlagDefinitionHandle build_flag_definition(const corvel::FeatureFull& feature);

// Operator text upper-cased with the full Unicode upper-case mapping, compared with the
// operator names with and without underscores ("not_in", "notIn", "NOTIN": NOT_IN). Anything
// else, the empty text included: IN.
evaluator::ConditionOperator condition_operator_from_text(std::string_view text);

// "OR" after upper-casing gives OR; anything else AND.
evaluator::LogicOperator logic_operator_from_text(std::string_view text);

// "SPECIFIC_VARIANT" after upper-casing gives SPECIFIC_VARIANT; anything else WEIGHTED_SPLIT.
evaluator::VariantSelectionMode variant_selection_mode_from_text(std::string_view text);

// Maximum nesting of arrays and objects in a value text.
inline constexpr std::size_t value_text_max_depth = 128;

struct ValueTextReading {
  boost::json::value value;  // the JSON value read, or a JSON string holding the raw text
  bool parsed = false;       // false when the raw text was kept
  std::string error;         // the reader's description of why the text is not one JSON document
};

// Reads the text as exactly one JSON document (white space around it allowed, nested at most
// `value_text_max_depth` deep). A text that does not read, or holds a number too large for a
// double, is kept whole as a JSON string.
ValueTextReading read_value_text(std::string_view text);

}  // namespace quennet::handlers
