// Texts held in one block, in the order given, with an index in byte order for membership tests.
// Allow-lists of thousands of user ids sit in flags and a relay holds every flag: a list costs its
// bytes plus about five per text here, where separate strings cost 32 per text and more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quennet::evaluator {

class TextList {
 public:
  // What one text takes in the block: pass the sum for the texts to the constructor.
  static std::size_t room_for(std::string_view text) noexcept;

  // Room for exactly `count` texts taking `room` (room_for) in all; `add` them, then `finish`.
  // The block holds less than 4 GiB.
  TextList(std::size_t count, std::size_t room);

  // `literal`: a JSON number or boolean written out, rather than the content of a JSON string.
  void add(std::string_view text, bool literal = false);
  // Builds the index; nothing may be added afterwards.
  void finish();

  std::size_t size() const noexcept { return order_.size(); }
  bool empty() const noexcept { return order_.empty(); }
  // The first text given; only for a list that is not empty.
  std::string_view first() const noexcept { return entry_at(0).text; }

  // Calls visit(text, literal) for every text in the order given.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (std::size_t at = 0; at < bytes_.size();) {
      const Entry entry = entry_at(at);
      visit(entry.text, entry.literal);
      at = static_cast<std::size_t>(entry.text.data() + entry.text.size() - bytes_.data());
    }
  }

  // Whether some text equals `text` byte for byte.
  bool contains(std::string_view text) const noexcept;

  // The list as a JSON array, exactly as json_writer.hpp writes the array it was made of.
  void write_json(std::string& out) const;

 private:
  struct Entry {
    std::string_view text;
    bool literal;
  };
  Entry entry_at(std::size_t at) const noexcept;

  // Each text after its length and literal mark as a variable-length number (one byte below 64).
  std::string bytes_;
  std::vector<std::uint32_t> order_;  // where each entry starts, in byte order of the texts
};

}  // namespace quennet::evaluator
