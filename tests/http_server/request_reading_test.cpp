#include "http_server/detail/request_reading.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <gtest/gtest.h>

namespace quennet::http_server {
namespace {

constexpr std::size_t header_limit = 8 * 1024;
constexpr std::string_view next_request = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";

// One request read the way a connection reads it: the head first, then the body once asked for,
// with the parser set up for the body as the server sets it up. Every step is taken twice in a row
// before more bytes come, as when the application looks at the body without waiting and then waits
// for it, or when the server drains a body nobody read before the next request.
class Reading {
 public:
  Reading() : buffer_(header_limit) { parser_.header_limit(static_cast<std::uint32_t>(header_limit)); }

  void arrive(std::string_view bytes) {
    auto into = buffer_.prepare(bytes.size());
    boost::asio::buffer_copy(into, boost::asio::buffer(bytes.data(), bytes.size()));
    buffer_.commit(bytes.size());
  }

  // Takes the reading as far as the bytes held allow; whether the message is read whole.
  bool step() {
    for (int look = 0; look < 2; ++look) {
      if (!head_read_) {
        const ParseStep head = parse_held(buffer_, parser_, false, header_limit);
        if (head.error) error_ = head.error;
        if (!head.finished || head.error) continue;
        head_read_ = true;
        parser_.body_limit(1024);
        parser_.eager(true);
      }
      const ParseStep whole = parse_held(buffer_, parser_, true, header_limit);
      if (whole.error) error_ = whole.error;
      if (whole.finished) return true;
      EXPECT_GT(whole.room, 0u);
    }
    return false;
  }

  std::string_view held() const { return {static_cast<const char*>(buffer_.data().data()), buffer_.size()}; }
  const boost::system::error_code& error() const { return error_; }
  const std::string& body() { return parser_.get().body(); }

 private:
  boost::beast::flat_buffer buffer_;
  RequestParser parser_;
  bool head_read_ = false;
  boost::system::error_code error_;
};

struct FramedRequest {
  const char* name;
  std::string bytes;  // one whole request
  std::string body;   // as the application must see it
};

const std::vector<FramedRequest>& framed_requests() {
  static const std::vector<FramedRequest> requests = {
      {"one chunk", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "hello"},
      {"no chunk before the last", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ""},
      {"extensions and a trailer",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;a=1\r\nabc\r\n1\r\nd\r\nA\r\n0123456789\r\n0;last\r\nX-Trailer: t\r\n\r\n",
       "abcd0123456789"},
      {"declared length", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "hello"},
  };
  return requests;
}

void expect_read_whole(Reading& reading, const FramedRequest& request, const std::string& how) {
  EXPECT_FALSE(reading.error()) << request.name << ", " << how << ": " << reading.error().message();
  EXPECT_EQ(reading.body(), request.body) << request.name << ", " << how;
  // Nothing of the next request was taken.
  EXPECT_EQ(reading.held(), next_request) << request.name << ", " << how;
}

// The bytes of a request may arrive cut anywhere: in the head, in a chunk-size line, in the final
// "0\r\n\r\n", in a trailer. However they come, the parser is shown each byte again only with
// more behind it, and the message reads the same.
TEST(RequestReading, ReadsARequestWhereverItsBytesAreCut) {
  for (const auto& request : framed_requests()) {
    const std::string bytes = request.bytes + std::string(next_request);
    for (std::size_t cut = 1; cut < request.bytes.size(); ++cut) {
      Reading reading;
      reading.arrive(std::string_view(bytes).substr(0, cut));
      const bool early = reading.step();
      EXPECT_FALSE(early) << request.name << " read whole after " << cut << " bytes";
      if (early) continue;
      reading.arrive(std::string_view(bytes).substr(cut));
      EXPECT_TRUE(reading.step()) << request.name << " cut after " << cut;
      expect_read_whole(reading, request, "cut after " + std::to_string(cut));
    }

    Reading byte_by_byte;
    bool done = false;
    for (std::size_t at = 0; at < request.bytes.size() && !done; ++at) {
      byte_by_byte.arrive(std::string_view(bytes).substr(at, 1));
      done = byte_by_byte.step();
      EXPECT_EQ(done, at + 1 == request.bytes.size()) << request.name << " byte by byte, at " << at;
    }
    byte_by_byte.arrive(next_request);
    expect_read_whole(byte_by_byte, request, "byte by byte");
  }
}

}  // namespace
}  // namespace quennet::http_server
