#include "http_server/answer_memory.hpp"

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <gtest/gtest.h>

#include "http_server/application.hpp"
#include "http_server/detail/answer_writing.hpp"

namespace quennet::http_server {
namespace {

namespace http = boost::beast::http;

struct Line {
  std::string name;
  std::string value;
};

// Lines of each size the memory tells apart: a usual line, a longer one, and one past the largest
// block it keeps.
std::vector<Line> lines_of_every_size(int tag) {
  const std::string mark = std::to_string(tag);
  return {{"content-type", "application/json"},
          {"x-short-" + mark, "v" + mark},
          {"x-longer-" + mark, std::string(120, 'a') + mark},
          {"x-longest-" + mark, std::string(600, 'b') + mark},
          {"vary", "Origin"}};
}

Response answer_with(const std::vector<Line>& lines, const std::string& body) {
  Response answer;
  answer.result(http::status::ok);
  for (const auto& line : lines) answer.insert(line.name, line.value);
  answer.body() = body;
  return answer;
}

std::string expected_bytes(const std::vector<Line>& lines, const std::string& body) {
  std::string bytes = "HTTP/1.1 200 OK\r\n";
  for (const auto& line : lines) bytes += line.name + ": " + line.value + "\r\n";
  return bytes + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string written(const Response& answer) {
  std::string head;
  const AnswerBuffers buffers = answer_buffers(head, answer, 11, true);
  std::string bytes(static_cast<const char*>(buffers[0].data()), buffers[0].size());
  return bytes.append(static_cast<const char*>(buffers[1].data()), buffers[1].size());
}

// Answers built, copied and moved while others are freed (their blocks taken again at once): each
// keeps its own lines and goes out byte for byte, whichever thread built it and whichever frees it.
TEST(AnswerMemory, AnswersKeepTheirLinesWhileOthersComeAndGoOnAnyThread) {
  std::vector<Response> kept;
  for (int round = 0; round < 40; ++round) {
    Response passing = answer_with(lines_of_every_size(1000 + round), "gone");
    kept.push_back(answer_with(lines_of_every_size(round), "body " + std::to_string(round)));
    Response copy = kept.back();
    passing = std::move(copy);  // the passing answer's own lines are freed here
    ASSERT_EQ(written(passing), expected_bytes(lines_of_every_size(round), "body " + std::to_string(round)));
  }
  // Built on another thread, written and freed here, and the other way round.
  std::vector<Response> from_other;
  std::thread builder([&] {
    for (int round = 40; round < 80; ++round) {
      from_other.push_back(answer_with(lines_of_every_size(round), "other"));
    }
  });
  builder.join();
  std::thread freer([moved = std::move(kept)]() mutable { moved.clear(); });
  freer.join();
  for (int round = 40; round < 80; ++round) {
    const auto& answer = from_other[static_cast<std::size_t>(round - 40)];
    ASSERT_EQ(written(answer), expected_bytes(lines_of_every_size(round), "other")) << round;
  }
}

// The blocks on the calling thread's lists, walked as the memory keeps them.
std::size_t kept_blocks() {
  std::size_t kept = 0;
  for (std::size_t index = 0; index < 2; ++index) {
    answer_memory::detail::FreeBlock* block = answer_memory::detail::lists.first[index];
    while (block) {
      answer_memory::detail::unpoison(block, index);
      answer_memory::detail::FreeBlock* next = block->next;
      answer_memory::detail::poison(block, index);
      ++kept;
      block = next;
    }
  }
  return kept;
}

// However many answers a thread frees at once, it keeps a bounded number of their blocks.
TEST(AnswerMemory, KeepsABoundedNumberOfBlocksPerThread) {
  std::thread worker([] {
    {
      std::vector<Response> many;
      for (int index = 0; index < 5000; ++index) many.push_back(answer_with(lines_of_every_size(index), "x"));
    }
    EXPECT_GT(kept_blocks(), 0u);
    EXPECT_LE(kept_blocks(), 1024u + 256u);
    // What was kept is handed out again.
    const std::size_t before = kept_blocks();
    Response answer = answer_with({{"x-one", "1"}}, "");
    EXPECT_EQ(kept_blocks(), before - 1);
  });
  worker.join();
}

}  // namespace
}  // namespace quennet::http_server
