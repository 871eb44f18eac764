/*
 * Checks the text helpers against fixed tables of inputs and expected results: UTF-8 stepping,
 * decoding, validation and replacement of ill-formed bytes, the white-space set and two kinds of
 * trimming, hex digit values, ASCII-only case folding, and duration notation. Each table is walked
 * in a loop that streams the input into the failure message, so a failing case names itself.
 * Multi-byte characters are written as escaped bytes, so every case states exactly which bytes
 * reach the function.
 */
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace quennet::text {
namespace {

using namespace std::chrono_literals;

// utf8_step and utf8_decode must agree on the length. A positive result is the byte count of a
// well-formed sequence at the offset; a negative one marks ill-formed bytes.
TEST(Utf8, StepAndDecodeReadOneSequence) {
  struct Case {
    std::string text;
    int step;
    char32_t code_point;  // when step > 0
  };
  // An overlong lead, a surrogate or a value past U+10FFFF gives -1, one byte at a time, while a
  // cut but valid prefix such as E2 82 gives -2: both bytes count as one ill-formed unit.
  const Case cases[] = {
      {"a", 1, U'a'},
      {std::string("\0", 1), 1, 0},
      {"\xC3\xA9", 2, U'\u00e9'},
      {"\xE2\x82\xAC", 3, U'\u20ac'},
      {"\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
      {"\xEF\xBF\xBF", 3, U'\uFFFF'},
      {"\x80", -1, 0},              // stray continuation byte
      {"\xC0\xAF", -1, 0},          // overlong lead
      {"\xE0\x9F\xBF", -1, 0},      // overlong three-byte form
      {"\xED\xA0\x80", -1, 0},      // surrogate
      {"\xF4\x90\x80\x80", -1, 0},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", -1, 0},
      {"\xE2\x82", -2, 0},  // cut short: the prefix is one ill-formed character
      {"\xF0\x9F\x98", -3, 0},
      {"\xE2\x82x", -2, 0},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(utf8_step(entry.text, 0), entry.step) << entry.text;
    // Seeded with '?' so the check below can see that a failing decode leaves its output as it
    // was.
    char32_t code_point = U'?';
    EXPECT_EQ(utf8_decode(entry.text, 0, code_point), entry.step) << entry.text;
    EXPECT_EQ(code_point, entry.step > 0 ? entry.code_point : U'?') << entry.text;
  }
  // The offset counts bytes: at 2 the text starts with the two-byte C3 A9, so the step is 2.
  EXPECT_EQ(utf8_step("ab\xC3\xA9", 2), 2);
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  // The length is passed so the std::string keeps the NUL; an embedded NUL is a well-formed
  // one-byte character.
  EXPECT_TRUE(is_valid_utf8(std::string("nul\0inside", 10)));
  EXPECT_FALSE(is_valid_utf8("bad \xFF byte"));
  EXPECT_FALSE(is_valid_utf8("cut \xE2\x82"));
  EXPECT_FALSE(is_valid_utf8("\xED\xBF\xBF"));
}

// Each maximal ill-formed subsequence becomes one U+FFFD (EF BF BD). A truncated prefix is one
// replacement, but bytes that can never begin a valid sequence are replaced one by one, so ED A0
// 80 yields three.
TEST(Utf8, ReplacementTakesEachMaximalIllFormedSubsequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},                                                     // a cut sequence is one character
      {"\xE2\x82\xE2\x82\xAC", "\xEF\xBF\xBD\xE2\x82\xAC"},      // the next lead byte starts afresh
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // an overlong lead: every byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: every byte
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {std::string("nul\0", 4), std::string("nul\0", 4)},
  };
  for (const auto& [text, replaced] : cases) EXPECT_EQ(replace_invalid_utf8(text), replaced) << text;
}

// The refused code points sit right beside accepted ones (0x84 and 0x86 around 0x85, 0x200B after
// 0x200A), and zero-width characters such as 0x200B and 0xFEFF are not white space here.
TEST(WhiteSpace, TheWhiteSpacePropertyExactly) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                     0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x3001}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

