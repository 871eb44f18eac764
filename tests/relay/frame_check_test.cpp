// The frame check of a relay connection's byte path: which of a peer's bytes may reach grpc-core,
// whatever the bytes' split into reads, and what the server's frames end.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/detail/frame_check.hpp"

namespace quennet::relay::detail {
namespace {

using Clock = FrameCheck::Clock;

constexpr std::uint8_t data = 0x0, headers = 0x1, rst_stream = 0x3, settings = 0x4, ping = 0x6, goaway = 0x7,
                       window_update = 0x8, continuation = 0x9;
constexpr std::uint8_t end_stream = 0x1, ack = 0x1, end_headers = 0x4;

// A byte stream built frame by frame, with the place of the frame expected to break a bound.
struct Bytes {
  std::string bytes;
  std::optional<std::size_t> fault_at;

  Bytes& preface() {
    bytes += "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    return frame(settings, 0, 0, 12);
  }
  // A frame whose payload is `length` bytes of 'x'; `offending`: the first that breaks a bound.
  Bytes& frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::uint32_t length,
               bool offending = false) {
    if (offending && !fault_at) fault_at = bytes.size();
    const unsigned char header[9] = {static_cast<unsigned char>(length >> 16),
                                     static_cast<unsigned char>(length >> 8),
                                     static_cast<unsigned char>(length),
                                     type,
                                     flags,
                                     static_cast<unsigned char>(stream >> 24),
                                     static_cast<unsigned char>(stream >> 16),
                                     static_cast<unsigned char>(stream >> 8),
                                     static_cast<unsigned char>(stream)};
    bytes.append(reinterpret_cast<const char*>(header), sizeof header);
    bytes.append(length, 'x');
    return *this;
  }
  std::span<const unsigned char> view() const {
    return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
  }
};

struct Case {
  const char* name;
  Bytes peer;
  FrameFault fault;
};

Bytes child_traffic() {
  Bytes bytes;
  bytes.preface()
      .frame(window_update, 0, 0, 4)
      .frame(settings, ack, 0, 0)
      .frame(ping, 0, 0, 8)
      .frame(headers, 0, 1, 300)
      .frame(continuation, end_headers, 1, 100)
      .frame(data, end_stream, 1, 40)
      .frame(headers, end_headers, 3, 250)
      .frame(data, 0, 3, 16384)
      .frame(window_update, 0, 3, 4)
      .frame(ping, ack, 0, 8)
      .frame(rst_stream, 0, 3, 4)
      .frame(headers, end_headers | end_stream, 5, 250)
      .frame(goaway, 0, 0, 8);
  return bytes;
}

std::vector<Case> cases() {
  std::vector<Case> all;
  all.push_back({"a child's traffic", child_traffic(), FrameFault::none});
  {
    // HEADERS then RST_STREAM at once: the 201st reset breaks the bucket of 200.
    Bytes bytes;
    bytes.preface();
    for (std::uint32_t i = 0; i < 210; ++i) {
      const std::uint32_t stream = 2 * i + 1;
      bytes.frame(headers, end_headers | end_stream, stream, 20).frame(rst_stream, 0, stream, 4, i == 200);
    }
    all.push_back({"rapid reset", bytes, FrameFault::rapid_reset});
  }
  {
    // One header block of 16 KiB frames: the fifth frame takes it past 64 KiB.
    Bytes bytes;
    bytes.preface().frame(headers, 0, 1, 16384);
    for (int i = 0; i < 10; ++i) bytes.frame(continuation, 0, 1, 16384, i == 3);
    all.push_back({"CONTINUATION flood", bytes, FrameFault::header_block_too_large});
  }
  {
    Bytes bytes;
    bytes.preface().frame(headers, 0, 1, 10);
    for (int i = 0; i < 100; ++i) bytes.frame(continuation, 0, 1, 0, i == 63);
    all.push_back({"empty CONTINUATION frames without end", bytes, FrameFault::header_block_too_large});
  }
  {
    Bytes bytes;
    bytes.preface().frame(headers, end_headers, 1, 100).frame(headers, end_headers, 3, 70000, true);
    all.push_back({"one HEADERS frame over the header bound", bytes, FrameFault::header_block_too_large});
  }
  {
    Bytes bytes;
    bytes.preface().frame(headers, end_headers, 1, 100).frame(data, 0, 1, (2u << 20), true);
    all.push_back({"a frame over the frame bound", bytes, FrameFault::frame_too_large});
  }
  {
    // Streams the server never ends: the 201st is one too many.
    Bytes bytes;
    bytes.preface();
    for (std::uint32_t i = 0; i < 205; ++i) bytes.frame(headers, end_headers, 2 * i + 1, 30, i == 200);
    all.push_back({"streams opened and never ended", bytes, FrameFault::too_many_open_streams});
  }
  {
    Bytes bytes;
    bytes.preface();
    for (int i = 0; i < 300; ++i) bytes.frame(ping, 0, 0, 8, i == 199);  // the preface's SETTINGS took one
    all.push_back({"PING flood", bytes, FrameFault::control_flood});
  }
  {
    Bytes bytes;
    bytes.preface();
    for (int i = 0; i < 300; ++i) bytes.frame(ping, ack, 0, 8).frame(settings, ack, 0, 0);
    all.push_back({"acknowledgements only", bytes, FrameFault::none});
  }
  {
    Bytes bytes;
    bytes.fault_at = 0;
    bytes.bytes = "GET / HTTP/1.1\r\nHost: relay\r\n\r\n";
    all.push_back({"HTTP/1.1", bytes, FrameFault::not_http2});
  }
  {
    Bytes bytes;
    bytes.bytes = "PRI * HTTP/2.0\r\n\r\nXX";
    bytes.fault_at = 18;
    all.push_back({"a preface that turns wrong", bytes, FrameFault::not_http2});
  }
  return all;
}

// Feeds `bytes` in pieces cut at `cuts`; returns the bytes passed in all and the fault.
FrameCheck::Passed feed(const Bytes& bytes, const std::vector<std::size_t>& cuts, Clock::time_point now) {
  FrameCheck check(FrameBounds{}, now);
  FrameCheck::Passed total;
  std::size_t from = 0;
  auto view = bytes.view();
  for (std::size_t cut : cuts) {
    const auto passed = check.from_peer(view.subspan(from, cut - from), now);
    total.bytes += passed.bytes;
    if (passed.fault != FrameFault::none) {
      total.fault = passed.fault;
      // Nothing passes once a fault is found.
      EXPECT_EQ(check.from_peer(view.subspan(cut), now).bytes, 0u);
      return total;
    }
    from = cut;
  }
  return total;
}

TEST(FrameCheckTest, WhatPassesOfEachStreamWhole) {
  const auto now = Clock::now();
  for (const auto& row : cases()) {
    SCOPED_TRACE(row.name);
    const auto passed = feed(row.peer, {row.peer.bytes.size()}, now);
    EXPECT_EQ(passed.fault, row.fault);
    EXPECT_EQ(passed.bytes, row.peer.fault_at.value_or(row.peer.bytes.size()));
  }
}

TEST(FrameCheckTest, TheSameOfEveryStreamCutInTwoAtEveryByteAndByteByByte) {
  const auto now = Clock::now();
  for (const auto& row : cases()) {
    SCOPED_TRACE(row.name);
    const std::size_t size = row.peer.bytes.size();
    const std::size_t at = row.peer.fault_at.value_or(size);
    // What passes of the stream cut at `cut`: the bytes before the offending frame, and those of
    // its header when the cut fell inside it (the first piece went on whole). grpc-core then holds
    // part of a frame header, and the connection closes.
    auto expected = [&](std::size_t cut) {
      if (row.fault == FrameFault::none) return size;
      if (row.fault != FrameFault::not_http2 && cut > at && cut < at + 9) return cut;
      return at;
    };
    std::vector<std::size_t> cuts;
    // The large streams are cut at every byte around the offending frame and every 61st elsewhere.
    for (std::size_t cut = 0; cut <= size; cut += size > 20000 ? 61 : 1) cuts.push_back(cut);
    for (std::size_t cut = at > 20 ? at - 20 : 0; cut <= std::min(size, at + 20); ++cut) cuts.push_back(cut);
    for (std::size_t cut : cuts) {
      const auto passed = feed(row.peer, {cut, size}, now);
      ASSERT_EQ(passed.fault, row.fault) << cut;
      ASSERT_EQ(passed.bytes, expected(cut)) << cut;
    }
    if (size < 20000) {
      std::vector<std::size_t> every;
      for (std::size_t cut = 1; cut <= size; ++cut) every.push_back(cut);
      const auto passed = feed(row.peer, every, now);
      EXPECT_EQ(passed.fault, row.fault);
      EXPECT_EQ(passed.bytes, row.fault == FrameFault::none || row.fault == FrameFault::not_http2 ? at : at + 8);
    }
  }
}

TEST(FrameCheckTest, ResetsAreChargedToABucketThatRefillsWithTime) {
  auto now = Clock::now();
  FrameCheck check(FrameBounds{}, now);
  Bytes opening;
  opening.preface();
  ASSERT_EQ(check.from_peer(opening.view(), now).fault, FrameFault::none);
  std::uint32_t stream = 1;
  auto reset_one = [&] {
    Bytes bytes;
    bytes.frame(headers, end_headers, stream, 20).frame(rst_stream, 0, stream, 4);
    stream += 2;
    return check.from_peer(bytes.view(), now).fault;
  };
  for (int i = 0; i < 200; ++i) ASSERT_EQ(reset_one(), FrameFault::none) << i;
  now += std::chrono::seconds(1);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(reset_one(), FrameFault::none) << i;
  EXPECT_EQ(reset_one(), FrameFault::rapid_reset);
}

// A peer that closes each connection after a few resets and opens another gets a fresh bucket of
// resets and of open streams each time; what its connections open together is charged to its
// address, which a new connection does not refill.
TEST(FrameCheckTest, StreamsOfAllConnectionsOfOneAddressShareOneBucket) {
  auto now = Clock::now();
  FrameBounds bounds;
  bounds.address_stream_burst = 100;
  bounds.address_streams_per_second = 10;
  const auto address = std::make_shared<AddressStreams>(bounds.address_stream_burst,
                                                        bounds.address_streams_per_second, now);
  // Opens `count` streams, each reset at once, on a connection of its own.
  auto connection = [&](int count) {
    FrameCheck check(bounds, now, address);
    Bytes bytes;
    bytes.preface();
    for (int i = 0; i < count; ++i) {
      const auto stream = static_cast<std::uint32_t>(2 * i + 1);
      bytes.frame(headers, end_headers, stream, 20).frame(rst_stream, 0, stream, 4);
    }
    return check.from_peer(bytes.view(), now).fault;
  };
  for (int round = 0; round < 10; ++round) ASSERT_EQ(connection(10), FrameFault::none) << round;
  EXPECT_EQ(connection(1), FrameFault::address_stream_flood);
  EXPECT_FALSE(address->rested(now));
  now += std::chrono::seconds(1);
  EXPECT_EQ(connection(10), FrameFault::none);
  EXPECT_EQ(connection(1), FrameFault::address_stream_flood);
  now += std::chrono::seconds(10);
  EXPECT_TRUE(address->rested(now));
  // Without an address the connection is bounded by its own buckets alone.
  FrameCheck alone(bounds, now);
  Bytes many;
  many.preface();
  for (std::uint32_t stream = 1; stream < 2 * 150; stream += 2) many.frame(headers, end_headers | end_stream, stream, 20);
  EXPECT_EQ(alone.from_peer(many.view(), now).fault, FrameFault::none);
}

TEST(FrameCheckTest, StreamsTheServerEndsMakeRoomAndTheConnectionIdle) {
  auto now = Clock::now();
  FrameCheck check(FrameBounds{}, now);
  EXPECT_FALSE(check.opened_stream());
  Bytes peer;
  peer.preface();
  for (std::uint32_t i = 0; i < 200; ++i) peer.frame(headers, end_headers, 2 * i + 1, 30);
  ASSERT_EQ(check.from_peer(peer.view(), now).fault, FrameFault::none);
  EXPECT_TRUE(check.opened_stream());
  EXPECT_EQ(check.open_streams(), 200u);
  EXPECT_EQ(check.last_peer_stream(), 399u);

  // The server ends them: with trailers, an answer's last DATA, or RST_STREAM; its other frames
  // end nothing. The server's bytes come cut anywhere.
  Bytes server;
  server.frame(settings, 0, 0, 6).frame(headers, end_headers, 1, 40).frame(data, 0, 1, 100);
  for (std::uint32_t i = 0; i < 200; ++i) {
    const std::uint32_t stream = 2 * i + 1;
    if (i % 3 == 0) server.frame(headers, end_headers | end_stream, stream, 20);
    if (i % 3 == 1) server.frame(data, end_stream, stream, 20);
    if (i % 3 == 2) server.frame(rst_stream, 0, stream, 4);
  }
  const auto bytes = server.view();
  now += std::chrono::seconds(5);
  for (std::size_t at = 0; at < bytes.size(); at += 7) check.from_server(bytes.subspan(at, std::min<std::size_t>(7, bytes.size() - at)), now);
  EXPECT_EQ(check.open_streams(), 0u);
  EXPECT_EQ(check.idle_since(), now);

  Bytes more;
  for (std::uint32_t i = 200; i < 400; ++i) more.frame(headers, end_headers, 2 * i + 1, 30);
  EXPECT_EQ(check.from_peer(more.view(), now).fault, FrameFault::none);
  EXPECT_EQ(check.open_streams(), 200u);
}

TEST(FrameCheckTest, TheServerFramesBoundaryIsFoundWithinItsNextBytes) {
  FrameCheck check(FrameBounds{}, Clock::now());
  Bytes server;
  server.frame(data, 0, 1, 100).frame(data, 0, 1, 50);
  const auto bytes = server.view();
  EXPECT_EQ(check.server_boundary_within({}), std::optional<std::size_t>(0));
  EXPECT_EQ(check.server_boundary_within(bytes), std::optional<std::size_t>(0));
  check.from_server(bytes.first(4), Clock::now());
  EXPECT_EQ(check.server_boundary_within({}), std::nullopt);
  EXPECT_EQ(check.server_boundary_within(bytes.subspan(4, 10)), std::nullopt);
  EXPECT_EQ(check.server_boundary_within(bytes.subspan(4)), std::optional<std::size_t>(105));
  check.from_server(bytes.subspan(4, 110), Clock::now());
  EXPECT_EQ(check.server_boundary_within(bytes.subspan(114)), std::optional<std::size_t>(54));
}

TEST(FrameCheckTest, AGoawayFrameCarriesTheLastStreamAndTheCode) {
  const std::string frame = goaway_frame(399, http2_enhance_your_calm);
  EXPECT_EQ(frame, std::string("\0\0\x08\x07\0\0\0\0\0\0\0\x01\x8f\0\0\0\x0b", 17));
}

}  // namespace
}  // namespace quennet::relay::detail
