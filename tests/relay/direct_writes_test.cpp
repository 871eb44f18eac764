// grpc-core's writes on a routed pair end: straight to the peer's socket while it takes them, into
// the pair in order once it does not, and a descriptor number reused after close() is not routed.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "relay/detail/direct_writes.hpp"

namespace quennet::relay::detail {
namespace {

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

ssize_t write_parts(int fd, const std::string& first, const std::string& second) {
  iovec parts[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  return ::sendmsg(fd, &message, MSG_NOSIGNAL);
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

class DirectWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writes->peer = peer.ends[0];
    writes->check = &check;
    ASSERT_TRUE(route_writes(pair.ends[1], writes));
  }

  FrameCheck check{FrameBounds{}, FrameCheck::Clock::now()};
  std::shared_ptr<DirectWrites> writes = std::make_shared<DirectWrites>();
  Pair peer;  // [0]: the relay's socket to the peer; [1]: the peer
  Pair pair;  // [0]: the guard's end; [1]: grpc-core's
};

TEST_F(DirectWritesTest, WritesGoStraightToThePeerAndTheirFramesAreRead) {
  const std::string header = frame_header(5, 0x0, 0x0, 1);
  // A frame split within its header and its payload, as grpc-core's parts may split it.
  ASSERT_EQ(write_parts(pair.ends[1], header.substr(0, 4), header.substr(4) + "ab"), 11);
  EXPECT_EQ(check.server_boundary_within({}), std::nullopt);
  ASSERT_EQ(write_parts(pair.ends[1], "cde", ""), 3);
  EXPECT_EQ(check.server_boundary_within({}), std::optional<std::size_t>(0));
  EXPECT_EQ(read_all(peer.ends[1]), header + "abcde");
  EXPECT_EQ(read_all(pair.ends[0]), "");
  EXPECT_FALSE(writes->via_pair);
}

TEST_F(DirectWritesTest, WhatThePeerDoesNotTakeAndWhatFollowsWaitInThePairInOrder) {
  int small = 4096;
  ASSERT_EQ(::setsockopt(peer.ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const std::string large(64 * 1024, 'x');
  const ssize_t first = write_parts(pair.ends[1], large, "");
  ASSERT_GT(first, 0);
  EXPECT_TRUE(writes->via_pair);
  ASSERT_EQ(write_parts(pair.ends[1], "after", ""), 5);
  const std::string at_peer = read_all(peer.ends[1]);
  const std::string in_pair = read_all(pair.ends[0]);
  EXPECT_LT(at_peer.size(), large.size());
  EXPECT_EQ(at_peer + in_pair, large.substr(0, static_cast<std::size_t>(first)) + "after");
  // The guard found the pair empty: the writes go straight again.
  writes->via_pair = false;
  ASSERT_EQ(write_parts(pair.ends[1], "again", ""), 5);
  EXPECT_EQ(read_all(peer.ends[1]), "again");
}

TEST_F(DirectWritesTest, OnceTheGuardLetsGoOfThePeerWritesGoToThePair) {
  {
    std::lock_guard lock(writes->mutex);
    writes->peer = -1;
    writes->check = nullptr;
  }
  ASSERT_EQ(write_parts(pair.ends[1], "late", ""), 4);
  EXPECT_EQ(read_all(pair.ends[0]), "late");
  EXPECT_EQ(read_all(peer.ends[1]), "");
}

TEST_F(DirectWritesTest, ANumberClosedAndGivenAgainIsNotRouted) {
  const int number = pair.ends[1];
  ASSERT_EQ(::close(number), 0);
  pair.ends[1] = -1;
  // The lowest free number is the one just closed.
  Pair other;
  ASSERT_EQ(other.ends[0], number);
  ASSERT_EQ(write_parts(other.ends[0], "mine", ""), 4);
  EXPECT_EQ(read_all(other.ends[1]), "mine");
  EXPECT_EQ(read_all(peer.ends[1]), "");
  EXPECT_EQ(writes.use_count(), 1);  // the route let go of it
}

TEST(DirectWrites, APeerSocketThatFailsFailsTheWrite) {
  Pair peer;
  Pair pair;
  FrameCheck check{FrameBounds{}, FrameCheck::Clock::now()};
  auto writes = std::make_shared<DirectWrites>();
  writes->peer = peer.ends[0];
  writes->check = &check;
  ASSERT_TRUE(route_writes(pair.ends[1], writes));
  ::close(peer.ends[1]);
  peer.ends[1] = -1;
  EXPECT_EQ(write_parts(pair.ends[1], "lost", ""), -1);
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace quennet::relay::detail
