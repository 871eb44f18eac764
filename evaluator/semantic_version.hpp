// Strict semantic versions (MAJOR.MINOR.PATCH[-pre-release][+build]) and their total order.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quennet::evaluator {

// Views into the parsed text, which must outlive the version.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string_view pre_release;  // without the '-'; empty when absent
  std::string_view build;        // without the '+'; empty when absent
};

// Accepts exactly the SemVer 2.0.0 grammar: no leading "v", no white space, no leading zeros
// in the three numbers or in numeric pre-release identifiers, numbers within 64 bits,
// non-empty dot-separated identifiers of [0-9A-Za-z-].
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Total order: major, minor and patch numerically; then the pre-release by SemVer precedence
// (none ranks above any); then the build metadata, so versions differing only there are not
// equal: none ranks below any; identifiers compared left to right, digits-only identifiers
// numerically (equal values: fewer leading zeros first) and below alphanumeric ones,
// alphanumeric ones by byte order; a list that is a prefix of the other ranks below it.
std::strong_ordering compare_semantic_versions(const SemanticVersion& left, const SemanticVersion& right);

}  // namespace quennet::evaluator
