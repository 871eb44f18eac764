#include "http_server/json_reader.hpp"

#include <cstdint>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "http_server/detail/json_plain_reader.hpp"
#include "http_server/detail/json_shape_handler.hpp"
#include "http_server/detail/json_syntax.hpp"

namespace quennet::http_server {

namespace {

using boost::json::error_code;
using json_text::FaultPosition;
using json_text::ShapeHandler;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

boost::json::parse_options parser_options() {
  boost::json::parse_options options;
  // The handler enforces the depth limit itself so that the fault carries its own text.
  options.max_depth = json_depth_limit * 2;
  return options;
}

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
  // Most bodies take the short way (about 450 fewer instructions per usual body than the full
  // parser under callgrind: 2,969 -> 2,495 for an OFREP body, 3,706 -> 3,258 for an /evaluate one).
  // It builds what the full reader would build for what it takes, and gives up at anything else
  // before its document is used: the full parser then reads the whole text again, faults included.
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
