#include "http_server/detail/json_plain_reader.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/utf8.hpp"

namespace quennet::http_server::json_text {

namespace {

// Reads as json_text::read_plain describes: one pass, no recursion, giving up at the first thing
// it does not take.
class PlainReader {
 public:
  PlainReader(std::string_view text, boost::json::value_stack& stack)
      : at_(text.data()), end_(text.data() + text.size()), stack_(stack) {}

  // True only when the whole text, surrounding whitespace aside, is one object that matches root.
  // Each pass of the loop handles one closing bracket or one element of the innermost open
  // container.
  bool read(const JsonShape& root) {
    skip_space();
    if (at_ == end_ || *at_ != '{') return false;
    ++at_;
    if (!open(true, &root)) return false;
    for (;;) {
      // Taken again on every pass, because the previous pass may have opened or closed a frame.
      Frame& frame = frames_[depth_ - 1];
      skip_space();
      if (at_ == end_) return false;
      const char closing = frame.object ? '}' : ']';
      if (*at_ == closing) {
        ++at_;
        if (!close()) return false;
        // Closing the root ends the loop, and after it only whitespace may follow.
        if (depth_ == 0) break;
        continue;
      }
      // A comma is needed only between elements, so "[1 2]" is refused. In "[1,]" the "]" is taken
      // as a value, and number() refuses it.
      if (frame.count > 0) {
        if (*at_ != ',') return false;
        ++at_;
        skip_space();
        if (at_ == end_) return false;
      }
      // Array elements and undeclared members take any value and carry no shape.
      Expect expect = Expect::any;
      const JsonShape* shape = nullptr;
      if (frame.object) {
        if (!member_name(frame, expect, shape)) return false;
        skip_space();
        if (at_ == end_ || *at_ != ':') return false;
        ++at_;
        skip_space();
        if (at_ == end_) return false;
      }
      if (!value(expect, shape)) return false;
    }
    skip_space();
    return at_ == end_;
  }

 private:
  enum class Expect { any, string, object };
  // One open container. shape is null for arrays and for unshaped objects. Bit i of seen is set
  // once declared field i has been met. count is the number of values pushed so far, which for an
  // object is its number of members.
  struct Frame {
    const JsonShape* shape;
    std::uint64_t seen;
    std::size_t count;
    bool object;
  };
  // Anything deeper is refused here, although json_depth_limit allows more.
  static constexpr std::size_t max_depth = 32;

  // The single compare against ' ' lets most bytes that are not spaces end the loop before the
  // four-way test.
  void skip_space() {
    while (at_ != end_ && static_cast<unsigned char>(*at_) <= ' ' && is_space(*at_)) ++at_;
  }
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  bool open(bool object, const JsonShape* shape) {
    // Refusing at max_depth keeps writes inside frames_.
    if (depth_ == max_depth) return false;
    frames_[depth_++] = Frame{shape, 0, 0, object};
    return true;
  }

  bool close() {
    const Frame& frame = frames_[depth_ - 1];
    if (frame.object) {
      if (frame.shape) {
        const auto& fields = frame.shape->fields;
        for (std::size_t index = 0; index < fields.size() && index < json_declared_fields_limit; ++index) {
          // Example: if required field 2 was never met, bit 4 (1 << 2) is clear in seen, and the
          // object is refused.
          if (fields[index].required && !(frame.seen & (std::uint64_t{1} << index))) return false;
        }
      }
      // push_object takes count key/value pairs off the stack, so count must match the members
      // pushed. A closing child raises its parent's count just below, while value() does the same
      // for scalars.
      stack_.push_object(frame.count);
    } else {
      stack_.push_array(frame.count);
    }
    --depth_;
    if (depth_ > 0) ++frames_[depth_ - 1].count;
    return true;
  }

