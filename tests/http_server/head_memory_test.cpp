#include "http_server/head_memory.hpp"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <gtest/gtest.h>

#include "http_server/application.hpp"
#include "http_server/detail/request_reading.hpp"

namespace quennet::http_server {
namespace {

// Whether `piece` lies in the memory's inline buffer, inside the object itself; the blocks it takes
// from the heap lie elsewhere.
bool in_inline_buffer(const HeadMemory& memory, const void* piece) {
  const auto start = reinterpret_cast<std::uintptr_t>(&memory);
  const auto at = reinterpret_cast<std::uintptr_t>(piece);
  return at >= start && at < start + sizeof(HeadMemory);
}

// Allocations of every usual size and alignment, then more than the inline buffer holds: each is
// aligned, none overlaps another, and after a reset the inline buffer is handed out again.
TEST(HeadMemory, HandsOutAlignedDisjointPiecesAndStartsAgainAfterAReset) {
  struct Piece {
    std::size_t size;
    std::size_t alignment;
  };
  const std::vector<Piece> pieces = {{1, 1},   {7, 1},    {48, 8},   {3, 2},  {100, 16},  {5, 4},
                                     {600, 8}, {300, 16}, {4000, 8}, {17, 1}, {9000, 16}, {64, 8}};
  HeadMemory memory;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::pair<unsigned char*, std::size_t>> given;
    for (std::size_t index = 0; index < pieces.size(); ++index) {
      auto* at = static_cast<unsigned char*>(memory.allocate(pieces[index].size, pieces[index].alignment));
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % pieces[index].alignment, 0u) << index;
      std::memset(at, static_cast<int>(index + 1), pieces[index].size);
      given.emplace_back(at, pieces[index].size);
    }
    // Every piece still holds what was written into it: none was handed out twice.
    for (std::size_t index = 0; index < given.size(); ++index) {
      const auto [at, size] = given[index];
      for (std::size_t offset = 0; offset < size; ++offset) {
        ASSERT_EQ(at[offset], static_cast<unsigned char>(index + 1)) << "piece " << index << " at " << offset;
      }
    }
    // The first pieces fit in the inline buffer; 4000 and 9000 bytes do not.
    EXPECT_TRUE(in_inline_buffer(memory, given.front().first));
    EXPECT_FALSE(in_inline_buffer(memory, given[8].first));
    EXPECT_FALSE(in_inline_buffer(memory, given[10].first));
    const void* first = given.front().first;
    memory.reset();
    EXPECT_EQ(memory.allocate(1, 1), first);
    memory.reset();
  }
}

std::string head_with_lines(const std::string& tag, int lines) {
  std::string head = "POST /ofrep/v1/evaluate/flags/flag-01 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n";
  for (int line = 0; line < lines; ++line) {
    head += "x-line-" + std::to_string(line) + ": value-" + std::to_string(line) + "\r\n";
  }
  head +=
      "Content-Type: application/json\r\n"
      "Authorization: Bearer 8e3b5f72-1a9c-4d6e-b2f0-7c4a9d1e3b58.a-client-secret-of-usual-length\r\n"
      "x-tag: " +
      tag + "\r\nContent-Length: 0\r\n\r\n";
  return head;
}

constexpr std::size_t header_limit = 32 * 1024;

// Reads a head into the connection's memory, reset first as the connection resets it.
void read_head(HeadMemory& memory, std::optional<RequestParser>& parser, const std::string& head) {
  parser.reset();
  memory.reset();
  parser.emplace(&memory);
  parser->header_limit(static_cast<std::uint32_t>(header_limit));
  boost::beast::flat_buffer buffer;
  auto into = buffer.prepare(head.size());
  boost::asio::buffer_copy(into, boost::asio::buffer(head));
  buffer.commit(head.size());
  const ParseStep step = parse_buffered(buffer, *parser, false, header_limit);
  ASSERT_TRUE(step.finished);
  ASSERT_FALSE(step.error) << step.error.message();
}

