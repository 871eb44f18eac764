#pragma once

// Internal to the relay: what one relay connection's HTTP/2 frames say, read from their 9-byte
// headers alone as the bytes pass (no header decoding), in both directions. grpc-core 1.51 gives
// every stream a peer opens a call of its own at once and gathers a header block whole, so a peer
// that resets streams as fast as it opens them, or never ends a header block, makes it hold
// gigabytes; the check finds such a peer before grpc-core sees the frame that passes a bound.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quennet::relay::detail {

struct FrameBounds {
  // HEADERS and its CONTINUATION frames together, their payloads counted whole. A child's run to
  // a few hundred bytes; grpc-core refuses far less than this bound itself, once it has it all.
  std::size_t max_header_block_bytes = 64 * 1024;
  // Any one frame's payload. grpc-core announces 16 KiB frames.
  std::size_t max_frame_bytes = 1024 * 1024;
  // Streams the peer opened that have not ended (the server ended it, or the peer reset it).
  std::size_t max_open_streams = 200;
  // Streams the peer resets: a bucket of `reset_burst` that fills at `resets_per_second`.
  double reset_burst = 200;
  double resets_per_second = 20;
  // PING and SETTINGS frames that ask for an acknowledgement, as the resets.
  double control_burst = 200;
  double control_frames_per_second = 20;
  // Streams opened by all connections of one peer address together, as the resets: a peer that
  // closes each connection and opens another gets no fresh room with each. A storm of a thousand
  // children behind one address opens two or three streams each.
  double address_stream_burst = 4096;
  double address_streams_per_second = 1024;
};

// A token bucket of `burst` tokens at most, filling at `per_second`; take() is false when empty.
struct TokenBucket {
  double tokens = 0;
  std::chrono::steady_clock::time_point at;
  bool take(double burst, double per_second, std::chrono::steady_clock::time_point now);
};

// The streams that the connections of one peer address open, charged to one bucket shared by
// them. Safe across threads.
class AddressStreams {
 public:
  AddressStreams(double burst, double per_second, std::chrono::steady_clock::time_point now);
  bool take(std::chrono::steady_clock::time_point now);
  // True once the bucket has filled again: nothing is owed for earlier streams.
  bool rested(std::chrono::steady_clock::time_point now) const;

 private:
  mutable std::mutex mutex_;
  const double burst_;
  const double per_second_;
  TokenBucket bucket_;
};

// Why a connection is closed.
enum class FrameFault {
  none,
  not_http2,               // the bytes do not begin with the HTTP/2 client preface
  frame_too_large,         // a frame longer than max_frame_bytes
  header_block_too_large,  // HEADERS and CONTINUATION over max_header_block_bytes
  rapid_reset,             // streams reset faster than the bucket allows
  too_many_open_streams,   // streams opened far faster than they end
  control_flood,           // PING or SETTINGS faster than the bucket allows
  address_stream_flood,    // streams opened from the peer's address faster than its bucket allows
};
inline constexpr std::size_t frame_fault_kinds = 8;

// What a peer is told of a fault, for the log.
std::string_view frame_fault_text(FrameFault fault);

// The HTTP/2 error code a GOAWAY gives for a fault: ENHANCE_YOUR_CALM, or PROTOCOL_ERROR for bytes
// that are no HTTP/2.
std::uint32_t frame_fault_error_code(FrameFault fault);

inline constexpr std::uint32_t http2_no_error = 0;
inline constexpr std::uint32_t http2_protocol_error = 1;
inline constexpr std::uint32_t http2_enhance_your_calm = 0xb;

// A GOAWAY frame with `last_stream_id` and `error_code`, no debug data.
std::string goaway_frame(std::uint32_t last_stream_id, std::uint32_t error_code);

class FrameCheck {
 public:
  using Clock = std::chrono::steady_clock;

  // `address`: the streams of the peer's address, charged with every stream this peer opens.
  FrameCheck(const FrameBounds& bounds, Clock::time_point now, std::shared_ptr<AddressStreams> address = nullptr);

  struct Passed {
    std::size_t bytes = 0;  // how many of the bytes given may go on to the server
    FrameFault fault = FrameFault::none;
  };

  // Reads bytes the peer sent, in order. All of them pass, or those before the first frame that
  // breaks a bound, with that fault; after a fault nothing passes.
  Passed from_peer(std::span<const unsigned char> bytes, Clock::time_point now);

  // Reads bytes the server sent to the peer, in order.
  void from_server(std::span<const unsigned char> bytes, Clock::time_point now);

  // How many of `bytes`, the server's next ones, end the frame it is in: 0 at a frame boundary;
  // none when the frame goes on past them.
  std::optional<std::size_t> server_boundary_within(std::span<const unsigned char> bytes) const;

  // Whether the peer has opened a stream, how many of them are open, since when none is.
  bool opened_stream() const noexcept { return last_peer_stream_ != 0; }
  std::size_t open_streams() const noexcept { return open_.size(); }
  Clock::time_point idle_since() const noexcept { return idle_since_; }
  // The highest stream id the peer opened (0: none), the last a GOAWAY may promise to process.
  std::uint32_t last_peer_stream() const noexcept { return last_peer_stream_; }

 private:
  struct Header {
    std::uint32_t length = 0;
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
  };
  // One direction's position in its frames.
  struct Reader {
    unsigned char header[9] = {};
    std::size_t header_bytes = 0;
    std::size_t payload_left = 0;
    // Moves `at` past the payload still to come and the next frame header's bytes: that header once
    // it is whole (its payload then to come), with `frame_start` where it began in `bytes` (0 when it
    // began in bytes seen before); nullopt once `bytes` are used up.
    std::optional<Header> next_header(std::span<const unsigned char> bytes, std::size_t& at, std::size_t& frame_start);
  };
  // A token bucket; false when it is empty.
  using Bucket = TokenBucket;

  FrameFault judge_peer_frame(const Header& header, Clock::time_point now);
  void note_server_frame(const Header& header, Clock::time_point now);
  void end_stream(std::uint32_t stream, Clock::time_point now);
  static Header parse(const unsigned char* bytes);

  FrameBounds bounds_;
  std::size_t preface_seen_ = 0;
  FrameFault fault_ = FrameFault::none;
  Reader peer_;
  Reader server_;
  // The stream of a header block the peer has not ended yet (0: none), and its bytes so far.
  std::uint32_t block_stream_ = 0;
  std::size_t block_bytes_ = 0;
  std::size_t block_frames_ = 0;
  static constexpr std::size_t max_header_block_frames = 64;
  std::uint32_t last_peer_stream_ = 0;
  std::vector<std::uint32_t> open_;  // at most max_open_streams
  Clock::time_point idle_since_;
  Bucket resets_;
  Bucket control_;
  std::shared_ptr<AddressStreams> address_;
};

}  // namespace quennet::relay::detail
