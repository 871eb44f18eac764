/*
 * Decodes a request body compressed with the codings named in its Content-Encoding value, with
 * each stage's output capped at a limit. decode_body first refuses a list longer than
 * max_content_codings, then takes the known codings from codings_of and undoes them
 * last-applied-first through decode_one, feeding each stage's output to the next. Each decoder
 * writes through Output, which grows the string one step at a time and reports once the output
 * passes the limit, so a small compressed body cannot expand without bound. On any failure the
 * caller's string is cleared and the status with its message is returned.
 */
#include "http_server/detail/content_decoding.hpp"

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include "text/text.hpp"

namespace quennet::http_server {

namespace {

// coding_of maps every token not named here, including an unknown one, to identity, which leaves
// the bytes as they are.
enum class Coding { identity, gzip, deflate, brotli, zstd };

// Frames of a window this large need more memory than any body within the limit justifies.
constexpr int zstd_window_log_max = 23;
// Each prepare() adds this much room, and wrote() trims the string back to what the decoder
// actually wrote.
constexpr std::size_t output_step = 16 * 1024;

Coding coding_of(std::string_view token) {
  if (text::equals_ignoring_ascii_case(token, "gzip")) return Coding::gzip;
  if (text::equals_ignoring_ascii_case(token, "deflate")) return Coding::deflate;
  if (text::equals_ignoring_ascii_case(token, "br")) return Coding::brotli;
  if (text::equals_ignoring_ascii_case(token, "zstd")) return Coding::zstd;
  return Coding::identity;
}

// The codings that change the bytes, in the order they were applied.
std::vector<Coding> codings_of(std::string_view content_encoding) {
  std::vector<Coding> codings;
  // For example "gzip, identity ,br" gives gzip then brotli, while an empty value or one of only
  // commas and blanks gives none.
  while (!content_encoding.empty()) {
    auto comma = content_encoding.find(',');
    Coding coding = coding_of(text::trim_blanks(content_encoding.substr(0, comma)));
    if (coding != Coding::identity) codings.push_back(coding);
    if (comma == std::string_view::npos) break;
    content_encoding.remove_prefix(comma + 1);
  }
  return codings;
}

// Grows `out` by one step and returns where the decoder may write, or null when `out` already
// holds more than the limit.
class Output {
 public:
  // Clearing here means each decoder starts from an empty string, whatever the caller passed in.
  Output(std::string& out, std::size_t limit) : out_(out), limit_(limit) { out_.clear(); }
  // Space for the next write; the string is trimmed to what was written by finish().
  char* prepare(std::size_t& size) {
    used_ = out_.size();
    // used_ is kept so that wrote() can cut off the unused tail of this step.
    out_.resize(used_ + output_step);
    size = output_step;
    return out_.data() + used_;
  }
  // Records that `written` bytes of the last prepared space hold output; false once past the limit.
  bool wrote(std::size_t written) {
    out_.resize(used_ + written);
    // The string may pass the limit by less than one step before this returns false; callers stop
    // at the first false.
    return out_.size() <= limit_;
  }

