// The process-wide cache of compiled REGEX patterns. Patterns are compiled once per process,
// with the engine's default settings (case-sensitive, UTF-8) and Unicode-aware \d, \w and \s
// (see evaluator/unicode_classes.hpp); a pattern that does not compile
// is remembered as such and never compiled again. The cache only grows.
#pragma once

#include <memory>
#include <string_view>

namespace re2 {
class RE2;
}

namespace quennet::evaluator {

// The compiled pattern, or null when it does not compile. Safe from any thread: lookups share
// a read lock, compilation runs outside any lock, and the write lock covers only the insertion.
std::shared_ptr<const re2::RE2> compiled_pattern(std::string_view pattern);

// Whether the pattern is in the cache (compiled or marked as not compiling).
bool regex_cache_holds(std::string_view pattern);

// Unanchored search: true when the pattern matches anywhere in the text.
bool pattern_matches(const re2::RE2& pattern, std::string_view text);

}  // namespace quennet::evaluator
