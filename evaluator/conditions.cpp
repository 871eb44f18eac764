/*
 * Matches targeting conditions against a request's attributes by comparing texts. A ConditionValue
 * keeps an array whose items all have a text form as a TextList, and any other value as JSON.
 * prepare_condition turns a condition into expected texts, and for numeric, version and regex
 * operators it parses the first text once into a number, version or compiled pattern.
 * condition_matches then writes the attribute's scalar text the same way and applies the operator
 * to it. Numbers and booleans are therefore compared by their JSON text, not by their type.
 */
#include "evaluator/conditions.hpp"

#include "evaluator/json_writer.hpp"
#include "evaluator/number_text.hpp"
#include "evaluator/regex_cache.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quennet::evaluator {
namespace {

bool is_numeric_comparison(ConditionOperator operator_) {
  return operator_ == ConditionOperator::GREATER_THAN || operator_ == ConditionOperator::LESS_THAN ||
         operator_ == ConditionOperator::GREATER_THAN_OR_EQUAL || operator_ == ConditionOperator::LESS_THAN_OR_EQUAL;
}

bool is_version_comparison(ConditionOperator operator_) {
  return operator_ == ConditionOperator::SEMVER_GREATER_THAN || operator_ == ConditionOperator::SEMVER_LESS_THAN;
}

// The attribute as a number, as if its text were parsed: integers convert with the same
// rounding as parsing their decimal text, doubles are their own shortest text read back.
std::optional<double> attribute_number(const boost::json::value& value, std::string_view text) {
  // Integers above 2^53 lose precision in the cast to double, the same as when their decimal text
  // is parsed.
  switch (value.kind()) {
    case boost::json::kind::int64: return static_cast<double>(value.get_int64());
    case boost::json::kind::uint64: return static_cast<double>(value.get_uint64());
    case boost::json::kind::double_: return value.get_double();
    case boost::json::kind::string: return parse_number(text);
    default: return std::nullopt;  // true and false are no numbers
  }
}

bool compare_numbers(ConditionOperator operator_, double attribute, double expected) {
  switch (operator_) {
    case ConditionOperator::GREATER_THAN: return attribute > expected;
    case ConditionOperator::LESS_THAN: return attribute < expected;
    case ConditionOperator::GREATER_THAN_OR_EQUAL: return attribute >= expected;
    case ConditionOperator::LESS_THAN_OR_EQUAL: return attribute <= expected;
    default: return false;
  }
}

// The texts of the array's scalar items, in order; other items are skipped.
std::shared_ptr<TextList> scalar_texts(const boost::json::array& array) {
  // The first pass only counts items and text sizes, so that the TextList is sized once. The
  // second pass adds the texts, and buffer is reused for each number's written text.
  std::string buffer;
  std::string_view text;
  std::size_t count = 0;
  std::size_t room = 0;
  for (const auto& item : array) {
    if (scalar_text(item, buffer, text)) {
      ++count;
      room += TextList::room_for(text);
    }
  }
  auto texts = std::make_shared<TextList>(count, room);
  for (const auto& item : array) {
    // The second argument marks numbers and booleans as literal, so that to_json parses them back
    // instead of turning them into strings.
    if (scalar_text(item, buffer, text)) texts->add(text, !item.is_string());
  }
  texts->finish();
  return texts;
}

// Whether every item is written as the text it compares as, so that the texts give the array back:
// no null, array or object, and no number without a JSON form.
bool held_as_texts(const boost::json::array& array) {
  // For example, [1, "a", null] fails here and is kept as JSON. prepare_condition later rescans it
  // and keeps only 1 and "a". A NaN or infinite double fails too.
  return std::all_of(array.begin(), array.end(), [](const boost::json::value& item) {
    switch (item.kind()) {
      case boost::json::kind::string:
      case boost::json::kind::bool_:
      case boost::json::kind::int64:
      case boost::json::kind::uint64: return true;
      case boost::json::kind::double_: return std::isfinite(item.get_double());
      default: return false;
    }
  });
}

}  // namespace

ConditionValue::ConditionValue(boost::json::value value) {
  // Only an array that passes held_as_texts becomes a list; every other value, arrays with null,
  // objects or non-finite numbers included, stays as JSON in kept_.
  if (value.is_array() && held_as_texts(value.get_array())) {
    list_ = scalar_texts(value.get_array());
  } else {
    kept_ = std::move(value);
  }
}

void ConditionValue::write_json(std::string& out) const {
  if (list_ != nullptr) {
    list_->write_json(out);
  } else {
    write_json_value(out, kept_);
  }
}

boost::json::value ConditionValue::to_json() const {
  if (list_ == nullptr) return kept_;
  boost::json::array array;
  array.reserve(list_->size());
  list_->for_each([&](std::string_view text, bool literal) {
    if (literal) {
      // A literal "1" comes back as the number 1 and "true" as a boolean, while the string "1"
      // stays a string.
      array.push_back(boost::json::parse(text));  // numbers and booleans as the writer wrote them
    } else {
      array.emplace_back(text);
    }
  });
  return array;
}

