#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/error.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/string_view.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include "http_server/detail/json_syntax.hpp"
#include "http_server/json_reader.hpp"

// Internal to the JSON reader: the handler under Boost.JSON's parser that builds the document of a
// declared shape and stops at the first fault with the reader's own words for it. It reads what the
// short way (json_plain_reader.hpp) gives up on.
namespace quennet::http_server::json_text {

// Where the reported position lies relative to the offset at which the parser stopped when the
// handler refused an event: the parser stops before the closing quote of a string, at the start
// of a literal, after a number, and at an object or array bracket.
struct FaultPosition {
  std::size_t advance = 0;       // bytes past the stop offset
  bool then_skip_space = false;  // a refused key: white space after it, and a `}` right after, count
};

// The handler's events as Boost.JSON's basic_parser calls them: each value goes onto the value stack
// as the reader's rules take it, and a refusal stops the parser with the message and where it lies.
class ShapeHandler {
 public:
  using error_code = boost::json::error_code;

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
      for (std::size_t index = 0; index < fields.size() && index < json_declared_fields_limit; ++index) {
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
      for (std::size_t index = 0; index < fields.size() && index < json_declared_fields_limit; ++index) {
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

}  // namespace quennet::http_server::json_text
