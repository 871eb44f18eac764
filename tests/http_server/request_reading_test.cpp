#include "http_server/detail/request_reading.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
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
  explicit Reading(std::size_t limit = header_limit) : limit_(limit), buffer_(limit) {
    parser_.header_limit(static_cast<std::uint32_t>(limit));
  }

  void arrive(std::string_view bytes) {
    auto into = buffer_.prepare(bytes.size());
    boost::asio::buffer_copy(into, boost::asio::buffer(bytes.data(), bytes.size()));
    buffer_.commit(bytes.size());
  }

  // Takes the reading as far as the bytes held allow; whether the message is read whole.
  bool step() {
    for (int look = 0; look < 2; ++look) {
      if (!head_read_) {
        const ParseStep head = parse_buffered(buffer_, parser_, false, limit_);
        if (head.error) error_ = head.error;
        if (!head.finished || head.error) continue;
        head_read_ = true;
        parser_.body_limit(1024);
        parser_.eager(true);
      }
      const ParseStep whole = parse_buffered(buffer_, parser_, true, limit_);
      if (whole.error) error_ = whole.error;
      if (whole.finished) return true;
      EXPECT_GT(whole.room, 0u);
    }
    return false;
  }

  // Hands over the bytes a piece at a time, no more than the connection may hold, until the
  // message is read or refused; whether it was read.
  bool feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t piece = std::min({bytes.size(), std::size_t{1024}, buffer_.max_size() - buffer_.size()});
      if (piece == 0) {
        ADD_FAILURE() << "the reading holds " << buffer_.size() << " bytes and asks for none";
        return false;
      }
      arrive(bytes.substr(0, piece));
      bytes.remove_prefix(piece);
      const bool done = step();
      if (done || error_) return done && !error_;
    }
    return false;
  }

  std::string_view held() const { return {static_cast<const char*>(buffer_.data().data()), buffer_.size()}; }
  const boost::system::error_code& error() const { return error_; }
  const std::string& body() { return parser_.get().body(); }
  const Request& request() { return parser_.get(); }

 private:
  std::size_t limit_;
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

using Lines = std::vector<std::pair<std::string, std::string>>;

Lines lines_of(const Request& request) {
  Lines lines;
  for (const auto& line : request) lines.emplace_back(line.name_string(), line.value());
  return lines;
}

// A trailer line is read and checked but never joins the head's: a hop in front that looked only at
// the head would otherwise have let through a Host, an Authorization or a Content-Encoding it never
// saw.
TEST(RequestReading, KeepsTrailerLinesOutOfTheRequest) {
  struct Head {
    const char* name;
    std::string text;
    Lines lines;
  };
  const Head heads[] = {
      {"a bare head",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       {{"Host", "x"}, {"Transfer-Encoding", "chunked"}}},
      {"a head with the same lines",
       "POST /x HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer head\r\nContent-Encoding: gzip\r\n"
       "X-Unknown: head\r\nTransfer-Encoding: chunked\r\n\r\n",
       {{"Host", "x"},
        {"Authorization", "Bearer head"},
        {"Content-Encoding", "gzip"},
        {"X-Unknown", "head"},
        {"Transfer-Encoding", "chunked"}}},
  };
  const std::pair<const char*, std::string> trailers[] = {
      {"no trailer", ""},
      {"Authorization", "Authorization: Bearer trailer\r\n"},
      {"Host", "Host: elsewhere\r\n"},
      {"Content-Encoding", "Content-Encoding: br\r\n"},
      {"an unknown line", "X-Unknown: trailer\r\n"},
      {"all of them",
       "Authorization: Bearer trailer\r\nHost: elsewhere\r\nContent-Encoding: br\r\nX-Unknown: trailer\r\n"},
  };
  for (const auto& head : heads) {
    for (const auto& [trailer_name, trailer] : trailers) {
      const std::string where = std::string(head.name) + ", trailer: " + trailer_name;
      Reading reading;
      EXPECT_TRUE(reading.feed(head.text + "3\r\nabc\r\n0\r\n" + trailer + "\r\n" + std::string(next_request)))
          << where;
      EXPECT_FALSE(reading.error()) << where << ": " << reading.error().message();
      EXPECT_EQ(reading.body(), "abc") << where;
      EXPECT_EQ(lines_of(reading.request()), head.lines) << where;
      EXPECT_EQ(reading.held(), next_request) << where;
    }
  }
}

// The trailer section is held to the head's limits and rules all the same, and a head line too long
// for the parser to keep is a head too large.
TEST(RequestReading, RefusesTrailersAndHeadLinesBeyondTheLimits) {
  const std::string head = "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
  struct Case {
    const char* name;
    std::size_t limit;
    std::string request;
    boost::system::error_code error;
  };
  const Case cases[] = {
      {"a trailer line over the limit", header_limit, head + "X-Long: " + std::string(header_limit, 't') + "\r\n\r\n",
       make_error(ReadError::trailers_too_large)},
      {"trailer lines over the limit", header_limit,
       [&] {
         std::string lines = head;
         while (lines.size() < 2 * header_limit) lines += "X: y\r\n";
         return lines + "\r\n";
       }(),
       make_error(ReadError::trailers_too_large)},
      {"a malformed trailer line", header_limit, head + "Bad Name: v\r\n\r\n", boost::beast::http::error::bad_field},
      {"a trailer Content-Length", header_limit, head + "Content-Length: 3\r\n\r\n",
       boost::beast::http::error::bad_content_length},
      {"a head line over 64 KiB", 128 * 1024,
       "POST /x HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(70'000, 'h') + "\r\nContent-Length: 0\r\n\r\n",
       boost::beast::http::error::header_limit},
  };
  for (const auto& c : cases) {
    Reading reading(c.limit);
    EXPECT_FALSE(reading.feed(c.request)) << c.name;
    EXPECT_EQ(reading.error(), c.error) << c.name << ": " << reading.error().message();
  }
}

}  // namespace
}  // namespace quennet::http_server
