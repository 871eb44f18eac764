// Unicode-aware Perl classes for REGEX patterns. RE2 reads \d, \w and \s (and \D, \W, \S) as ASCII
// only; this rewrites them, outside and inside brackets, into the Unicode sets before compiling:
//   \d  decimal digits (\p{Nd})
//   \s  the White_Space property
//   \w  alphabetic (letters, letter numbers and the alphabetic symbols), marks, decimal digits,
//       connector punctuation and the two join controls
// \b and \B stay ASCII: RE2 has no look-around to build a Unicode word boundary from.
#pragma once

#include <string>
#include <string_view>

namespace quennet::evaluator {

// The pattern with the six classes rewritten; everything else is copied as it stands, escaped
// backslashes, \Q...\E literals and \p{...} included. A pattern that does not parse as far as a
// bracket's end is returned unchanged, so that it fails to compile as it did before.
std::string unicode_aware_pattern(std::string_view pattern);

}  // namespace quennet::evaluator
