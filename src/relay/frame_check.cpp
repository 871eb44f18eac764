/*
 * Checks an HTTP/2 byte stream in both directions against bounds, and builds GOAWAY frames.
 * FrameCheck takes the peer's bytes through from_peer, which first matches the client preface and
 * then parses frame headers with a Reader that carries a partial header and the unread payload
 * across calls, judging each frame. The first fault is kept, and every later call returns it with
 * nothing passed. from_server runs the server's bytes through a second Reader only to end streams,
 * and server_boundary_within asks a copy of that reader where the server's frame in progress ends.
 * Rates are kept in token buckets, one of which may be an AddressStreams shared by an address.
 */
#include "relay/detail/frame_check.hpp"

#include <algorithm>
#include <cstring>

namespace quennet::relay::detail {

namespace {

constexpr std::string_view client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t frame_header_size = 9;

enum FrameType : std::uint8_t {
  data = 0x0,
  headers = 0x1,
  rst_stream = 0x3,
  settings = 0x4,
  ping = 0x6,
  continuation = 0x9,
};
constexpr std::uint8_t end_stream_flag = 0x1;
constexpr std::uint8_t ack_flag = 0x1;
constexpr std::uint8_t end_headers_flag = 0x4;

}  // namespace

std::string_view frame_fault_text(FrameFault fault) {
  switch (fault) {
    case FrameFault::none: return "no fault";
    case FrameFault::not_http2: return "it did not begin with the HTTP/2 preface";
    case FrameFault::frame_too_large: return "it sent a frame over the size limit";
    case FrameFault::header_block_too_large: return "it sent a header block over the size limit";
    case FrameFault::rapid_reset: return "it reset streams faster than the limit";
    case FrameFault::too_many_open_streams: return "it opened streams far faster than they ended";
    case FrameFault::control_flood: return "it sent PING or SETTINGS frames faster than the limit";
    case FrameFault::address_stream_flood: return "its address opened streams faster than the limit";
  }
  return "unknown fault";
}

// Only a peer that never sent the preface gets the protocol error; every broken bound gets the
// other code.
std::uint32_t frame_fault_error_code(FrameFault fault) {
  return fault == FrameFault::not_http2 ? http2_protocol_error : http2_enhance_your_calm;
}

// A 9-byte header with payload length 8, type 0x7, no flags and stream 0, then the last stream id
// with its reserved top bit cleared and the error code, both big-endian: 17 bytes in all.
std::string goaway_frame(std::uint32_t last_stream_id, std::uint32_t error_code) {
  const unsigned char frame[frame_header_size + 8] = {
      0, 0, 8, 0x7, 0, 0, 0, 0, 0,
      static_cast<unsigned char>((last_stream_id >> 24) & 0x7f), static_cast<unsigned char>(last_stream_id >> 16),
      static_cast<unsigned char>(last_stream_id >> 8), static_cast<unsigned char>(last_stream_id),
      static_cast<unsigned char>(error_code >> 24), static_cast<unsigned char>(error_code >> 16),
      static_cast<unsigned char>(error_code >> 8), static_cast<unsigned char>(error_code)};
  return std::string(reinterpret_cast<const char*>(frame), sizeof frame);
}

// Both rate buckets start full, so a new connection may spend a whole burst at once.
FrameCheck::FrameCheck(const FrameBounds& bounds, Clock::time_point now, std::shared_ptr<AddressStreams> address)
    : bounds_(bounds),
      idle_since_(now),
      resets_{bounds.reset_burst, now},
      control_{bounds.control_burst, now},
      address_(std::move(address)) {}

// Refills by elapsed seconds times the rate, capped at `burst`; a clock that has not moved past
// `at` adds nothing. Example: burst 10, 2 per second, 0 tokens, 1.5 s later: 3 tokens, one taken,
// 2 left, true.
bool TokenBucket::take(double burst, double per_second, std::chrono::steady_clock::time_point now) {
  if (now > at) {
    tokens = std::min(burst, tokens + std::chrono::duration<double>(now - at).count() * per_second);
    at = now;
  }
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

AddressStreams::AddressStreams(double burst, double per_second, std::chrono::steady_clock::time_point now)
    : burst_(burst), per_second_(per_second), bucket_{burst, now} {}

// One bucket for every connection holding this object, hence the lock.
bool AddressStreams::take(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  return bucket_.take(burst_, per_second_, now);
}

// Whether the bucket would be full at `now`, worked out without refilling it or taking from it.
bool AddressStreams::rested(std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return bucket_.tokens + std::chrono::duration<double>(now - bucket_.at).count() * per_second_ >= burst_;
}

// The length is 24 bits and the stream id 31, its reserved high bit dropped.
FrameCheck::Header FrameCheck::parse(const unsigned char* bytes) {
  Header header;
  header.length = (std::uint32_t{bytes[0]} << 16) | (std::uint32_t{bytes[1]} << 8) | bytes[2];
  header.type = bytes[3];
  header.flags = bytes[4];
  header.stream = ((std::uint32_t{bytes[5]} & 0x7f) << 24) | (std::uint32_t{bytes[6]} << 16) |
                  (std::uint32_t{bytes[7]} << 8) | bytes[8];
  return header;
}

// Skips what is left of the current frame's payload, then gathers header bytes into `header`,
// which may fill over several calls. A header is returned only once all 9 bytes are in, and
// payload_left is set to its length so the next call skips its payload. `frame_start` is where
// that header began in `bytes`, or 0 when it began in an earlier span.
std::optional<FrameCheck::Header> FrameCheck::Reader::next_header(std::span<const unsigned char> bytes, std::size_t& at,
                                                                  std::size_t& frame_start) {
  const std::size_t skip = std::min(payload_left, bytes.size() - at);
  payload_left -= skip;
  at += skip;
  if (at == bytes.size()) return std::nullopt;
  frame_start = at >= header_bytes ? at - header_bytes : 0;
  const std::size_t take = std::min(frame_header_size - header_bytes, bytes.size() - at);
  std::memcpy(header + header_bytes, bytes.data() + at, take);
  header_bytes += take;
  at += take;
  if (header_bytes < frame_header_size) return std::nullopt;
  header_bytes = 0;
  const Header whole = parse(header);
  payload_left = whole.length;
  return whole;
}

FrameCheck::Passed FrameCheck::from_peer(std::span<const unsigned char> bytes, Clock::time_point now) {
  // A fault sticks: once found, no later byte passes.
  if (fault_ != FrameFault::none) return {0, fault_};
  std::size_t at = 0;
  while (at < bytes.size() && preface_seen_ < client_preface.size()) {
    // The preface may arrive split over calls, preface_seen_ counting what matched so far; a
    // mismatch passes only the bytes before it.
    if (static_cast<char>(bytes[at]) != client_preface[preface_seen_]) {
      fault_ = FrameFault::not_http2;
      return {at, fault_};
    }
    ++at;
    ++preface_seen_;
  }
  std::size_t frame_start = 0;
  // Up to the frame that passes a bound everything passes (from the start when its header began in
  // bytes passed before).
  while (const auto header = peer_.next_header(bytes, at, frame_start)) {
    if (const FrameFault fault = judge_peer_frame(*header, now); fault != FrameFault::none) {
      fault_ = fault;
      return {frame_start, fault_};
    }
  }
  return {bytes.size(), FrameFault::none};
}

FrameFault FrameCheck::judge_peer_frame(const Header& header, Clock::time_point now) {
  // Size is judged first, so an oversized frame is refused whatever its type.
  if (header.length > bounds_.max_frame_bytes) return FrameFault::frame_too_large;
  if (block_stream_ != 0) {
    // Anything but the block's CONTINUATION ends the connection at grpc-core as a protocol error.
    if (header.type != continuation || header.stream != block_stream_) {
      // The block is over; this frame is then judged below like any other.
      block_stream_ = 0;
    } else {
      block_bytes_ += header.length;
      // Empty CONTINUATION frames add no bytes but cost a turn each.
      if (block_bytes_ > bounds_.max_header_block_bytes || ++block_frames_ > max_header_block_frames) {
        return FrameFault::header_block_too_large;
      }
      if (header.flags & end_headers_flag) block_stream_ = 0;
      return FrameFault::none;
    }
  }
  switch (header.type) {
    case headers: {
      if (header.length > bounds_.max_header_block_bytes) return FrameFault::header_block_too_large;
      // A block without END_HEADERS is followed frame by frame above, its first frame already
      // counted toward both limits.
      if (!(header.flags & end_headers_flag)) {
        block_stream_ = header.stream;
        block_bytes_ = header.length;
        block_frames_ = 1;
      }
      // Client streams are odd and rise; HEADERS on a stream opened before carry trailers.
      if (header.stream % 2 == 1 && header.stream > last_peer_stream_) {
        // The open count is checked before the address bucket, so a connection at its own limit
        // spends none of its address's tokens; last_peer_stream_ moves only after both checks
        // pass.
        if (open_.size() >= bounds_.max_open_streams) return FrameFault::too_many_open_streams;
        if (address_ && !address_->take(now)) return FrameFault::address_stream_flood;
        last_peer_stream_ = header.stream;
        open_.push_back(header.stream);
      }
      return FrameFault::none;
    }
    case rst_stream:
      // Every RST_STREAM costs a token, whether or not it names an open stream.
      if (!resets_.take(bounds_.reset_burst, bounds_.resets_per_second, now)) return FrameFault::rapid_reset;
      end_stream(header.stream, now);
      return FrameFault::none;
    case ping:
    case settings:
      // ACKs answer the server's own frames and are never limited.
      if (!(header.flags & ack_flag) &&
          !control_.take(bounds_.control_burst, bounds_.control_frames_per_second, now)) {
        return FrameFault::control_flood;
      }
      return FrameFault::none;
    default: return FrameFault::none;
  }
}

// Nothing here is judged: the server's frames only end streams and move the server reader that
// server_boundary_within copies.
void FrameCheck::from_server(std::span<const unsigned char> bytes, Clock::time_point now) {
  std::size_t at = 0;
  std::size_t frame_start = 0;
  while (const auto header = server_.next_header(bytes, at, frame_start)) note_server_frame(*header, now);
}

void FrameCheck::note_server_frame(const Header& header, Clock::time_point now) {
  if (header.type == rst_stream || ((header.type == headers || header.type == data) && (header.flags & end_stream_flag))) {
    end_stream(header.stream, now);
  }
}

// Works on a copy of the server reader, so nothing is consumed. Returns the offset in `bytes`
// where the frame in progress ends, 0 between frames, or none when `bytes` ends inside it.
// Example: 4 header bytes held and 10 bytes given: 5 complete a header of length 3, those 3 are
// skipped, and 8 is returned.
std::optional<std::size_t> FrameCheck::server_boundary_within(std::span<const unsigned char> bytes) const {
  Reader reader = server_;
  std::size_t at = 0;
  for (;;) {
    if (reader.payload_left > 0) {
      const std::size_t skip = std::min(reader.payload_left, bytes.size() - at);
      reader.payload_left -= skip;
      at += skip;
      // Stops at the end of this one frame; frames after it in `bytes` are not looked at.
      if (reader.payload_left > 0) return std::nullopt;
      return at;
    }
    if (reader.header_bytes == 0) return at;
    const std::size_t take = std::min(frame_header_size - reader.header_bytes, bytes.size() - at);
    // `bytes` ran out inside the header.
    if (take == 0) return std::nullopt;
    std::memcpy(reader.header + reader.header_bytes, bytes.data() + at, take);
    reader.header_bytes += take;
    at += take;
    if (reader.header_bytes < frame_header_size) return std::nullopt;
    reader.header_bytes = 0;
    reader.payload_left = parse(reader.header).length;
  }
}

// A stream not in open_, never opened by the peer or already ended, is ignored.
void FrameCheck::end_stream(std::uint32_t stream, Clock::time_point now) {
  const auto found = std::find(open_.begin(), open_.end(), stream);
  if (found == open_.end()) return;
  *found = open_.back();
  // The found entry was overwritten by the last, so open_ keeps no order.
  open_.pop_back();
  // idle_since_ marks when the last open stream ended.
  if (open_.empty()) {
    idle_since_ = now;
    // A connection that had many streams at once keeps no room for them while it has none.
    if (open_.capacity() > 8) std::vector<std::uint32_t>().swap(open_);
  }
}

}  // namespace quennet::relay::detail
