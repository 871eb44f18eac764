#include "evaluator/regex_cache.hpp"

#include "evaluator/unicode_classes.hpp"

#include <re2/re2.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <unordered_map>

namespace quennet::evaluator {
namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

struct RegexCache {
  std::shared_mutex lock;
  // A null entry marks a pattern that does not compile.
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>, TextHash, std::equal_to<>> patterns;
};

RegexCache& cache() {
  static RegexCache* instance = new RegexCache();  // never destroyed: used until the process ends
  return *instance;
}

std::shared_ptr<const re2::RE2> compile(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  const std::string unicode_pattern = unicode_aware_pattern(pattern);
  auto compiled = std::make_shared<const re2::RE2>(unicode_pattern, options);
  if (!compiled->ok()) return nullptr;
  return compiled;
}

}  // namespace

std::shared_ptr<const re2::RE2> compiled_pattern(std::string_view pattern) {
  RegexCache& patterns = cache();
  try {
    {
      std::shared_lock reading(patterns.lock);
      if (auto found = patterns.patterns.find(pattern); found != patterns.patterns.end()) return found->second;
    }
    auto compiled = compile(pattern);
    std::unique_lock writing(patterns.lock);
    // Another thread may have inserted it meanwhile: its entry stays, ours serves this caller.
    patterns.patterns.try_emplace(std::string(pattern), compiled);
    return compiled;
  } catch (const std::system_error&) {
    // A lock that cannot be taken any more: go on without the cache.
    return compile(pattern);
  }
}

bool regex_cache_holds(std::string_view pattern) {
  RegexCache& patterns = cache();
  std::shared_lock reading(patterns.lock);
  return patterns.patterns.find(pattern) != patterns.patterns.end();
}

bool pattern_matches(const re2::RE2& pattern, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

}  // namespace quennet::evaluator
