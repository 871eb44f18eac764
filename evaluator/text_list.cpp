/*
 * Stores texts back to back in one string, each after a base-128 number holding twice its length
 * plus a literal bit, and keeps 32-bit entry offsets that finish() sorts by text. Callers size it
 * with room_for, add texts in their own order, then call finish; contains binary-searches the
 * sorted offsets, while for_each and write_json walk the block in insertion order.
 */
#include "evaluator/text_list.hpp"

#include "evaluator/json_writer.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace quennet::evaluator {
namespace {

constexpr std::size_t block_limit = std::numeric_limits<std::uint32_t>::max();

std::size_t prefix_size(std::size_t mark) noexcept {
  std::size_t size = 1;
  while (mark >= 0x80) {
    mark >>= 7;
    ++size;
  }
  return size;
}

}  // namespace

// Exact whether or not the entry is literal: every power of 128 is even, so 2n and 2n+1 need the
// same number of bytes. A 100-byte text has mark 200, which takes two bytes, so it needs 102 bytes
// in all.
std::size_t TextList::room_for(std::string_view text) noexcept { return prefix_size(text.size() * 2) + text.size(); }

TextList::TextList(std::size_t count, std::size_t room) {
  if (room > block_limit) throw std::length_error("text list of 4 GiB or more");
  bytes_.reserve(room);
  order_.reserve(count);
}

void TextList::add(std::string_view text, bool literal) {
  // Compared against the room still left rather than against a sum, so the check itself cannot
  // overflow, and every offset pushed fits in uint32.
  if (room_for(text) > block_limit - bytes_.size()) throw std::length_error("text list of 4 GiB or more");
  order_.push_back(static_cast<std::uint32_t>(bytes_.size()));
  std::size_t mark = text.size() * 2 + (literal ? 1 : 0);
  while (mark >= 0x80) {
    bytes_ += static_cast<char>((mark & 0x7f) | 0x80);
    mark >>= 7;
  }
  bytes_ += static_cast<char>(mark);
  bytes_.append(text);
}

void TextList::finish() {
  std::sort(order_.begin(), order_.end(),
            [this](std::uint32_t left, std::uint32_t right) { return entry_at(left).text < entry_at(right).text; });
}

TextList::Entry TextList::entry_at(std::size_t at) const noexcept {
  std::size_t mark = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(bytes_[at++]);
    mark |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if (byte < 0x80) break;
  }
  return Entry{std::string_view(bytes_.data() + at, mark / 2), (mark & 1) != 0};
}

bool TextList::contains(std::string_view text) const noexcept {
  // Valid only after finish(): lower_bound needs order_ sorted by text.
  auto found = std::lower_bound(order_.begin(), order_.end(), text, [this](std::uint32_t at, std::string_view wanted) {
    return entry_at(at).text < wanted;
  });
  return found != order_.end() && entry_at(*found).text == text;
}

void TextList::write_json(std::string& out) const {
  out += '[';
  bool first_text = true;
  for_each([&](std::string_view text, bool literal) {
    if (!first_text) out += ',';
    first_text = false;
    if (literal) {
      out += text;
    } else {
      write_json_string(out, text);
    }
  });
  out += ']';
}

}  // namespace quennet::evaluator
