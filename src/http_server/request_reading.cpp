#include "http_server/detail/request_reading.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "text/text.hpp"

namespace quennet::http_server {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

class ReadErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "quennet.http.read"; }
  std::string message(int value) const override {
    switch (static_cast<ReadError>(value)) {
      case ReadError::chunk_line_too_long: return "chunk size line too long";
      case ReadError::trailers_too_large: return "trailer section too large";
      case ReadError::field_too_large: return "field too large";
    }
    return "unreadable request";
  }
};

// A chunk-size line with its extensions; real clients send a few bytes.
constexpr std::size_t chunk_line_limit = 4096;
constexpr std::size_t largest_read = 64 * 1024;
// Beast takes a last chunk it has seen and left back only with at least the five bytes of the
// shortest one, "0\r\n\r\n" (it asserts so). The bytes a chunked body still holds from a
// chunk-size line on are never fewer, so waiting for that many delays no request.
constexpr std::size_t shortest_last_chunk = 5;

// How many bytes the connection may hold while the parser waits for more. In the head that is the
// header limit. In a chunked body the parser consumes chunk data as it arrives and only waits on
// whole lines: a chunk-size line, bounded on its own, or the trailer section after the last
// chunk, bounded like a head.
std::size_t waiting_limit(const RequestParser& parser, const beast::flat_buffer& buffer, std::size_t header_limit,
                          bool& in_chunk_line) {
  in_chunk_line = false;
  if (!parser.is_header_done() || !parser.chunked()) return header_limit;
  std::string_view waiting(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (waiting.starts_with("\r\n")) waiting.remove_prefix(2);  // the end of the previous chunk
  if (waiting.find('\n') != std::string_view::npos) return header_limit;
  in_chunk_line = true;
  return std::min(header_limit, chunk_line_limit + 2);
}

}  // namespace

RequestParser::RequestParser(HeadMemory* memory)
    : Base(std::piecewise_construct, std::forward_as_tuple(memory->take_body()),
           std::make_tuple(RequestFields::allocator_type(memory))),
      memory_(memory) {}

RequestParser::~RequestParser() {
  if (memory_) memory_->keep_body(std::move(get().body()));
}

void RequestParser::on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                                  boost::system::error_code& error) {
  if (is_header_done()) return;  // a trailer line
  try {
    get().insert(name, name_string, value);
  } catch (const std::length_error&) {
    // A line longer than a head line can be is a head too large.
    error = http::error::header_limit;
  }
}

std::optional<std::uint64_t> RequestParser::declared_length() const {
  const auto length = content_length();
  if (!length) return std::nullopt;
  return *length;
}

boost::system::error_code make_error(ReadError error) {
  static const ReadErrorCategory category;
  return {static_cast<int>(error), category};
}

ParseStep parse_buffered(beast::flat_buffer& buffer, RequestParser& parser, bool whole, std::size_t header_limit) {
  auto finished = [&] { return whole ? parser.is_done() : parser.is_header_done(); };
  for (;;) {
    // Bytes the parser already found too few are shown to it again only with more behind them.
    if (buffer.size() > parser.wants_more_than) {
      boost::system::error_code error;
      std::size_t used = 0;
      bool threw = false;
      try {
        used = parser.put(buffer.data(), error);
      } catch (const std::exception&) {
        // Nothing thrown from within the parser (a head line's memory that cannot be had) leaves
        // here; the parser cannot go on.
        threw = true;
      }
      if (threw) return {true, make_error(ReadError::field_too_large)};
      buffer.consume(used);
      if (error == http::error::need_more) {
        parser.wants_more_than = buffer.size();
        if (parser.is_header_done() && parser.chunked()) {
          parser.wants_more_than = std::max(parser.wants_more_than, shortest_last_chunk - 1);
        }
      } else {
        parser.wants_more_than = 0;
        if (error) return {true, error};
      }
      if (finished()) return {true, {}};
      if (!error && used > 0) continue;
    } else if (finished()) {
      return {true, {}};
    }

    bool in_chunk_line = false;
    std::size_t limit = waiting_limit(parser, buffer, header_limit, in_chunk_line);
    if (buffer.size() >= limit) {
      if (!parser.is_header_done()) return {true, http::error::header_limit};
      return {true, make_error(in_chunk_line ? ReadError::chunk_line_too_long : ReadError::trailers_too_large)};
    }
    std::size_t room = limit - buffer.size();
    std::size_t wanted = buffer.capacity() - buffer.size();
    if (wanted < 1024) wanted = std::min(std::max<std::size_t>(buffer.capacity(), 1024), largest_read);
    return {false, {}, std::min(room, wanted)};
  }
}

// The head's lines are read in one walk along them: a head has few, and each search of Beast's
// index by name costs more than the whole walk.
bool has_ambiguous_framing(const Request& request) {
  std::size_t hosts = 0;
  std::size_t codings = 0;
  std::string_view coding;
  for (const auto& line : request) {
    if (line.name() == http::field::host) {
      ++hosts;
    } else if (line.name() == http::field::transfer_encoding) {
      ++codings;
      coding = line.value();
    }
  }
  if (hosts > 1 || (request.version() >= 11 && hosts == 0)) return true;
  if (codings == 0) return false;
  if (request.version() < 11 || codings > 1) return true;
  return !beast::iequals(text::trim_blanks(coding), "chunked");
}

}  // namespace quennet::http_server