 private:
  std::string& out_;
  std::size_t limit_;
  std::size_t used_ = 0;
};

DecodeResult too_large() { return {DecodeStatus::too_large, {}}; }
DecodeResult failed(std::string error) { return {DecodeStatus::failed, std::move(error)}; }

DecodeResult inflate_body(bool gzip, std::string_view raw, std::size_t limit, std::string& out) {
  const char* name = gzip ? "gzip" : "deflate";
  z_stream stream{};
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer; plain MAX_WBITS expects a
  // zlib-wrapped deflate stream.
  if (inflateInit2(&stream, gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) {
    return failed(std::string(name) + " decoder could not start");
  }
  // The guard calls inflateEnd on every return once initialisation has succeeded.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  stream.avail_in = static_cast<uInt>(raw.size());
  Output output(out, limit);
  for (;;) {
    std::size_t size = 0;
    char* space = output.prepare(size);
    stream.next_out = reinterpret_cast<Bytef*>(space);
    stream.avail_out = static_cast<uInt>(size);
    int status = inflate(&stream, Z_NO_FLUSH);
    // Checked before the status, so output past the limit counts as too large even when the stream
    // also ends or is corrupt.
    if (!output.wrote(size - stream.avail_out)) return too_large();
    if (status == Z_STREAM_END) {
      if (stream.avail_in == 0) return {};
      // A gzip body may hold several members one after the other.
      if (!gzip) return failed("deflate stream is followed by unexpected data");
      // The reset keeps the unread input, and the next round decodes the following member into the
      // same output.
      if (inflateReset(&stream) != Z_OK) return failed("gzip decoder could not continue");
      continue;
    }
    if (status == Z_OK) continue;
    // Each round offers fresh space, so no progress means the input ran out.
    if (status == Z_BUF_ERROR) return failed(std::string(name) + " stream ends before its end marker");
    std::string error = std::string("corrupt ") + name + " stream";
    if (stream.msg) error.append(": ").append(stream.msg);
    return failed(std::move(error));
  }
}

DecodeResult brotli_body(std::string_view raw, std::size_t limit, std::string& out) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return failed("br decoder could not start");
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(raw.data());
  std::size_t available_in = raw.size();
  Output output(out, limit);
  for (;;) {
    std::size_t size = 0;
    auto* next_out = reinterpret_cast<std::uint8_t*>(output.prepare(size));
    std::size_t available_out = size;
    auto result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    if (!output.wrote(size - available_out)) return too_large();
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // A complete stream must use every byte; anything left over is refused.
        if (available_in != 0) return failed("br stream is followed by unexpected data");
        return {};
      // The decoder filled this step, so the next round offers a fresh one.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: return failed("br stream ends before its end marker");
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return failed(std::string("corrupt br stream: ") +
                      BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
  }
}

DecodeResult zstd_body(std::string_view raw, std::size_t limit, std::string& out) {
  std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!context) return failed("zstd decoder could not start");
  // A frame that declares a larger window then fails with an error instead of allocating for it.
  ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, zstd_window_log_max);
  ZSTD_inBuffer input{raw.data(), raw.size(), 0};
  Output output(out, limit);
  // An empty body holds no frame at all, so it is refused before any round.
  if (raw.empty()) return failed("zstd stream ends before its end marker");
  for (;;) {
    std::size_t size = 0;
    char* space = output.prepare(size);
    ZSTD_outBuffer buffer{space, size, 0};
    std::size_t consumed_before = input.pos;
    std::size_t pending = ZSTD_decompressStream(context.get(), &buffer, &input);
    if (ZSTD_isError(pending)) {
      // Trims the space prepared for this round, so the string holds only what was decoded.
      output.wrote(0);
      return failed(std::string("corrupt zstd stream: ") + ZSTD_getErrorName(pending));
    }
    if (!output.wrote(buffer.pos)) return too_large();
    // Done once the last frame is complete and every byte is used; a round that moves nothing
    // means the stream stops inside a frame.
    if (pending == 0 && input.pos == input.size) return {};
    if (input.pos == consumed_before && buffer.pos == 0) return failed("zstd stream ends before its end marker");
  }
}

// Identity copies the input unchanged; decode_body only passes codings from codings_of, which
// leaves identity out.
DecodeResult decode_one(Coding coding, std::string_view raw, std::size_t limit, std::string& out) {
  switch (coding) {
    case Coding::gzip: return inflate_body(true, raw, limit, out);
    case Coding::deflate: return inflate_body(false, raw, limit, out);
    case Coding::brotli: return brotli_body(raw, limit, out);
    case Coding::zstd: return zstd_body(raw, limit, out);
    case Coding::identity: break;
  }
  out.assign(raw);
  return {};
}

}  // namespace

// Every non-blank token counts, identity and unknown ones included, so "gzip,,br" counts two; the
// scan stops as soon as the count passes the maximum.
bool has_too_many_codings(std::string_view content_encoding) {
  std::size_t listed = 0;
  while (!content_encoding.empty()) {
    auto comma = content_encoding.find(',');
    if (!text::trim_blanks(content_encoding.substr(0, comma)).empty() && ++listed > max_content_codings) return true;
    if (comma == std::string_view::npos) break;
    content_encoding.remove_prefix(comma + 1);
  }
  return false;
}

std::string too_many_codings_error() { return "more than " + std::to_string(max_content_codings) + " content codings"; }

// True only when some token names gzip, deflate, br or zstd.
bool needs_decoding(std::string_view content_encoding) { return !codings_of(content_encoding).empty(); }

DecodeResult decode_body(std::string_view content_encoding, std::string_view raw, std::size_t limit, std::string& out) {
  // Checked before codings_of, so a very long list is refused without building its vector.
  if (has_too_many_codings(content_encoding)) {
    out.clear();
    return failed(too_many_codings_error());
  }
  auto codings = codings_of(content_encoding);
  if (codings.empty()) {
    out.assign(raw);
    return {};
  }
  std::string intermediate;
  // Codings are undone in reverse: for "gzip, br", brotli is decoded first from raw, then gzip
  // from that output.
  for (std::size_t remaining = codings.size(); remaining > 0; --remaining) {
    std::string_view input = remaining == codings.size() ? raw : std::string_view(intermediate);
    std::string decoded;
    // The limit applies to every stage, so intermediate output is bounded as well.
    auto result = decode_one(codings[remaining - 1], input, limit, decoded);
    if (result.status != DecodeStatus::decoded) {
      out.clear();
      return result;
    }
    intermediate = std::move(decoded);
  }
  out = std::move(intermediate);
  return {};
}

}  // namespace quennet::http_server
