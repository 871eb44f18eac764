#pragma once

// The canonical texts of flag definitions and the digests over them from which the bulk OFREP
// answer's entity tag is built: compact JSON with members in a fixed order, values with their
// object members in byte order, dependencies nested in place.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "evaluator/model.hpp"

namespace quennet::handlers {

// The canonical text of a definition and, nested, of its dependencies.
std::string feature_to_canonical_json(const evaluator::FlagDefinition& definition);

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string digest_to_lower_hex(const std::array<std::uint8_t, 32>& digest);

// H1 over the canonical texts of the definitions (in any order): the SHA-256 of the texts sorted in
// byte order, each followed by a newline, as lower-case hexadecimal.
std::string definitions_digest(const std::vector<evaluator::FlagDefinitionHandle>& definitions);

// H1 of texts already written (sorted here).
std::string digest_of_sorted_texts(std::vector<std::string>& texts);

// The entity tag: the lower-case hexadecimal SHA-256 of four parts, each its length as an unsigned
// 64-bit big-endian number and its bytes: H1, the environment, the targeting key and the
// attributes written as a sorted compact object.
std::string entity_tag(std::string_view definitions_digest_hex, std::string_view environment_id,
                       std::string_view targeting_key, const boost::json::object& attributes);

// The parts of one definition's text around its dependency list: the members before it, up to and
// including its opening bracket; and from its end to the end of the definition (its stages and
// variants, which depend on the prepared rules alone).
void write_canonical_head(std::string& out, const evaluator::FlagDefinition& definition);
void write_canonical_tail(std::string& out, const evaluator::FlagDefinition& definition);

// Writes the definition with its dependency tree without recursion; `write_tail(out, definition)`
// appends what write_canonical_tail would.
template <class WriteTail>
void write_canonical(std::string& out, const evaluator::FlagDefinition& root, WriteTail&& write_tail) {
  struct Step {
    const evaluator::FlagDefinition* definition;
    std::size_t next = 0;
    std::size_t written = 0;
  };
  std::vector<Step> stack;
  write_canonical_head(out, root);
  stack.push_back(Step{&root});
  while (!stack.empty()) {
    Step& step = stack.back();
    const auto& dependencies = step.definition->dependencies;
    if (step.next < dependencies.size()) {
      const evaluator::FlagDefinition* child = dependencies[step.next++].get();
      if (child == nullptr) continue;
      if (step.written++ > 0) out += ',';
      write_canonical_head(out, *child);
      stack.push_back(Step{child});
      continue;
    }
    write_tail(out, *step.definition);
    stack.pop_back();
  }
}

}  // namespace quennet::handlers
