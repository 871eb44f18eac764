#pragma once

// Feeding a request's bytes to Beast's parser as the connection receives them, within the limits
// of what one connection may hold.

#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string_type.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include "http_server/application.hpp"

namespace quennet::http_server {

// Beast's request parser and what it has already been shown. Once it has answered `need_more`, it
// may be handed the bytes it left only together with more of them: handing it the same bytes alone
// is outside its contract (a last chunk seen twice trips its assertions, and release builds merely
// happen to cope).
//
// A chunked body's trailer section is read and checked, but its lines are not kept: Beast would add
// them to the head's lines, where a trailer could supply a Host, an Authorization or a
// Content-Encoding that no hop in front of this one saw in the head.
class RequestParser
    : public boost::beast::http::request_parser<boost::beast::http::string_body, RequestFields::allocator_type> {
  using Base = boost::beast::http::request_parser<boost::beast::http::string_body, RequestFields::allocator_type>;

 public:
  // The head's lines are allocated from the heap.
  RequestParser() = default;
  // The head's lines are allocated from `memory`, which must outlive the request; the body's
  // string is taken from there and handed back when the parser ends.
  explicit RequestParser(HeadMemory* memory);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // The body's length as the head declared it, when it did; once the head is read.
  std::optional<std::uint64_t> declared_length() const;

  // The parser is shown the held bytes again only once there are more than this many; zero when
  // it has not asked for more.
  std::size_t wants_more_than = 0;

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::system::error_code& error) override;

  HeadMemory* memory_ = nullptr;
};

// Why a request could not be read, beyond the parser's own errors.
enum class ReadError {
  chunk_line_too_long = 1,
  trailers_too_large,
  field_too_large,
};

boost::system::error_code make_error(ReadError error);

// How far the bytes the connection holds took the parser.
struct ParseStep {
  bool finished = false;  // the head (or, with `whole`, the message) is read, or cannot be: `error`
  boost::system::error_code error;
  std::size_t room = 0;  // else how many more bytes to receive
};

// Feeds the parser what `buffer` holds, until the head (or, with `whole`, the whole message) is
// parsed. The buffer never holds more than `header_limit` in the head or a trailer section, and
// far less in a chunk-size line, whatever the client sends; nothing the parser throws leaves this
// function. May be called again without new bytes: the parser then sees nothing until more come.
ParseStep parse_buffered(boost::beast::flat_buffer& buffer, RequestParser& parser, bool whole,
                         std::size_t header_limit);

// A head whose framing or target another hop could read differently: a transfer coding other than
// a lone "chunked" (the body's end would be guessed), or an HTTP/1.1 request without exactly one
// Host. Such a request is refused and the connection closed, so that no byte after it is taken as
// a request of its own.
bool has_ambiguous_framing(const Request& request);

}  // namespace quennet::http_server
