/*
 * Checks the shared helpers: saturating add, subtract and multiply on signed and unsigned 64-bit
 * values, the UTF-8 validator with sequences placed anywhere against its eight-byte blocks, and
 * ASCII-only case folding, both at compile time and at run time.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common/ascii.hpp"
#include "common/saturating.hpp"
#include "common/utf8.hpp"

namespace quennet::common {
namespace {

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t uint64_max = std::numeric_limits<std::uint64_t>::max();

// Each row lists a, b and the expected a + b, a − b and a × b, each pinned to the type's limit
// when the exact result falls outside it. For instance int64_min × −1 would be 2^63, one past
// int64_max, so it holds at int64_max; −9.3e12 × 1e6 = −9.3e18 lies below int64_min (about
// −9.22e18), so it holds at int64_min.
TEST(Saturating, SignedArithmeticHoldsAtTheLimits) {
  struct Case {
    std::int64_t a, b, sum, difference, product;
  } cases[] = {
      {1, 2, 3, -1, 2},
      {int64_max, 1, int64_max, int64_max - 1, int64_max},
      {int64_max - 5, 10, int64_max, int64_max - 15, int64_max},
      {int64_min, -1, int64_min, int64_min + 1, int64_max},
      {int64_min, 1, int64_min + 1, int64_min, int64_min},
      {0, int64_min, int64_min, int64_max, 0},
      {-9'300'000'000'000, 1'000'000, -9'299'999'000'000, -9'300'001'000'000, int64_min},
      {9'300'000'000'000, -1'000'000, 9'299'999'000'000, 9'300'001'000'000, int64_min},
      {-9'300'000'000'000, -1'000'000, -9'300'001'000'000, -9'299'999'000'000, int64_max},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(saturating_subtract(c.a, c.b), c.difference) << c.a << " - " << c.b;
    EXPECT_EQ(saturating_multiply(c.a, c.b), c.product) << c.a << " * " << c.b;
  }
}

// Unsigned results floor at 0 and cap at uint64_max: 2 − 3 gives 0, and (uint64_max / 2 + 1) × 2
// is exactly 2^64 and caps, while (uint64_max / 2) × 2 = uint64_max − 1 still fits.
TEST(Saturating, UnsignedArithmeticHoldsAtTheLimits) {
  struct Case {
    std::uint64_t a, b, sum, difference, product;
  } cases[] = {
      {3, 2, 5, 1, 6},
      {2, 3, 5, 0, 6},
      {uint64_max, 1, uint64_max, uint64_max - 1, uint64_max},
      {uint64_max / 2 + 1, 2, uint64_max / 2 + 3, uint64_max / 2 - 1, uint64_max},
      {uint64_max / 2, 2, uint64_max / 2 + 2, uint64_max / 2 - 2, uint64_max - 1},
      {0, uint64_max, uint64_max, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(saturating_subtract(c.a, c.b), c.difference) << c.a << " - " << c.b;
    EXPECT_EQ(saturating_multiply(c.a, c.b), c.product) << c.a << " * " << c.b;
  }
}

// The validator reads ASCII eight bytes at a time: a fault must be found wherever it falls against
// those blocks, and a sequence that straddles two blocks must still be read whole.
TEST(Utf8, ValidityDoesNotDependOnWhereASequenceFalls) {
  const std::string sequences[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  const std::string faults[] = {"\xFF", "\x80", "\xC3", "\xE2\x82", "\xED\xA0\x80", "\xC3(", "\xF0\x9F\x98"};
  // Offsets 0 to 17 place the tested bytes at every position within an eight-byte block, across
  // the first and second block boundaries, and into a third block.
  for (std::size_t offset = 0; offset <= 17; ++offset) {
    const std::string before(offset, 'a');
    for (const std::string& sequence : sequences) {
      EXPECT_TRUE(is_valid_utf8(before + sequence + "bcdefghijk")) << offset << " " << sequence.size();
    }
    // Each fault is tried both at the end of the input and followed by ASCII, so a cut-short
    // sequence is refused whether the input stops or continues after it.
    for (const std::string& fault : faults) {
      EXPECT_FALSE(is_valid_utf8(before + fault)) << offset;
      EXPECT_FALSE(is_valid_utf8(before + fault + "bcdefghijk")) << offset;
    }
  }
}

// '@' and '[' sit just outside 'A'–'Z', and '@' and '`' differ by the same 0x20 as a letter pair,
// so folding must test for letters rather than flip that bit. The run-time check shows that bytes
// above ASCII are compared as they are.
TEST(AsciiCase, OnlyLettersFold) {
  static_assert(lower_ascii('Q') == 'q' && lower_ascii('q') == 'q' && lower_ascii('@') == '@' &&
                lower_ascii('[') == '[');
  static_assert(equals_ignoring_ascii_case("Infinity", "iNFINITY"));
  static_assert(!equals_ignoring_ascii_case("@", "`"));
  static_assert(!equals_ignoring_ascii_case("nan", "nan "));
  EXPECT_FALSE(equals_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));
}

}  // namespace
}  // namespace quennet::common
