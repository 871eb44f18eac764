#include "http_server/json_reader.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "common/utf8.hpp"
#include "http_server/detail/json_plain_reader.hpp"
#include "http_server/detail/json_syntax.hpp"

namespace quennet::http_server {

namespace {

using boost::json::error_code;

// Declared members are tracked in one 64-bit mask.
constexpr std::size_t max_declared_fields = 64;

// Where the reported position lies relative to the offset at which the parser stopped when the
// handler refused an event: the parser stops before the closing quote of a string, at the start
// of a literal, after a number, and at an object or array bracket.
struct FaultPosition {
  std::size_t advance = 0;       // bytes past the stop offset
  bool then_skip_space = false;  // a refused key: white space after it, and a `}` right after, count
};

class ShapeHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  ShapeHandler() { frames_.reserve(json_depth_limit + 1); }

  void start(const JsonShape& root, boost::json::storage_ptr storage) {
    stack_.reset(std::move(storage));
    frames_.clear();
    expected_ = {Expect::object, &root};
    key_text_.clear();
    string_text_.clear();
    number_text_.clear();
    failed_ = false;
    message_.clear();
  }

  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }
  FaultPosition fault_position() const { return position_; }
  boost::json::value release() { return stack_.release(); }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    if (frames_.size() >= json_depth_limit) return fail(ec, "recursion limit exceeded", {1});
    if (expected_.kind == Expect::string) return type_fault(ec, "map", {0});
    frames_.push_back({expected_.kind == Expect::object ? expected_.shape : nullptr, 0});
    expected_ = {};
    return true;
  }

  bool on_object_end(std::size_t size, error_code& ec) {
    const Frame& frame = frames_.back();
    if (frame.shape) {
      const auto& fields = frame.shape->fields;
      for (std::size_t index = 0; index < fields.size() && index < max_declared_fields; ++index) {
        if (fields[index].required && !(frame.seen & (std::uint64_t{1} << index))) {
          std::string message = "missing field `";
          message.append(fields[index].name);
          message.push_back('`');
          return fail(ec, message, {1});
        }
      }
    }
    frames_.pop_back();
    stack_.push_object(size);
    return true;
  }

  bool on_array_begin(error_code& ec) {
    if (frames_.size() >= json_depth_limit) return fail(ec, "recursion limit exceeded", {1});
    if (expected_.kind != Expect::any) return type_fault(ec, "sequence", {0});
    frames_.push_back({nullptr, 0});
    return true;
  }

  bool on_array_end(std::size_t size, error_code&) {
    frames_.pop_back();
    stack_.push_array(size);
    expected_ = {};
    return true;
  }

  bool on_key_part(boost::json::string_view part, std::size_t, error_code&) {
    stack_.push_chars(part);
    key_text_.append(part.data(), part.size());
    return true;
  }

  bool on_key(boost::json::string_view last, std::size_t, error_code& ec) {
    stack_.push_key(last);
    std::string_view key(last.data(), last.size());
    if (!key_text_.empty()) {
      key_text_.append(last.data(), last.size());
      key = key_text_;
    }
    expected_ = {};
    Frame& frame = frames_.back();
    if (frame.shape) {
      const auto& fields = frame.shape->fields;
      for (std::size_t index = 0; index < fields.size() && index < max_declared_fields; ++index) {
        if (fields[index].name != key) continue;
        std::uint64_t bit = std::uint64_t{1} << index;
        if (frame.seen & bit) {
          std::string message = "duplicate field `";
          message.append(fields[index].name);
          message.push_back('`');
          key_text_.clear();
          return fail(ec, message, {1, true});
        }
        frame.seen |= bit;
        switch (fields[index].kind) {
          case JsonFieldKind::string: expected_ = {Expect::string, nullptr}; break;
          case JsonFieldKind::object: expected_ = {Expect::object, fields[index].shape}; break;
          case JsonFieldKind::any: break;
        }
        break;
      }
    }
    key_text_.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view part, std::size_t, error_code&) {
    stack_.push_chars(part);
    if (expected_.kind == Expect::object) string_text_.append(part.data(), part.size());
    return true;
  }

  bool on_string(boost::json::string_view last, std::size_t, error_code& ec) {
    if (expected_.kind == Expect::object) {
      string_text_.append(last.data(), last.size());
      return type_fault(ec, "string " + json_text::describe_string(string_text_), {1});
    }
    stack_.push_string(last);
    expected_ = {};
    return true;
  }

  bool on_number_part(boost::json::string_view part, error_code&) {
    number_text_.append(part.data(), part.size());
    return true;
  }

  bool on_int64(std::int64_t value, boost::json::string_view, error_code& ec) {
    number_text_.clear();
    if (expected_.kind != Expect::any) return type_fault(ec, "integer `" + std::to_string(value) + "`", {0});
    stack_.push_int64(value);
    return true;
  }

  bool on_uint64(std::uint64_t value, boost::json::string_view, error_code& ec) {
    number_text_.clear();
    if (expected_.kind != Expect::any) return type_fault(ec, "integer `" + std::to_string(value) + "`", {0});
    stack_.push_uint64(value);
    return true;
  }

  bool on_double(double approximate, boost::json::string_view last, error_code& ec) {
    // The parser's own conversion may be off by a unit in the last place; read the text again.
    std::string_view text(last.data(), last.size());
    if (!number_text_.empty()) {
      number_text_.append(last.data(), last.size());
      text = number_text_;
    }
    double value = approximate;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) {
      if (json_text::number_overflows(text)) {
        number_text_.clear();
        return fail(ec, "number out of range", {0});
      }
      value = std::isfinite(approximate) ? approximate : std::copysign(0.0, approximate);
    } else if (error != std::errc{}) {
      value = approximate;
    }
    number_text_.clear();
    if (expected_.kind != Expect::any) {
      return type_fault(ec, "floating point `" + json_text::describe_float(value) + "`", {0});
    }
    stack_.push_double(value);
    return true;
  }

  bool on_bool(bool value, error_code& ec) {
    if (expected_.kind != Expect::any) {
      return type_fault(ec, value ? "boolean `true`" : "boolean `false`", {value ? 4u : 5u});
    }
    stack_.push_bool(value);
    return true;
  }

  bool on_null(error_code& ec) {
    if (expected_.kind != Expect::any) return type_fault(ec, "null", {4});
    stack_.push_null();
    return true;
  }

  bool on_comment_part(boost::json::string_view, error_code&) { return true; }
  bool on_comment(boost::json::string_view, error_code&) { return true; }

 private:
  enum class Expect { any, string, object };
  struct Expectation {
    Expect kind = Expect::any;
    const JsonShape* shape = nullptr;
  };
  struct Frame {
    const JsonShape* shape;  // null: an object or array without declared members
    std::uint64_t seen;      // declared members met so far, by index
  };

  bool type_fault(error_code& ec, std::string_view found, FaultPosition position) {
    std::string message = "invalid type: ";
    message.append(found);
    message.append(", expected ");
    if (expected_.kind == Expect::string) {
      message.append("a string");
    } else {
      message.append("struct ");
      message.append(expected_.shape->type_name);
    }
    return fail(ec, message, position);
  }

  bool fail(error_code& ec, std::string_view message, FaultPosition position) {
    failed_ = true;
    message_.assign(message);
    position_ = position;
    ec = boost::json::error::exception;
    return false;
  }

  boost::json::value_stack stack_;
  std::vector<Frame> frames_;
  Expectation expected_;
  std::string key_text_;     // parts of a key split by escapes
  std::string string_text_;  // a string met where an object was expected, for the fault text
  std::string number_text_;  // parts of a number split across reads
  bool failed_ = false;
  std::string message_;
  FaultPosition position_;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