bool scalar_text(const boost::json::value& value, std::string& buffer, std::string_view& text) {
  switch (value.kind()) {
    case boost::json::kind::string: {
      const auto& string = value.get_string();
      text = std::string_view(string.data(), string.size());
      return true;
    }
    case boost::json::kind::bool_:
      text = value.get_bool() ? std::string_view("true") : std::string_view("false");
      return true;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      // For numbers, text views buffer, so it stays valid only until buffer is next changed or
      // destroyed.
      buffer.clear();
      write_json_value(buffer, value);
      text = buffer;
      return true;
    // Null, arrays and objects have no scalar text.
    default: return false;
  }
}

PreparedCondition prepare_condition(const TargetingCondition& condition) {
  PreparedCondition prepared;
  prepared.context_key = condition.context_key;
  prepared.operator_ = condition.operator_;
  // A list built by ConditionValue is shared, not copied.
  const boost::json::value& kept = condition.value.kept();
  if (condition.value.list() != nullptr) {
    prepared.expected_texts = condition.value.list();
  } else if (kept.is_array()) {
    prepared.expected_texts = scalar_texts(kept.get_array());
  } else {
    std::string buffer;
    std::string_view text;
    if (scalar_text(kept, buffer, text)) {
      auto single = std::make_shared<TextList>(1, TextList::room_for(text));
      single->add(text);
      single->finish();
      prepared.expected_texts = std::move(single);
    }
  }
  // A null or object value gives no texts, and expected is not set. condition_matches then matches
  // nothing against it, NOT_IN and NOT_EQUALS included.
  if (prepared.expected_texts == nullptr) return prepared;
  // An empty list matches only under NOT_IN, as condition_matches checks before it reads any text.
  if (prepared.expected_texts->empty()) {
    prepared.expected = PreparedCondition::Expected::empty_list;
    return prepared;
  }
  prepared.expected = PreparedCondition::Expected::texts;

  // Every operator but IN and NOT_IN uses only the first text. When it does not parse as a number
  // or version, or no pattern is compiled, the prepared field stays empty and the condition never
  // matches.
  const std::string_view first = prepared.expected_texts->first();
  if (is_numeric_comparison(condition.operator_)) {
    prepared.expected_number = parse_number(first);
  } else if (is_version_comparison(condition.operator_)) {
    if (auto version = parse_semantic_version(first)) {
      prepared.expected_version = OwnedSemanticVersion{version->major, version->minor, version->patch,
                                                       std::string(version->pre_release), std::string(version->build)};
    }
  } else if (condition.operator_ == ConditionOperator::REGEX) {
    prepared.pattern = compiled_pattern(first);
  }
  return prepared;
}

bool condition_matches(const PreparedCondition& condition, const boost::json::object* attributes) {
  // With no attributes, or a condition that expects nothing, even a negated operator gives false.
  if (attributes == nullptr || condition.expected == PreparedCondition::Expected::nothing) return false;
  const boost::json::value* attribute = attributes->if_contains(condition.context_key);
  if (attribute == nullptr) return false;
  std::string buffer;  // only numbers need it, and short number texts stay in its own storage
  std::string_view text;
  // An attribute that is null, an array or an object never matches, not even under NOT_IN.
  if (!scalar_text(*attribute, buffer, text)) return false;
  if (condition.expected == PreparedCondition::Expected::empty_list) {
    return condition.operator_ == ConditionOperator::NOT_IN;
  }

  const TextList& expected = *condition.expected_texts;
  const std::string_view first = expected.first();
  switch (condition.operator_) {
    // Comparison is by text, so the attribute true equals the expected "true", and the number 1
    // equals "1".
    case ConditionOperator::EQUALS: return text == first;
    case ConditionOperator::NOT_EQUALS: return text != first;
    case ConditionOperator::GREATER_THAN:
    case ConditionOperator::LESS_THAN:
    case ConditionOperator::GREATER_THAN_OR_EQUAL:
    case ConditionOperator::LESS_THAN_OR_EQUAL: {
      if (!condition.expected_number) return false;
      // A string attribute is parsed from its text and a number converted directly; a boolean
      // yields no number and so no match.
      const auto number = attribute_number(*attribute, text);
      return number && compare_numbers(condition.operator_, *number, *condition.expected_number);
    }
    case ConditionOperator::CONTAINS: return text.find(first) != std::string_view::npos;
    case ConditionOperator::STARTS_WITH: return text.starts_with(first);
    case ConditionOperator::ENDS_WITH: return text.ends_with(first);
    case ConditionOperator::REGEX: return condition.pattern != nullptr && pattern_matches(*condition.pattern, text);
    case ConditionOperator::IN:
    case ConditionOperator::NOT_IN: {
      const bool found = expected.contains(text);
      return condition.operator_ == ConditionOperator::IN ? found : !found;
    }
    case ConditionOperator::SEMVER_GREATER_THAN:
    case ConditionOperator::SEMVER_LESS_THAN: {
      // Only string attributes are read as versions, so a numeric attribute never matches a
      // version comparison.
      if (!condition.expected_version || !attribute->is_string()) return false;
      const auto version = parse_semantic_version(text);
      if (!version) return false;
      const auto order = compare_semantic_versions(*version, condition.expected_version->view());
      return condition.operator_ == ConditionOperator::SEMVER_GREATER_THAN ? order > 0 : order < 0;
    }
  }
  // Reached only for operator values that no case above names.
  return false;
}

}  // namespace quennet::evaluator
