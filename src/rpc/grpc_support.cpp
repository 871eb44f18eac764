#include "rpc/detail/grpc_support.hpp"

#include <utility>

#include <chrono>
#include <mutex>

#include <absl/synchronization/mutex.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/version_info.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <vector>
#include <type_traits>

#include "rpc/detail/core_log.hpp"

namespace quennet::rpc::detail {

grpc::ByteBuffer to_byte_buffer(std::string bytes) {
  if (bytes.empty()) {
    grpc::Slice empty;
    return grpc::ByteBuffer(&empty, 1);
  }
  auto* owned = new std::string(std::move(bytes));
  grpc::Slice slice(
      owned->data(), owned->size(), [](void* text) { delete static_cast<std::string*>(text); }, owned);
  return grpc::ByteBuffer(&slice, 1);
}

grpc::ByteBuffer to_byte_buffer(std::shared_ptr<const std::string> bytes) {
  if (bytes->empty()) {
    grpc::Slice empty;
    return grpc::ByteBuffer(&empty, 1);
  }
  auto* owner = new std::shared_ptr<const std::string>(std::move(bytes));
  // grpc++ only reads a slice it sends.
  grpc::Slice slice(
      const_cast<char*>((*owner)->data()), (*owner)->size(),
      [](void* shared) { delete static_cast<std::shared_ptr<const std::string>*>(shared); }, owner);
  return grpc::ByteBuffer(&slice, 1);
}

std::string to_bytes(const grpc::ByteBuffer& buffer) {
  grpc::Slice single;
  if (buffer.TrySingleSlice(&single).ok()) {
    return std::string(reinterpret_cast<const char*>(single.begin()), single.size());
  }
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!buffer.Dump(&slices).ok()) return bytes;
  bytes.reserve(buffer.Length());
  for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return bytes;
}

std::string gzip_compress(std::string_view bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  std::string output(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(output.data());
  stream.avail_out = static_cast<uInt>(output.size());
  const int result = deflate(&stream, Z_FINISH);
  output.resize(stream.total_out);
  deflateEnd(&stream);
  // deflateBound leaves room for the whole stream, so one call always finishes it.
  if (result != Z_STREAM_END) throw std::runtime_error("gzip compression failed");
  return output;
}

std::optional<std::uint32_t> gzip_declared_size(const grpc::ByteBuffer& compressed) {
  std::vector<grpc::Slice> slices;
  if (!compressed.Dump(&slices).ok()) return std::nullopt;
  // The last four bytes, little-endian, wherever the slices split them.
  std::uint32_t size = 0;
  int taken = 0;
  for (auto slice = slices.rbegin(); slice != slices.rend() && taken < 4; ++slice) {
    for (std::size_t i = slice->size(); i > 0 && taken < 4; --i, ++taken) {
      size = (size << 8) | slice->begin()[i - 1];
    }
  }
  if (taken < 4) return std::nullopt;
  return size;
}

Inflated gunzip_limited(const grpc::ByteBuffer& compressed, std::size_t limit) {
  Inflated result;
  std::vector<grpc::Slice> slices;
  if (!compressed.Dump(&slices).ok()) {
    result.outcome = Inflated::Outcome::malformed;
    result.error = "the message could not be read";
    return result;
  }
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) throw std::bad_alloc();
  struct End {
    z_stream* stream;
    ~End() { inflateEnd(stream); }
  } end{&stream};

  // The output grows in steps and never past limit + 1 bytes: one byte over is enough to refuse.
  constexpr std::size_t step = 64 * 1024;
  const std::size_t cap = limit + 1;
  std::string& output = result.bytes;
  std::size_t written = 0;
  bool any_input = false;
  bool member_open = false;  // inside a gzip member that has not ended yet
  auto fail = [&](std::string error) {
    result.outcome = Inflated::Outcome::malformed;
    result.error = std::move(error);
    output = std::string();
    return result;
  };
  for (const auto& slice : slices) {
    stream.next_in = const_cast<Bytef*>(slice.begin());
    stream.avail_in = static_cast<uInt>(slice.size());
    while (stream.avail_in > 0 && written < cap) {
      any_input = true;
      // Several members in a row are one valid gzip text (RFC 1952).
      if (!member_open) {
        if (inflateReset(&stream) != Z_OK) throw std::bad_alloc();
        member_open = true;
      }
      if (written == output.size()) output.resize(std::min(cap, output.size() + step));
      stream.next_out = reinterpret_cast<Bytef*>(output.data()) + written;
      stream.avail_out = static_cast<uInt>(output.size() - written);
      const int status = inflate(&stream, Z_NO_FLUSH);
      written = output.size() - stream.avail_out;
      if (status == Z_STREAM_END) {
        member_open = false;
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        return fail(stream.msg ? stream.msg : "invalid gzip data");
      }
    }
    if (written >= cap) break;
  }
  if (written > limit) {
    result.outcome = Inflated::Outcome::too_large;
    result.length = written;
    output = std::string();
    return result;
  }
  if (member_open || !any_input) return fail("unexpected end of gzip data");
  output.resize(written);
  return result;
}