void expect_lines(const Request& request, const std::string& tag, int lines) {
  EXPECT_EQ(request["x-tag"], tag);
  EXPECT_EQ(request[boost::beast::http::field::authorization],
            "Bearer 8e3b5f72-1a9c-4d6e-b2f0-7c4a9d1e3b58.a-client-secret-of-usual-length");
  for (int line = 0; line < lines; ++line) {
    ASSERT_EQ(request["x-line-" + std::to_string(line)], "value-" + std::to_string(line)) << tag << " line " << line;
  }
  EXPECT_EQ(std::distance(request.begin(), request.end()), lines + 5) << tag;
}

// One connection's memory carries heads of every size, one after the other: a usual head fits in
// the inline buffer; a head of thousands of lines, near the header limit, spills into blocks that
// the next request frees. Copies of a head, and heads moved into requests of other memory, take
// their own memory and keep their lines whatever the connection's memory holds next.
TEST(HeadMemory, CarriesHeadsOfEverySizeAcrossTheRequestsOfAConnection) {
  struct Head {
    std::string tag;
    int lines;
    bool in_place;  // fits in the inline buffer
  };
  const std::vector<Head> heads = {
      {"usual", 0, true},       {"a few lines more", 3, true},         {"near the limit", 1200, false},
      {"usual again", 0, true}, {"near the limit again", 1200, false}, {"last", 2, true}};
  HeadMemory memory;
  std::optional<RequestParser> parser;
  std::vector<std::pair<Request, Head>> kept;
  for (const Head& head : heads) {
    SCOPED_TRACE(head.tag);
    const std::string text = head_with_lines(head.tag, head.lines);
    ASSERT_LT(text.size(), header_limit);
    read_head(memory, parser, text);
    const Request& request = parser->get();
    expect_lines(request, head.tag, head.lines);
    // A usual head has every line in the inline buffer; a longer one spills some into blocks.
    bool every_line_in_place = in_inline_buffer(memory, request.target().data());
    for (const auto& field : request) every_line_in_place &= in_inline_buffer(memory, field.name_string().data());
    EXPECT_EQ(every_line_in_place, head.in_place);

    Request copy = request;
    EXPECT_EQ(copy.get_allocator().memory(), nullptr);
    Request moved;
    moved = parser->release();
    EXPECT_EQ(moved.get_allocator().memory(), nullptr);
    kept.emplace_back(std::move(copy), head);
    kept.emplace_back(std::move(moved), head);
  }
  parser.reset();
  memory.reset();
  for (const auto& [request, head] : kept) expect_lines(request, head.tag, head.lines);
}

// The string of a body goes from request to request of a connection: each request's body is its
// own, longer or shorter than the one before, none or chunked, and whatever a request did with its
// body (moved it away, grew it past what is kept) the next starts from nothing.
TEST(HeadMemory, GivesEachRequestABodyOfItsOwn) {
  struct Case {
    std::string request;
    std::string body;
    bool move_away;  // the body is moved out of the request once read
  };
  const std::string large(5000, 'l');
  const std::vector<Case> cases = {
      {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world", "hello world", false},
      {"POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi", "hi", false},
      {"GET /c HTTP/1.1\r\nHost: x\r\n\r\n", "", false},
      {"POST /d HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde",
       true},
      {"POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + large, large, false},
      {"POST /f HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz", "xyz", false},
      {"GET /g HTTP/1.1\r\nHost: x\r\n\r\n", "", false},
  };
  HeadMemory memory;
  std::optional<RequestParser> parser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 7));
    parser.reset();
    memory.reset();
    parser.emplace(&memory);
    parser->header_limit(static_cast<std::uint32_t>(header_limit));
    boost::beast::flat_buffer buffer;
    auto into = buffer.prepare(c.request.size());
    boost::asio::buffer_copy(into, boost::asio::buffer(c.request));
    buffer.commit(c.request.size());
    ASSERT_TRUE(parse_buffered(buffer, *parser, false, header_limit).finished);
    parser->body_limit(1024 * 1024);
    parser->eager(true);
    const ParseStep step = parse_buffered(buffer, *parser, true, header_limit);
    ASSERT_TRUE(step.finished);
    ASSERT_FALSE(step.error) << step.error.message();
    EXPECT_EQ(parser->get().body(), c.body);
    if (c.move_away) {
      const std::string taken = std::move(parser->get().body());
      EXPECT_EQ(taken, c.body);
    }
  }
}

}  // namespace
}  // namespace quennet::http_server
