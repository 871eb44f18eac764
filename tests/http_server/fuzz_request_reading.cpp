// libFuzzer target: bytes arrive at a connection in pieces and are read the way the HTTP server
// reads them: a head, then the body as an application asks for it (a look without waiting, then
// the wait) or as the server drains it, request after request. Built by run_fuzz.sh.
//
// Input: eight bytes that size the pieces the bytes arrive in (cyclically, 1 to 256 bytes each),
// then the bytes themselves.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http_server/detail/request_reading.hpp"
#include "http_server/head_memory.hpp"

namespace {

using quennet::http_server::HeadMemory;
using quennet::http_server::parse_buffered;
using quennet::http_server::ParseStep;
using quennet::http_server::RequestParser;

constexpr std::size_t header_limit = 4 * 1024;
constexpr std::uint64_t body_limit = 16 * 1024;

void require(bool holds) {
  if (!holds) std::abort();
}

// What the client sends, as the connection receives it: at most one piece per receive, and no
// more than the reading asks for.
class Arrivals {
 public:
  Arrivals(const std::uint8_t* sizes, std::string_view bytes) : sizes_(sizes), bytes_(bytes) {}

  bool ended() const { return bytes_.empty() && left_in_piece_ == 0; }

  // Receives into the buffer as the server does; false at the end of the stream.
  bool receive(boost::beast::flat_buffer& buffer, std::size_t room) {
    if (ended()) return false;
    if (left_in_piece_ == 0) {
      left_in_piece_ = std::min<std::size_t>(1 + sizes_[piece_++ % 8], bytes_.size());
    }
    const std::size_t taken = std::min(left_in_piece_, room);
    require(taken > 0);
    auto into = buffer.prepare(taken);  // throws past the buffer's hard cap
    boost::asio::buffer_copy(into, boost::asio::buffer(bytes_.data(), taken));
    buffer.commit(taken);
    bytes_.remove_prefix(taken);
    left_in_piece_ -= taken;
    return true;
  }

 private:
  const std::uint8_t* sizes_;
  std::string_view bytes_;
  std::size_t piece_ = 0;
  std::size_t left_in_piece_ = 0;
};

// Reads until the head (or the whole message) is parsed or cannot be; whether it was, without an
// error. Each step is looked at twice before more bytes come, as the server may.
bool read(Arrivals& arrivals, boost::beast::flat_buffer& buffer, RequestParser& parser, bool whole) {
  for (;;) {
    ParseStep step = parse_buffered(buffer, parser, whole, header_limit);
    if (!step.finished) step = parse_buffered(buffer, parser, whole, header_limit);
    require(buffer.size() <= header_limit);
    if (step.finished) return !step.error;
    require(step.room > 0 && buffer.size() + step.room <= header_limit);
    if (!arrivals.receive(buffer, step.room)) {
      if (!parser.got_some()) return false;
      boost::system::error_code error;
      parser.put_eof(error);
      return false;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  Arrivals arrivals(data, std::string_view(reinterpret_cast<const char*>(data) + 8, size - 8));
  boost::beast::flat_buffer buffer(header_limit);
  // The head lines go into memory reused from request to request, as on a connection.
  HeadMemory head_memory;
  std::optional<RequestParser> parser;
  while (!arrivals.ended() || buffer.size() > 0) {
    parser.reset();
    head_memory.reset();
    parser.emplace(&head_memory);
    parser->header_limit(static_cast<std::uint32_t>(header_limit));
    parser->body_limit(boost::none);
    if (!read(arrivals, buffer, *parser, false)) break;
    // A trailer's lines never join the head's.
    const auto head_lines = std::distance(parser->get().begin(), parser->get().end());
    if (!parser->is_done()) {
      if (auto length = parser->declared_length(); length && *length > body_limit) break;
      parser->body_limit(body_limit);
      parser->eager(true);
      if (!read(arrivals, buffer, *parser, true)) break;
    }
    require(parser->is_done());
    require(std::distance(parser->get().begin(), parser->get().end()) == head_lines);
    require(parser->get().body().size() <= body_limit);
  }
  return 0;
}
