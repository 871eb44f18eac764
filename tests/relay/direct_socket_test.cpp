// grpc-core's calls on a routed socket: reads and writes pass with their frames read, no byte past
// a frame that breaks a bound is read, a closing connection's GOAWAY follows the server's frame in
// progress, and a descriptor number reused after close() is not routed.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "relay/detail/direct_socket.hpp"

namespace quennet::relay::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Two connected local sockets, closed with the object.
struct Pair {
  int ends[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0); }
  ~Pair() {
    for (int end : ends) {
      if (end >= 0) ::close(end);
    }
  }
};

// A frame header for a payload of `length` bytes.
std::string frame_header(std::uint32_t length, std::uint8_t type, std::uint8_t flags, std::uint32_t stream) {
  return {static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
          static_cast<char>(type),         static_cast<char>(flags),       static_cast<char>(stream >> 24),
          static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
}

const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
const std::string settings = frame_header(0, 0x4, 0x0, 0);
// HEADERS with END_HEADERS opening `stream`, with a payload of `length` bytes.
std::string headers(std::uint32_t stream, std::uint32_t length = 4) {
  return frame_header(length, 0x1, 0x4, stream) + std::string(length, 'h');
}
// HEADERS without END_HEADERS: a header block that goes on.
std::string open_block(std::uint32_t stream, std::uint32_t length) {
  return frame_header(length, 0x1, 0x0, stream) + std::string(length, 'h');
}

ssize_t write_parts(int fd, const std::string& first, const std::string& second) {
  iovec parts[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  return ::sendmsg(fd, &message, MSG_NOSIGNAL);
}

// What grpc-core's read returns: the bytes, or an empty text with `result` 0 (the end) or -1.
std::string read_parts(int fd, ssize_t& result, std::size_t first_part = 7) {
  std::string bytes(64 * 1024, '\0');
  iovec parts[2] = {{bytes.data(), first_part}, {bytes.data() + first_part, bytes.size() - first_part}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  result = ::recvmsg(fd, &message, 0);
  bytes.resize(result > 0 ? static_cast<std::size_t>(result) : 0);
  return bytes;
}

void send_all(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

std::string read_all(int fd) {
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

// Whether the peer's side has seen the end of the stream.
bool peer_sees_end(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

class DirectSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket = std::make_shared<DirectSocket>(ends.ends[0], FrameCheck(bounds(), Clock::now()));
    socket->wake = [this] { ++wakes; };
    ASSERT_TRUE(route_socket(socket));
  }
  static FrameBounds bounds() {
    FrameBounds bounds;
    bounds.max_header_block_bytes = 1024;
    return bounds;
  }
  int server() const { return ends.ends[0]; }  // grpc-core's
  int peer() const { return ends.ends[1]; }

  Pair ends;
  std::shared_ptr<DirectSocket> socket;
  int wakes = 0;
};

TEST_F(DirectSocketTest, ReadsAndWritesPassWithTheirFramesRead) {
  send_all(peer(), preface + settings + headers(1));
  ssize_t result = 0;
  EXPECT_EQ(read_parts(server(), result), preface + settings + headers(1));
  EXPECT_TRUE(socket->check.opened_stream());
  const std::string header = frame_header(5, 0x0, 0x0, 1);
  // A frame split within its header and its payload, as grpc-core's parts may split it.
  ASSERT_EQ(write_parts(server(), header.substr(0, 4), header.substr(4) + "ab"), 11);
  EXPECT_EQ(socket->check.server_boundary_within({}), std::nullopt);
  ASSERT_EQ(write_parts(server(), "cde", ""), 3);
  EXPECT_EQ(socket->check.server_boundary_within({}), std::optional<std::size_t>(0));
  EXPECT_EQ(read_all(peer()), header + "abcde");
  EXPECT_EQ(wakes, 0);
}

TEST_F(DirectSocketTest, NoBytePastAFrameOverABoundIsReadAndTheGoawayFollows) {
  const std::string allowed = preface + settings + headers(1);
  send_all(peer(), allowed + open_block(3, 1000) + frame_header(100, 0x9, 0x4, 3) + std::string(100, 'c') + headers(5));
  ssize_t result = 0;
  EXPECT_EQ(read_parts(server(), result), allowed + open_block(3, 1000));
  EXPECT_EQ(socket->fault, FrameFault::header_block_too_large);
  EXPECT_GE(wakes, 1);
  // The server was between frames: the GOAWAY, with the last stream the peer opened, and the end.
  EXPECT_EQ(read_all(peer()), goaway_frame(3, http2_enhance_your_calm));
  EXPECT_TRUE(peer_sees_end(peer()));
  // What the peer sent after it is dropped; its close is grpc-core's end.
  EXPECT_EQ(read_parts(server(), result), "");
  EXPECT_EQ(result, -1);
  ::shutdown(peer(), SHUT_WR);
  EXPECT_EQ(read_parts(server(), result), "");
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(socket->peer_gone);
  // grpc-core's last writes are dropped.
  EXPECT_EQ(write_parts(server(), frame_header(0, 0x3, 0x0, 1), ""), 9);
}

TEST_F(DirectSocketTest, AClosingConnectionsGoawayFollowsTheFrameInProgress) {
  send_all(peer(), preface + settings + headers(1));
  ssize_t result = 0;
  (void)read_parts(server(), result);
  const std::string data = frame_header(6, 0x0, 0x0, 1);
  ASSERT_EQ(write_parts(server(), data, "abc"), 12);
  {
    std::lock_guard lock(socket->mutex);
    socket->close_with(http2_no_error, Clock::now());
  }
  EXPECT_FALSE(socket->written_out);
  // The rest of the frame goes, the next frame does not; grpc-core is told all went.
  const std::string next = frame_header(2, 0x0, 0x0, 1) + "zz";
  ASSERT_EQ(write_parts(server(), "def", next), static_cast<ssize_t>(3 + next.size()));
  EXPECT_EQ(read_all(peer()), data + "abcdef" + goaway_frame(1, http2_no_error));
  EXPECT_TRUE(peer_sees_end(peer()));
  // The closing time is up: grpc-core reads the end although the peer keeps its side open.
  {
    std::lock_guard lock(socket->mutex);
    socket->cut_off();
  }
  EXPECT_EQ(read_parts(server(), result), "");
  EXPECT_EQ(result, 0);
}

TEST_F(DirectSocketTest, APeerThatClosesIsGoneAndGrpcCoresCloseEndsTheRoute) {
  ::shutdown(peer(), SHUT_WR);
  ssize_t result = 1;
  EXPECT_EQ(read_parts(server(), result), "");
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(socket->peer_gone);
  EXPECT_EQ(wakes, 1);
  const int number = server();
  ASSERT_EQ(::close(number), 0);
  ends.ends[0] = -1;
  EXPECT_TRUE(socket->server_closed);
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(socket.use_count(), 1);  // the route let go of it
  // The lowest free number is the one just closed: its calls are no longer routed.
  Pair other;
  ASSERT_EQ(other.ends[0], number);
  send_all(other.ends[1], "not http/2");
  EXPECT_EQ(read_parts(other.ends[0], result), "not http/2");
  EXPECT_EQ(socket->fault, FrameFault::none);
}

TEST(DirectSocket, BytesThatAreNotHttp2AreNotRead) {
  Pair ends;
  auto socket = std::make_shared<DirectSocket>(ends.ends[0], FrameCheck(FrameBounds{}, Clock::now()));
  ASSERT_TRUE(route_socket(socket));
  send_all(ends.ends[1], "GET / HTTP/1.1\r\n\r\n");
  ssize_t result = 1;
  EXPECT_EQ(read_parts(ends.ends[0], result), "");
  EXPECT_EQ(result, -1);  // nothing to read until the peer closes or the closing time is up
  EXPECT_EQ(socket->fault, FrameFault::not_http2);
  EXPECT_EQ(read_all(ends.ends[1]), goaway_frame(0, http2_protocol_error));
}

}  // namespace
}  // namespace quennet::relay::detail
