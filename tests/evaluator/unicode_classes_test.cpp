#include "evaluator/regex_cache.hpp"
#include "evaluator/unicode_classes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quennet::evaluator {
namespace {

struct UnicodeCase {
  const char* pattern;
  const char* text;
  bool matches;
};

// Each class and its negation, outside and inside brackets (plain and negated), against ASCII and
// non-ASCII text; escaped backslashes and quoted text keep their literal meaning.
const UnicodeCase unicode_cases[] = {
    {R"(^\w+$)", "h\u00e9llo", true},
    {R"(^\w+$)", "\u0436\u0443\u043a_42", true},
    {R"(^\w+$)", "\u0915\u093f", true},  // a letter with a combining vowel sign
    {R"(^\w+$)", "a\u200db", true},      // zero-width joiner
    {R"(^\w$)", "\u24b6", true},         // circled letter: alphabetic though a symbol
    {R"(^\w$)", "\u2167", true},         // Roman numeral eight: a letter number
    {R"(^\w$)", "-", false},
    {R"(^\w$)", "\u20ac", false},
    {R"(^\W$)", "\u00e9", false},
    {R"(^\W$)", "\u20ac", true},
    {R"(^\d+$)", "\u0661\u0662\u0663", true},  // Arabic-Indic digits
    {R"(^\d$)", "\u00bd", false},              // a number, not a decimal digit
    {R"(^\D$)", "\u0663", false},
    {R"(^\D$)", "x", true},
    {R"(^\s$)", "\u00a0", true},
    {R"(^\s$)", "\u3000", true},
    {R"(^\s$)", "\u200b", false},  // zero-width space is not white space
    {R"(^\S$)", "\u2028", false},
    {R"(^\S$)", "\u00e9", true},
    {R"(^[\w-]+$)", "ab-\u00e9", true},
    {R"(^[\d.]+$)", "\u0967.\u0968", true},  // Devanagari digits
    {R"(^[\s,]+$)", "\u2003,\u00a0", true},
    {R"(^[^\w]$)", "\u00e9", false},
    {R"(^[^\d]$)", "\u0663", false},
    {R"(^[^\s]$)", "\u3000", false},
    {R"(^[\W]$)", "\u00e9", false},
    {R"(^[\W]$)", "!", true},
    {R"(^[\D]$)", "\u0663", false},
    {R"(^[\S]$)", "\u00a0", false},
    {R"(^[\S]$)", "\u00e9", true},
    {R"(^[^\W]+$)", "h\u00e9llo", true},
    {R"(^[^\W]$)", "!", false},
    {R"(^[^\D]$)", "\u0663", true},
    {R"(^[^\S]$)", "\u00a0", true},
    {R"(^[a\W]$)", "a", true},
    {R"(^[a\W]$)", "!", true},
    {R"(^[a\W]$)", "\u00e9", false},
    {R"(^[\W^]$)", "^", true},  // a '^' that follows \W stays literal
    {R"(^[\W^]$)", "b", false},
    {R"(^[^\W\d]+$)", "h\u00e9llo", true},  // word characters but digits
    {R"(^[^\W\d]+$)", "h\u00e91", false},
    {R"(^[^\W\d]$)", "\u0663", false},
    {R"(^[^\Wa]$)", "a", false},
    {R"(^[^\Wa]$)", "\u24b6", true},
    {R"((?i)^[^\Wa]$)", "A", false},
    {R"(^[\s\S]$)", "\u00e9", true},
    {R"(^[\s-z]+$)", "\u3000-z", true},  // a hyphen after a class stays a hyphen
    {R"(^[\s-z]$)", "a", false},
    {R"(^[a\W-z]$)", "-", true},
    {R"(^[a\W-z]$)", "b", false},
    {R"(^[\d-]+$)", "\u0663-", true},
    {R"(^[[:alpha:]\d]+$)", "a\u0663", true},
    {R"(\\d)", "\\d", true},  // an escaped backslash, then a plain d
    {R"(\\d)", "5", false},
    {R"(^[\\d]+$)", "d\\", true},
    {R"(^[\\d]+$)", "5", false},
    {R"(\Q\d\E)", "\\d", true},
    {R"(\Q\d\E)", "5", false},
    {R"(\bcaf)", "\u00e9caf", true},  // \b stays ASCII: RE2 cannot build a Unicode one
};

TEST(UnicodeClasses, PerlClassesAreUnicodeAware) {
  for (const auto& entry : unicode_cases) {
    const auto compiled = compiled_pattern(entry.pattern);
    ASSERT_NE(compiled, nullptr) << entry.pattern;
    EXPECT_EQ(pattern_matches(*compiled, entry.text), entry.matches) << entry.pattern << " against " << entry.text;
  }
}

TEST(UnicodeClasses, LeavesOtherPatternsAsTheyStand) {
  for (const char* pattern : {"", "abc", R"(\p{Greek}+\x{41}\.)", R"([]a])", R"(a\)", R"([\d)", "(?i)x{2,3}"}) {
    EXPECT_EQ(unicode_aware_pattern(pattern), pattern);
  }
  EXPECT_EQ(compiled_pattern(R"([\d)"), nullptr);
  EXPECT_EQ(compiled_pattern(R"(x\)"), nullptr);
}

}  // namespace
}  // namespace quennet::evaluator
