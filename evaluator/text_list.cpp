#include "evaluator/text_list.hpp"

#include "evaluator/json_writer.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace quennet::evaluator {

TextList::TextList(std::size_t count, std::size_t bytes) {
  if (bytes > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("text list of 4 GiB or more");
  bytes_.reserve(bytes);
  ends_.reserve(count);
}

void TextList::add(std::string_view text, bool literal) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max() - bytes_.size()) {
    throw std::length_error("text list of 4 GiB or more");
  }
  if (literal && literals_.size() <= ends_.size()) literals_.resize(std::max(ends_.capacity(), ends_.size() + 1));
  bytes_.append(text);
  if (literal) literals_[ends_.size()] = true;
  ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
}

void TextList::finish() {
  literals_.resize(literals_.empty() ? 0 : ends_.size());
  order_.resize(ends_.size());
  std::iota(order_.begin(), order_.end(), std::uint32_t{0});
  std::sort(order_.begin(), order_.end(),
            [this](std::uint32_t left, std::uint32_t right) { return (*this)[left] < (*this)[right]; });
}

bool TextList::contains(std::string_view text) const noexcept {
  auto found =
      std::lower_bound(order_.begin(), order_.end(), text,
                       [this](std::uint32_t index, std::string_view wanted) { return (*this)[index] < wanted; });
  return found != order_.end() && (*this)[*found] == text;
}

void TextList::write_json(std::string& out) const {
  out += '[';
  for (std::size_t index = 0; index < size(); ++index) {
    if (index > 0) out += ',';
    if (is_literal(index)) {
      out += (*this)[index];
    } else {
      write_json_string(out, (*this)[index]);
    }
  }
  out += ']';
}

}  // namespace quennet::evaluator
