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

// Writes the header line "name: value\r\n" from the name and the value Beast hands out; the
// separators are stored byte by byte rather than copied.
char* put_line(char* out, boost::beast::string_view name, boost::beast::string_view value) {
  out = put(out, std::string_view(name.data(), name.size()));
  *out++ = ':';
  *out++ = ' ';
  out = put(out, std::string_view(value.data(), value.size()));
  *out++ = '\r';
  *out++ = '\n';
  return out;
}

// Where the head is written: a buffer over the reused string's whole size, grown when a head needs more.
class HeadBuffer {
 public:
  explicit HeadBuffer(std::string& head) : head_(head) {
    if (head_.size() < first_size) head_.resize(first_size);
    out_ = head_.data();
    end_ = out_ + head_.size();
  }
  // Space for `size` more bytes at the returned position.
  char* prepare(std::size_t size) {
    if (static_cast<std::size_t>(end_ - out_) < size) grow(size);
    return out_;
  }
  void advance_to(char* out) { out_ = out; }
  std::size_t used() const { return static_cast<std::size_t>(out_ - head_.data()); }

 private:
  // Enough for the usual head at once.
  static constexpr std::size_t first_size = 512;

  void grow(std::size_t size) {
    const std::size_t used_now = used();
    head_.resize(std::max(2 * head_.size(), used_now + size));
    out_ = head_.data() + used_now;
    end_ = head_.data() + head_.size();
  }

  std::string& head_;
  char* out_;
  char* end_;
};

// Writes the head of the answer at the start of `head`, as Beast's serializer would write it once
// the framing is set: the status line, the answer's fields in their order except its own framing
// fields, then the length and the connection header, named in lower case like every other. Returns
// its size. Written in one walk along the fields, with plain copies into a buffer checked per piece.
std::size_t write_head(std::string& head, const Response& response, unsigned version, bool keep_alive,
                       bool with_body) {
  const unsigned code = response.result_int();
  const auto reason = response.reason();
  constexpr std::string_view length_name = "content-length: ";
  constexpr std::string_view close_line = "connection: close\r\n";
  constexpr std::string_view keep_alive_line = "connection: keep-alive\r\n";

  HeadBuffer buffer(head);
  // "HTTP/x.y ddd " and the reason with its line end.
  char* out = buffer.prepare(13 + reason.size() + 2);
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
  buffer.advance_to(out);
  for (const auto& field : response) {
    if (is_framing_field(field.name())) continue;
    const auto name = field.name_string();
    const auto value = field.value();
    out = put_line(buffer.prepare(name.size() + 2 + value.size() + 2), name, value);
    buffer.advance_to(out);
  }
  // The length line (at most 20 digits), the connection line and the blank line.
  out = buffer.prepare(length_name.size() + 20 + 2 + keep_alive_line.size() + 2);
  if (with_body) {
    out = put(out, length_name);
    out = std::to_chars(out, out + 20, response.body().size()).ptr;
    out = put(out, "\r\n");
  }
  if (!keep_alive) {
    out = put(out, close_line);
  } else if (version < 11) {
    out = put(out, keep_alive_line);
  }
  out = put(out, "\r\n");
  buffer.advance_to(out);
  return buffer.used();
}

}  // namespace

AnswerBuffers answer_buffers(std::string& head, const Response& response, unsigned version, bool keep_alive) {
  const bool with_body = !has_no_body(response.result());
  const std::size_t size = write_head(head, response, version, keep_alive, with_body);
  return {asio::buffer(head.data(), size), with_body ? asio::buffer(response.body()) : asio::const_buffer()};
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