// grpc++ offers no setter for grpc-core's internal "already compressed" write flag, which grpc-core
// accepts from applications; WriteOptions keeps its flags as its first member.
#if GRPC_CPP_VERSION_MAJOR != 1 || GRPC_CPP_VERSION_MINOR != 51
#error "the write flags below match grpc 1.51 only"
#endif
static_assert(std::is_standard_layout_v<grpc::WriteOptions>);
constexpr std::uint32_t write_internal_compress = 0x80000000u;  // GRPC_WRITE_INTERNAL_COMPRESS

grpc::WriteOptions precompressed_write() {
  grpc::WriteOptions options;
  options.set_no_compression();
  *reinterpret_cast<std::uint32_t*>(&options) |= write_internal_compress;
  return options;
}

void append_metadata(Metadata& target, const std::multimap<grpc::string_ref, grpc::string_ref>& source) {
  for (const auto& [key, value] : source) {
    target.push_back({std::string(key.data(), key.size()), std::string(value.data(), value.size())});
  }
}

bool is_valid_metadata_key(std::string_view key) noexcept {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool is_valid_metadata_value(std::string_view key, std::string_view value) noexcept {
  if (key.size() >= 4 && key.substr(key.size() - 4) == "-bin") return true;
  for (char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool is_sendable_metadata(const MetadataEntry& entry) noexcept {
  const std::string_view key = entry.key;
  if (!is_valid_metadata_key(key) || !is_valid_metadata_value(key, entry.value)) return false;
  if (key == "te" || key == "user-agent" || key == "content-type") return false;
  // grpc-core owns every "grpc-" header (status, message, encodings, timeout).
  return key.substr(0, 5) != "grpc-";
}

grpc::Status to_grpc_status(const CallStatus& status) {
  return grpc::Status(static_cast<grpc::StatusCode>(status.code), status.message, status.details);
}

CallStatus from_grpc_status(const grpc::Status& status) {
  CallStatus result;
  result.code = static_cast<StatusCode>(status.error_code());
  result.message = status.error_message();
  result.details = status.error_details();
  return result;
}

// Deliberately never freed (and reachable from a static, so not a leak): a callback call on this
// channel makes it take the shared callback queue, which it then keeps until the process ends. The
// call fails at once, its deadline having passed, and nothing listens on the discard port anyway.
struct HeldCallbackQueue {
  std::shared_ptr<grpc::Channel> channel = grpc::CreateChannel("127.0.0.1:9", grpc::InsecureChannelCredentials());
  grpc::GenericStub stub{channel};
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;

  HeldCallbackQueue() {
    grpc::Slice empty_message(std::string{});
    request = grpc::ByteBuffer(&empty_message, 1);
    context.set_deadline(std::chrono::system_clock::now() - std::chrono::seconds(1));
    stub.UnaryCall(&context, "/quennet.Hold/Queue", grpc::StubOptions(), &request, &response, [](grpc::Status) {});
  }
};

// At namespace scope with external linkage, so the pointer stays in memory where leak checkers
// find it.
extern HeldCallbackQueue* held_callback_queue;
HeldCallbackQueue* held_callback_queue = nullptr;

void hold_callback_queue() {
  static std::once_flag once;
  std::call_once(once, [] {
    route_core_logs();
    // Debian's abseil is built with its debug checks, which record every lock of grpc-core's
    // mutexes in one lock-order graph behind one global lock: every call of every thread queued
    // there (a relay's fan-out of one update to a thousand children took seconds of CPU).
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    held_callback_queue = new HeldCallbackQueue;
  });
}

}  // namespace quennet::rpc::detail
