#pragma once

// ASCII case for protocol tokens (schemes, codings, media types, literal words): only A-Z and a-z
// are taken as the same; every other byte, UTF-8 included, must match exactly. Inline: several
// checks of every request use it.

#include <cstddef>
#include <string_view>

namespace quennet::common {

constexpr char lower_ascii(char character) noexcept {
  return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character;
}

constexpr bool equals_ignoring_ascii_case(std::string_view left, std::string_view right) noexcept {
  if (left.size() != right.size()) return false;
  for (std::size_t index = 0; index < left.size(); ++index) {
    if (lower_ascii(left[index]) != lower_ascii(right[index])) return false;
  }
  return true;
}

}  // namespace quennet::common