  // A name without escapes, and what its declared member expects.
  bool member_name(Frame& frame, Expect& expect, const JsonShape*& shape) {
    if (*at_ != '"') return false;
    ++at_;
    const char* start = at_;
    // plain_run also stops at a backslash, so any escaped name fails the quote test that follows.
    if (!plain_run()) return false;
    if (at_ == end_ || *at_ != '"') return false;
    const std::string_view name(start, static_cast<std::size_t>(at_ - start));
    ++at_;
    stack_.push_key(name);
    if (!frame.shape) return true;
    const auto& fields = frame.shape->fields;
    // A linear scan over the declared fields, where the first field of the same name wins.
    // Undeclared names leave expect as any.
    for (std::size_t index = 0; index < fields.size() && index < json_declared_fields_limit; ++index) {
      if (fields[index].name != name) continue;
      const std::uint64_t bit = std::uint64_t{1} << index;
      // A declared member given twice is refused. Repeated undeclared names still go onto the
      // stack.
      if (frame.seen & bit) return false;
      frame.seen |= bit;
      switch (fields[index].kind) {
        case JsonFieldKind::string: expect = Expect::string; break;
        case JsonFieldKind::object:
          expect = Expect::object;
          shape = fields[index].shape;
          break;
        case JsonFieldKind::any: break;
      }
      break;
    }
    return true;
  }

  // Moves over bytes that stand for themselves in a string: up to a quote, a backslash, a control
  // character or the end. False at ill-formed UTF-8.
  bool plain_run() {
#if defined(__SSE2__)
    // Sixteen bytes at a time where the text has them: a quote, a backslash, or a byte below 0x20
    // or from 0x80 up (both below 0x20 as signed bytes) is flagged, and the lowest flag is the first.
    while (end_ - at_ >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at_));
      const __m128i flags =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                       _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)));
      const auto flagged = static_cast<unsigned>(_mm_movemask_epi8(flags));
      if (flagged == 0) {
        at_ += 16;
        continue;
      }
      at_ += std::countr_zero(flagged);
      // A flagged ASCII byte ends the run. A byte from 0x80 up starts a UTF-8 sequence, which is
      // checked and stepped over before scanning resumes.
      if (static_cast<unsigned char>(*at_) < 0x80) return true;
      if (!utf8_sequence()) return false;
    }
