#include "http_server/detail/answer_writing.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http_server/header_text.hpp"

namespace quennet::http_server {

namespace asio = boost::asio;
namespace http = boost::beast::http;

Response plain_status(http::status status) {
  Response response;
  response.result(status);
  return response;
}

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool has_no_body(http::status status) {
  auto code = static_cast<unsigned>(status);
  return (code >= 100 && code < 200) || code == 204 || code == 304;
}

bool is_framing_field(http::field name) {
  return name == http::field::content_length || name == http::field::transfer_encoding ||
         name == http::field::connection;
}

char* put(char* out, std::string_view text) {
  if (text.empty()) return out;  // an empty view may hold no pointer at all
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Writes the header line "name: value\r\n". Beast keeps a line in one piece, the name followed by
// exactly these separators, and it goes out in one copy; any other layout is written piece by piece.
char* put_line(char* out, boost::beast::string_view name, boost::beast::string_view value) {
  const char* start = name.data();
  const char* value_start = value.data();
  if (value_start == start + name.size() + 2 && start[name.size()] == ':' && start[name.size() + 1] == ' ' &&
      value_start[value.size()] == '\r' && value_start[value.size() + 1] == '\n') {
    return put(out, std::string_view(start, name.size() + 2 + value.size() + 2));
  }
  out = put(out, std::string_view(name.data(), name.size()));
  out = put(out, ": ");
  out = put(out, std::string_view(value.data(), value.size()));
  return put(out, "\r\n");
}

// Writes the head of the answer into `head`, as Beast's serializer would write it once the framing
// is set: the status line, the answer's fields in their order except its own framing fields, then
// the length and the connection header, named in lower case like every other. Returns whether the
// body goes out after it. The size is counted first so that the head is written with plain copies
// into storage sized once, rather than appended piece by piece.
bool write_head(std::string& head, const Response& response, unsigned version, bool keep_alive) {
  const unsigned code = response.result_int();
  const auto reason = response.reason();
  const bool with_body = !has_no_body(response.result());
  char length_digits[24];
  std::size_t length_size = 0;
  if (with_body) {
    length_size = static_cast<std::size_t>(
        std::to_chars(length_digits, length_digits + sizeof length_digits, response.body().size()).ptr - length_digits);
  }
  constexpr std::string_view length_name = "content-length: ";
  constexpr std::string_view close_line = "connection: close\r\n";
  constexpr std::string_view keep_alive_line = "connection: keep-alive\r\n";
  std::string_view connection_line;
  if (!keep_alive) {
    connection_line = close_line;
  } else if (version < 11) {
    connection_line = keep_alive_line;
  }

  // "HTTP/x.y ddd " and the reason with its line end.
  std::size_t size = 13 + reason.size() + 2;
  for (const auto& field : response) {
    if (is_framing_field(field.name())) continue;
    size += field.name_string().size() + 2 + field.value().size() + 2;
  }
  if (with_body) size += length_name.size() + length_size + 2;
  size += connection_line.size() + 2;

  head.resize(size);
  char* out = head.data();
  out = put(out, "HTTP/");
  *out++ = static_cast<char>('0' + version / 10);
  *out++ = '.';
  *out++ = static_cast<char>('0' + version % 10);
  *out++ = ' ';
  *out++ = static_cast<char>('0' + code / 100);
  *out++ = static_cast<char>('0' + (code / 10) % 10);
  *out++ = static_cast<char>('0' + code % 10);
  *out++ = ' ';
  out = put(out, std::string_view(reason.data(), reason.size()));
  out = put(out, "\r\n");
  for (const auto& field : response) {
    if (is_framing_field(field.name())) continue;
    out = put_line(out, field.name_string(), field.value());
  }
  if (with_body) {
    out = put(out, length_name);
    out = put(out, std::string_view(length_digits, length_size));
    out = put(out, "\r\n");
  }
  out = put(out, connection_line);
  out = put(out, "\r\n");
  return with_body;
}

}  // namespace

AnswerBuffers answer_buffers(std::string& head, const Response& response, unsigned version, bool keep_alive) {
  const bool with_body = write_head(head, response, version, keep_alive);
  return {asio::buffer(head), with_body ? asio::buffer(response.body()) : asio::const_buffer()};
}

boost::system::error_code send_at_once(Connection& connection, AnswerBuffers& buffers) {
  boost::system::error_code error;
  std::size_t sent = connection.socket.send_now(buffers, error);
  if (error && error != asio::error::would_block) return connection.outcome(error);
  for (auto& buffer : buffers) {
    const std::size_t taken = std::min(sent, buffer.size());
    buffer += taken;
    sent -= taken;
  }
  if (buffers[0].size() > 0 || buffers[1].size() > 0) return asio::error::would_block;
  return {};
}

asio::awaitable<boost::system::error_code> send_rest(Connection& connection, AnswerBuffers buffers,
                                                     std::chrono::milliseconds limit) {
  connection.expires_after(limit);
  auto [error, written] = co_await asio::async_write(connection.socket, buffers, use_tuple);
  co_return connection.outcome(error);
}

}  // namespace quennet::http_server