boost::json::parse_options parser_options() {
  boost::json::parse_options options;
  // The handler enforces the depth limit itself so that the fault carries its own text.
  options.max_depth = json_depth_limit * 2;
  return options;
}

}  // namespace

namespace json_text {

namespace {

// Reads as json_text::read_plain describes: one pass, no recursion, giving up at the first thing
// it does not take.
class PlainReader {
 public:
  PlainReader(std::string_view text, boost::json::value_stack& stack)
      : at_(text.data()), end_(text.data() + text.size()), stack_(stack) {}

  bool read(const JsonShape& root) {
    skip_space();
    if (at_ == end_ || *at_ != '{') return false;
    ++at_;
    if (!open(true, &root)) return false;
    for (;;) {
      Frame& frame = frames_[depth_ - 1];
      skip_space();
      if (at_ == end_) return false;
      const char closing = frame.object ? '}' : ']';
      if (*at_ == closing) {
        ++at_;
        if (!close()) return false;
        if (depth_ == 0) break;
        continue;
      }
      if (frame.count > 0) {
        if (*at_ != ',') return false;
        ++at_;
        skip_space();
        if (at_ == end_) return false;
      }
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
  struct Frame {
    const JsonShape* shape;
    std::uint64_t seen;
    std::size_t count;
    bool object;
  };
  static constexpr std::size_t max_depth = 32;

  void skip_space() {
    while (at_ != end_ && static_cast<unsigned char>(*at_) <= ' ' && is_space(*at_)) ++at_;
  }
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  bool open(bool object, const JsonShape* shape) {
    if (depth_ == max_depth) return false;
    frames_[depth_++] = Frame{shape, 0, 0, object};
    return true;
  }

  bool close() {
    const Frame& frame = frames_[depth_ - 1];
    if (frame.object) {
      if (frame.shape) {
        const auto& fields = frame.shape->fields;
        for (std::size_t index = 0; index < fields.size() && index < max_declared_fields; ++index) {
          if (fields[index].required && !(frame.seen & (std::uint64_t{1} << index))) return false;
        }
      }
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
    if (!plain_run()) return false;
    if (at_ == end_ || *at_ != '"') return false;
    const std::string_view name(start, static_cast<std::size_t>(at_ - start));
    ++at_;
    stack_.push_key(name);
    if (!frame.shape) return true;
    const auto& fields = frame.shape->fields;
    for (std::size_t index = 0; index < fields.size() && index < max_declared_fields; ++index) {
      if (fields[index].name != name) continue;
      const std::uint64_t bit = std::uint64_t{1} << index;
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
      const std::uint64_t flagged =
          (word | ((word - ones * 0x20) & ~word) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) &
          highs;
      if (flagged == 0) {
        at_ += 8;
        continue;
      }
      at_ += static_cast<unsigned>(std::countr_zero(flagged)) / 8;
      if (static_cast<unsigned char>(*at_) < 0x80) return true;
      if (!utf8_sequence()) return false;
    }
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
    const int step = common::utf8_step(std::string_view(at_, static_cast<std::size_t>(end_ - at_)), 0);
    if (step < 0) return false;
    at_ += step;
    return true;
  }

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
      if (digit_count > 18 || (negative && *digits == '0')) return false;
      std::int64_t magnitude = 0;
      for (const char* digit = digits; digit != at_; ++digit) magnitude = magnitude * 10 + (*digit - '0');
      stack_.push_int64(negative ? -magnitude : magnitude);
      return true;
    }
    double number = 0;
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
    Frame& parent = frames_[depth_ - 1];
    switch (*at_) {
      case '{':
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

bool read_plain(std::string_view text, const JsonShape& shape, boost::json::value_stack& stack) {
  return PlainReader(text, stack).read(shape);
}

std::optional<boost::json::value> read_plain_only(std::string_view text, const JsonShape& shape,
                                                  boost::json::storage_ptr storage) {
  boost::json::value_stack stack;
  stack.reset(std::move(storage));
  if (!read_plain(text, shape, stack)) return std::nullopt;
  return stack.release();
}

}  // namespace json_text

namespace {

JsonReadResult read_with_parser(boost::json::basic_parser<ShapeHandler>& parser, std::string_view text,
                                const JsonShape& shape, boost::json::storage_ptr storage) {
  parser.reset();
  parser.handler().start(shape, std::move(storage));
  error_code ec;
  std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  JsonReadResult result;
  auto& handler = parser.handler();
  if (handler.failed()) {
    FaultPosition position = handler.fault_position();
    std::size_t end = consumed + position.advance;
    if (position.then_skip_space) {
      while (end < text.size() && is_json_space(text[end])) ++end;
      if (end < text.size() && text[end] == '}') ++end;
    }
    result.error = json_text::at_position(handler.message(), text, end);
    return result;
  }
  if (ec) {
    result.error = json_text::find_syntax_fault(text, json_depth_limit);
    if (result.error.empty()) result.error = json_text::at_position(ec.message(), text, consumed);
    return result;
  }
  for (std::size_t at = consumed; at < text.size(); ++at) {
    if (!is_json_space(text[at])) {
      result.error = json_text::at_position("trailing characters", text, at + 1);
      return result;
    }
  }
  // Constructed from the released document, not assigned: an assignment into a value of other
  // storage would copy the whole document out of its arena.
  return JsonReadResult{handler.release(), {}};
}

}  // namespace

JsonReadResult json_text::read_in_full(std::string_view text, const JsonShape& shape,
                                       boost::json::storage_ptr storage) {
  boost::json::basic_parser<ShapeHandler> parser{parser_options()};
  return read_with_parser(parser, text, shape, std::move(storage));
}

struct JsonReader::Impl {
  boost::json::basic_parser<ShapeHandler> parser{parser_options()};
  boost::json::value_stack plain_stack;
};

JsonReader::JsonReader() : impl_(std::make_unique<Impl>()) {}
JsonReader::~JsonReader() = default;

JsonReadResult JsonReader::read(std::string_view text, const JsonShape& shape, boost::json::storage_ptr storage) {
  // Most bodies take the short way; the full parser reads what it gives up on, faults included.
  boost::json::value_stack& plain = impl_->plain_stack;
  plain.reset(storage);
  if (json_text::read_plain(text, shape, plain)) return JsonReadResult{plain.release(), {}};
  // What was built is dropped now, while its storage lives.
  plain.reset();
  return read_with_parser(impl_->parser, text, shape, std::move(storage));
}

JsonReadResult read_json(std::string_view text, const JsonShape& shape, boost::json::storage_ptr storage) {
  JsonReader reader;
  return reader.read(text, shape, std::move(storage));
}

}  // namespace quennet::http_server