#endif
    // Eight bytes at a time: the lowest byte that a word test flags is exactly the first quote,
    // backslash, control character or byte from 0x80 up (borrows only run upwards).
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    while (end_ - at_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, at_, sizeof word);
      const std::uint64_t quote = word ^ (ones * '"');
      const std::uint64_t backslash = word ^ (ones * '\\');
      // Example: for the byte 0x1F, 0x1F - 0x20 borrows to 0xFF, and masking with ~0x1F leaves
      // 0xE0 with its high bit set. For 'A' (0x41), 0x21 & 0xBE gives 0x20 with its high bit
      // clear. XOR with a repeated quote or backslash turns a matching byte into zero, which the
      // same subtract-and-mask test flags.
      const std::uint64_t flagged =
          (word | ((word - ones * 0x20) & ~word) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) &
          highs;
      if (flagged == 0) {
        at_ += 8;
        continue;
      }
      // Each byte owns eight bits of the word, so the lowest flag's bit index divided by 8 gives
      // that byte's offset.
      at_ += static_cast<unsigned>(std::countr_zero(flagged)) / 8;
      if (static_cast<unsigned char>(*at_) < 0x80) return true;
      if (!utf8_sequence()) return false;
    }
    // The last few bytes are read one at a time under the same rule.
    while (at_ != end_) {
      const auto byte = static_cast<unsigned char>(*at_);
      if (byte < 0x80) {
        if (byte < 0x20 || byte == '"' || byte == '\\') return true;
        ++at_;
        continue;
      }
      if (!utf8_sequence()) return false;
    }
    return true;
  }

  // Moves over the well-formed UTF-8 sequence at `at_`; false when there is none.
  bool utf8_sequence() {
    // The step is measured on the bytes left from at_. A negative step is taken as no well-formed
    // sequence.
    const int step = common::utf8_step(std::string_view(at_, static_cast<std::size_t>(end_ - at_)), 0);
    if (step < 0) return false;
    at_ += step;
    return true;
  }

  // Builds the string in runs between escapes. Runs and unescaped characters go on with
  // push_chars, and push_string adds the final run and completes the value. So "a\nb" becomes
  // push_chars("a"), push_chars("\n"), push_string("b").
  bool string_value() {
    ++at_;  // the opening quote
    for (;;) {
      const char* start = at_;
      if (!plain_run() || at_ == end_) return false;
      const std::string_view run(start, static_cast<std::size_t>(at_ - start));
      if (*at_ == '"') {
        ++at_;
        stack_.push_string(run);
        return true;
      }
      // A raw control character, or a backslash at the very end, refuses the string.
      if (*at_ != '\\' || end_ - at_ < 2) return false;
      if (!run.empty()) stack_.push_chars(run);
      char unescaped;
      switch (at_[1]) {
        case '"': unescaped = '"'; break;
        case '\\': unescaped = '\\'; break;
        case '/': unescaped = '/'; break;
        case 'b': unescaped = '\b'; break;
        case 'f': unescaped = '\f'; break;
        case 'n': unescaped = '\n'; break;
        case 'r': unescaped = '\r'; break;
        case 't': unescaped = '\t'; break;
        default: return false;
      }
      stack_.push_chars(std::string_view(&unescaped, 1));
      at_ += 2;
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool number() {
    const char* start = at_;
    const bool negative = *at_ == '-';
    if (negative) ++at_;
    const char* digits = at_;
    if (at_ == end_ || !is_digit(*at_)) return false;
    // A leading zero may not be followed by more digits, so "01" is refused.
    if (*at_ == '0') {
      ++at_;
      if (at_ != end_ && is_digit(*at_)) return false;
    } else {
      while (at_ != end_ && is_digit(*at_)) ++at_;
    }
    const std::size_t digit_count = static_cast<std::size_t>(at_ - digits);
    bool integer = true;
    if (at_ != end_ && *at_ == '.') {
      integer = false;
      ++at_;
      if (at_ == end_ || !is_digit(*at_)) return false;
      while (at_ != end_ && is_digit(*at_)) ++at_;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      integer = false;
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (at_ == end_ || !is_digit(*at_)) return false;
      while (at_ != end_ && is_digit(*at_)) ++at_;
    }
    if (integer) {
      // Eighteen digits stay below 2^63 (the largest is 999,999,999,999,999,999), so the loop
      // below cannot overflow. Longer integers and -0 are refused.
      if (digit_count > 18 || (negative && *digits == '0')) return false;
      std::int64_t magnitude = 0;
      for (const char* digit = digits; digit != at_; ++digit) magnitude = magnitude * 10 + (*digit - '0');
      stack_.push_int64(negative ? -magnitude : magnitude);
      return true;
    }
    double number = 0;
    // The parse starts at start so that the sign is included. It must use up exactly the bytes
    // scanned, and a range error refuses the number.
    const auto [stop, error] = std::from_chars(start, at_, number);
    if (error != std::errc{} || stop != at_) return false;
    stack_.push_double(number);
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool value(Expect expect, const JsonShape* shape) {
    // parent stays valid across open(), because frames_ is a fixed array. A container is counted
    // in its parent only when close() runs.
    Frame& parent = frames_[depth_ - 1];
    switch (*at_) {
      case '{':
        // A string field refuses objects. An object field opens its own shape, while an untyped
        // place opens an unshaped object.
        if (expect == Expect::string) return false;
        ++at_;
        return open(true, expect == Expect::object ? shape : nullptr);
      case '[':
        if (expect != Expect::any) return false;
        ++at_;
        return open(false, nullptr);
      case '"':
        if (expect == Expect::object || !string_value()) return false;
        break;
      case 't':
        if (expect != Expect::any || !literal("true")) return false;
        stack_.push_bool(true);
        break;
      case 'f':
        if (expect != Expect::any || !literal("false")) return false;
        stack_.push_bool(false);
        break;
      case 'n':
        if (expect != Expect::any || !literal("null")) return false;
        stack_.push_null();
        break;
      default:
        // Any other byte must start a number, and number() refuses one that does not.
        if (expect != Expect::any || !number()) return false;
        break;
    }
    ++parent.count;
    return true;
  }

  const char* at_;
  const char* end_;
  boost::json::value_stack& stack_;
  std::array<Frame, max_depth> frames_;
  std::size_t depth_ = 0;
};

}  // namespace

// A fresh reader per call, so no frames or position carry over from an earlier text.
bool read_plain(std::string_view text, const JsonShape& shape, boost::json::value_stack& stack) {
  return PlainReader(text, stack).read(shape);
}

}  // namespace quennet::http_server::json_text
