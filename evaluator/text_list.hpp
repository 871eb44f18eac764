// Texts held in one block, in the order given, with an index in byte order for membership tests.
// Allow-lists of thousands of user ids sit in flags and a relay holds every flag: a list costs its
// bytes plus eight per text here, where separate strings cost 32 per text and more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quennet::evaluator {

class TextList {
 public:
  // Room for exactly `count` texts of `bytes` bytes in all; `add` them, then `finish`.
  // A list holds fewer than 4 GiB.
  TextList(std::size_t count, std::size_t bytes);

  // `literal`: a JSON number or boolean written out, rather than the content of a JSON string.
  void add(std::string_view text, bool literal = false);
  // Builds the index; nothing may be added afterwards.
  void finish();

  std::size_t size() const noexcept { return ends_.size(); }
  bool empty() const noexcept { return ends_.empty(); }
  std::string_view operator[](std::size_t index) const noexcept {
    const std::uint32_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(bytes_.data() + begin, ends_[index] - begin);
  }
  bool is_literal(std::size_t index) const noexcept { return !literals_.empty() && literals_[index]; }

  // Whether some text equals `text` byte for byte.
  bool contains(std::string_view text) const noexcept;

  // The list as a JSON array, exactly as json_writer.hpp writes the array it was made of.
  void write_json(std::string& out) const;

 private:
  std::string bytes_;
  std::vector<std::uint32_t> ends_;   // where each text ends in bytes_
  std::vector<std::uint32_t> order_;  // text indexes in byte order of the texts
  std::vector<bool> literals_;        // empty while every text is a string's
};

}  // namespace quennet::evaluator
