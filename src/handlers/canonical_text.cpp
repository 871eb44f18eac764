#include "handlers/detail/canonical_text.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <variant>

#include "crypto/crypto.hpp"
#include "evaluator/json_writer.hpp"
#include "evaluator/prepared_rules.hpp"
#include "handlers/detail/evaluation.hpp"
#include "runtime/thread_memo.hpp"

namespace quennet::handlers {

using evaluator::FlagDefinition;
using evaluator::FlagDefinitionHandle;

namespace {

// The length as an unsigned 64-bit big-endian number, written at `at`.
void put_length(char* at, std::uint64_t length) {
  for (int index = 7; index >= 0; --index) {
    at[index] = static_cast<char>(length & 0xFF);
    length >>= 8;
  }
}

void append_length_prefixed(std::string& out, std::string_view part) {
  char length[8];
  put_length(length, part.size());
  out.append(length, sizeof length);
  out += part;
}

// Two lower-case hexadecimal digits for every byte value.
constexpr std::array<char, 512> hex_pairs = [] {
  constexpr std::string_view digits = "0123456789abcdef";
  std::array<char, 512> pairs{};
  for (std::size_t byte = 0; byte < 256; ++byte) {
    pairs[2 * byte] = digits[byte >> 4];
    pairs[2 * byte + 1] = digits[byte & 0x0f];
  }
  return pairs;
}();

// A worker's entity-tag input is kept for its next request; one grown by unusual attributes is let
// go of rather than kept.
constexpr std::size_t largest_kept_input = 16 * 1024;

// The tags a thread computed last, found by their exact input: a client that polls sends the same
// context again and again, and a remembered tag costs no SHA-256. A tag depends on nothing but its
// input, so a remembered one is the tag that hashing the input again would give. Bounded: a fixed
// number of slots per thread, inputs of unusual length are not kept.
using RememberedTags = runtime::ThreadMemo<std::string, std::string, std::monostate, 128>;
constexpr std::size_t longest_remembered_input = 512;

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
          condition.value.write_json(out);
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

std::string digest_to_lower_hex(const std::array<std::uint8_t, 32>& digest) {
  std::string text(2 * digest.size(), '\0');
  char* out = text.data();
  for (const std::uint8_t byte : digest) {
    std::memcpy(out, &hex_pairs[2 * byte], 2);
    out += 2;
  }
  return text;
}

std::string definitions_digest(const std::vector<FlagDefinitionHandle>& definitions) {
  std::vector<std::string> texts;
  texts.reserve(definitions.size());
  for (const auto& definition : definitions) texts.push_back(feature_to_canonical_json(*definition));
  return digest_of_sorted_texts(texts);
}

std::string entity_tag(std::string_view definitions_digest_hex, std::string_view environment_id,
                       std::string_view targeting_key, const boost::json::object& attributes) {
  // Written in the thread's own text, the attributes in place behind their length, which is filled
  // in once they are written: no text of their own, no allocation for a usual request.
  thread_local std::string input;
  input.clear();
  append_length_prefixed(input, definitions_digest_hex);
  append_length_prefixed(input, environment_id);
  append_length_prefixed(input, targeting_key);
  const std::size_t length_at = input.size();
  input.append(8, '\0');
  write_sorted_object(input, attributes);
  put_length(input.data() + length_at, input.size() - length_at - 8);
  const std::string_view written = input;
  if (written.size() > longest_remembered_input) {
    std::string tag = digest_to_lower_hex(crypto::sha256(written));
    if (input.capacity() > largest_kept_input) std::string().swap(input);
    return tag;
  }
  thread_local RememberedTags remembered;
  auto& slot = remembered.slot(std::hash<std::string_view>{}(written));
  if (slot.hits(written, std::monostate{})) return slot.value();
  return slot.remember(written, std::monostate{}, digest_to_lower_hex(crypto::sha256(written)));
}

}  // namespace quennet::handlers