// trim_white_space decodes UTF-8 and strips white-space code points at both ends, while
// trim_blanks, going by these cases, strips only spaces and tabs and keeps \r, \n, \v, \f and
// every non-ASCII space.
TEST(WhiteSpace, Trimming) {
  struct Case {
    std::string text;
    std::string white_space_trimmed;
    std::string blanks_trimmed;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t a b \t ", "a b", "a b"},
      {"\r\n\v\fx\n", "x", "\r\n\v\fx\n"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8\xC2\x85", "x", "\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8\xC2\x85"},
      {" \xE2\x80\x8Bx\xE2\x80\x8B ", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B stays
      {" \x85x\xA0 ", "\x85x\xA0", "\x85x\xA0"},  // lone bytes of white-space sequences stay
      {" \t\xC2\xA0 ", "", "\xC2\xA0"},
  };
  // A lone 0x85 or 0xA0 byte is not the UTF-8 form of U+0085 or U+00A0, so it stays; only the
  // two-byte forms C2 85 and C2 A0 are trimmed.
  for (const auto& entry : cases) {
    EXPECT_EQ(trim_white_space(entry.text), entry.white_space_trimmed) << entry.text;
    EXPECT_EQ(trim_blanks(entry.text), entry.blanks_trimmed) << entry.text;
  }
}

// hex_value accepts both cases of a to f and returns -1 for anything else, including the
// characters just outside the digit and letter ranges ('/', ':', '@', '`') and a byte with the
// high bit set.
TEST(Hex, DigitsAndValues) {
  EXPECT_EQ(std::string(lower_hex_digits), "0123456789abcdef");
  for (int value = 0; value < 16; ++value) {
    EXPECT_EQ(hex_value(lower_hex_digits[value]), value);
  }
  EXPECT_EQ(hex_value('A'), 10);
  EXPECT_EQ(hex_value('F'), 15);
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xA0'}) EXPECT_EQ(hex_value(c), -1) << int(c);
}

// Only A to Z are lowered. '@' and '`' and '[' and '{' differ from each other by the ASCII case
// bit, so they show that the bit is never flipped outside the letters.
TEST(AsciiCase, LowersAndComparesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Content-TYPE \xC3\x89@[`{Z"), "content-type \xC3\x89@[`{z");
  struct Case {
    const char* left;
    const char* right;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"GZip", "gzip", true},
      {"gzip", "GZIP", true},
      {"gzip", "gzip ", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII
      {"@", "`", false},
      {"[", "{", false},
      {"a1_", "A1_", true},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(equals_ignoring_ascii_case(entry.left, entry.right), entry.equal) << entry.left << " " << entry.right;
  }
  EXPECT_TRUE(ends_with_ignoring_ascii_case("application/Problem+JSON", "+json"));
  EXPECT_TRUE(ends_with_ignoring_ascii_case("json", "json"));
  // An empty suffix ends every text.
  EXPECT_TRUE(ends_with_ignoring_ascii_case("x", ""));
  EXPECT_FALSE(ends_with_ignoring_ascii_case("son", "json"));
  EXPECT_FALSE(ends_with_ignoring_ascii_case("application/jsonx", "json"));
}

// The largest unit with a non-zero integer part is chosen, and the remainder is printed as a
// decimal fraction without trailing zeros: 12500ms gives 12.5s, 1001us gives 1.001ms, 90s stays
// 90s, and zero falls through to ns.
TEST(DurationNotation, UsesTheLargestUnitWithANonZeroIntegerPart) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {2s, "2s"},        {12500ms, "12.5s"},  {250ms, "250ms"}, {1ms, "1ms"},
      {1500ns, "1.5µs"}, {999ns, "999ns"},    {0ns, "0ns"},     {1'000'000'001ns, "1.000000001s"},
      {90s, "90s"},      {1001us, "1.001ms"},
  };
  for (const auto& [duration, expected] : cases) EXPECT_EQ(duration_notation(duration), expected);
}

}  // namespace
}  // namespace quennet::text
