/*
 * Checks strip_nul_chars across a table of inputs and character limits.
 */
#include "state/detail/text_cleaning.hpp"

#include <gtest/gtest.h>

namespace quennet::state {
namespace {

// The limit counts characters, not bytes. Invalid bytes become U+FFFD before the limit applies.
TEST(StripNulChars, RemovesNulTrimsTheStartAndCutsByCharacters) {
  using namespace std::string_literals;
  std::string two_byte_text;
  // The text is 300 two-byte characters, so a limit of 264 characters keeps 264 × 2 = 528 bytes.
  for (int i = 0; i < 300; ++i) two_byte_text += "\u00e9";
  struct Case {
    std::string text;
    std::uint64_t max_chars;
    std::string expected;
  } cases[] = {
      {"\0  stream "s, 264, "stream "},
      {"\0  stream "s, 3, "str"},
      {"", 264, ""},
      {" \t\n\u3000\u00a0", 264, ""},
      {"a\0b\0c"s, 264, "abc"},
      {"  \0 \0\u2028x y"s, 264, "x y"},
      {"\u00a0\u00e9t\u00e9", 2, "\u00e9t"},
      {two_byte_text, 264, two_byte_text.substr(0, 528)},
      {"ab\xff\xfe", 3, "ab\xef\xbf\xbd"},
      {"\xe2\x82", 5, "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_nul_chars(c.text, c.max_chars), c.expected) << c.text;
}

}  // namespace
}  // namespace quennet::state
