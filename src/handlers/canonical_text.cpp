#include "handlers/detail/canonical_text.hpp"

#include <algorithm>

#include "crypto/crypto.hpp"
#include "evaluator/json_writer.hpp"
#include "evaluator/prepared_rules.hpp"
#include "handlers/detail/evaluation.hpp"

namespace quennet::handlers {

using evaluator::FlagDefinition;
using evaluator::FlagDefinitionHandle;

namespace {

void append_length_prefixed(std::string& out, std::string_view part) {
  const std::uint64_t length = part.size();
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  out += part;
}

void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace

void write_canonical_head(std::string& out, const FlagDefinition& definition) {
  out += "{\"id\":";
  evaluator::write_json_string(out, definition.id);
  out += ",\"key\":";
  evaluator::write_json_string(out, definition.key);
  out += ",\"feature_type\":";
  evaluator::write_json_string(out, definition.feature_type);
  out += ",\"active\":";
  write_bool(out, definition.active);
  out += ",\"enabled\":";
  write_bool(out, definition.enabled);
  out += ",\"dependencies\":[";
}

void write_canonical_tail(std::string& out, const FlagDefinition& definition) {
  out += "],\"stages\":[";
  bool first_stage = true;
  for (const auto& stage : definition.stages()) {
    if (!first_stage) out += ',';
    first_stage = false;
    out += "{\"environment_id\":";
    evaluator::write_json_string(out, stage.environment_id);
    out += ",\"enabled\":";
    write_bool(out, stage.enabled);
    out += ",\"criterias\":[";
    bool first_criterion = true;
    for (const auto& criterion : stage.criterias) {
      if (!first_criterion) out += ',';
      first_criterion = false;
      out += "{\"priority\":";
      out += std::to_string(criterion.priority);
      out += ",\"rule_groups\":[";
      bool first_group = true;
      for (const auto& group : criterion.rule_groups) {
        if (!first_group) out += ',';
        first_group = false;
        out += "{\"logic_operator\":";
        evaluator::write_json_string(out, evaluator::logic_operator_name(group.logic_operator));
        out += ",\"conditions\":[";
        bool first_condition = true;
        for (const auto& condition : group.conditions) {
          if (!first_condition) out += ',';
          first_condition = false;
          out += "{\"context_key\":";
          evaluator::write_json_string(out, condition.context_key);
          out += ",\"operator\":";
          evaluator::write_json_string(out, evaluator::condition_operator_name(condition.operator_));
          out += ",\"value\":";
          evaluator::write_json_value(out, condition.value);
          out += '}';
        }
        out += "]}";
      }
      out += "],\"variant_allocations\":[";
      bool first_allocation = true;
      for (const auto& allocation : criterion.variant_allocations) {
        if (!first_allocation) out += ',';
        first_allocation = false;
        out += "{\"variant_control\":";
        evaluator::write_json_string(out, allocation.variant_control);
        out += ",\"weight\":";
        out += std::to_string(allocation.weight);
        out += '}';
      }
      out += "],\"variant_selection_mode\":";
      evaluator::write_json_string(out, evaluator::variant_selection_mode_name(criterion.variant_selection_mode));
      out += ",\"selected_variant_control\":";
      if (criterion.selected_variant_control) {
        evaluator::write_json_string(out, *criterion.selected_variant_control);
      } else {
        out += "null";
      }
      out += '}';
    }
    out += "]}";
  }
  out += "],\"variants\":[";
  bool first_variant = true;
  for (const auto& variant : definition.variants()) {
    if (!first_variant) out += ',';
    first_variant = false;
    out += "{\"control\":";
    evaluator::write_json_string(out, variant.control);
    out += ",\"value\":";
    evaluator::write_json_value(out, variant.value);
    out += '}';
  }
  out += "]}";
}

std::string digest_of_sorted_texts(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end());
  std::size_t total = 0;
  for (const auto& text : texts) total += text.size() + 1;
  std::string joined;
  joined.reserve(total);
  for (const auto& text : texts) {
    joined += text;
    joined += '\n';
  }
  return digest_to_lower_hex(crypto::sha256(std::string_view(joined)));
}

std::string feature_to_canonical_json(const FlagDefinition& definition) {
  std::string out;
  write_canonical(out, definition,
                  [](std::string& text, const FlagDefinition& written) { write_canonical_tail(text, written); });
  return out;
}

std::string digest_to_lower_hex(const std::array<std::uint8_t, 32>& digest) { return crypto::to_hex(digest); }

std::string definitions_digest(const std::vector<FlagDefinitionHandle>& definitions) {
  std::vector<std::string> texts;
  texts.reserve(definitions.size());
  for (const auto& definition : definitions) texts.push_back(feature_to_canonical_json(*definition));
  return digest_of_sorted_texts(texts);
}

std::string entity_tag(std::string_view definitions_digest_hex, std::string_view environment_id,
                       std::string_view targeting_key, const boost::json::object& attributes) {
  std::string attributes_text;
  write_sorted_object(attributes_text, attributes);
  std::string input;
  input.reserve(32 + definitions_digest_hex.size() + environment_id.size() + targeting_key.size() +
                attributes_text.size());
  append_length_prefixed(input, definitions_digest_hex);
  append_length_prefixed(input, environment_id);
  append_length_prefixed(input, targeting_key);
  append_length_prefixed(input, attributes_text);
  return digest_to_lower_hex(crypto::sha256(std::string_view(input)));
}

}  // namespace quennet::handlers
