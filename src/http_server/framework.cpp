#include "http_server/framework.hpp"

#include <charconv>
#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/json/memory_resource.hpp>
#include <boost/json/storage_ptr.hpp>

#include "http_server/detail/content_decoding.hpp"
#include "http_server/head_memory.hpp"
#include "http_server/header_text.hpp"
#include "http_server/responses.hpp"
#include "text/text.hpp"

namespace quennet::http_server {

namespace http = boost::beast::http;

namespace {

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// A body already in memory, as when a request is handed over whole.
class BodyInMemory : public RequestBody {
 public:
  explicit BodyInMemory(const Request& request) : request_(request) {}
  std::optional<std::uint64_t> declared_length() const override {
    auto found = request_.find(http::field::content_length);
    if (found == request_.end()) return std::nullopt;
    std::string_view value = found->value();
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error != std::errc{} || end != value.data() + value.size()) return std::nullopt;
    return length;
  }
  std::uint64_t server_limit() const override { return json_body_limit; }
  std::optional<BodyReadResult> read_now(std::uint64_t limit) override {
    if (request_.body().size() > limit) return BodyReadResult{BodyReadStatus::too_large, {}};
    return BodyReadResult{};
  }
  boost::asio::awaitable<BodyReadResult> read(std::uint64_t limit) override { co_return *read_now(limit); }

 private:
  const Request& request_;
};

// One request's document: values are taken from an inline buffer, enough for a usual body, then from
// blocks taken as needed, and none is freed on its own. The document ends with its request, so
// its storage is not shared: its values count no references to it and are dropped at once rather
// than destroyed one by one, and the arena is emptied and kept for a later request of its worker.
// The bump allocation is the head lines' own, taken here without a second call through Boost.JSON's
// monotonic resource.
class RequestArena final : public boost::json::memory_resource {
 public:
  // Frees the blocks taken beyond the inline buffer, and starts again as new: the blocks a large body
  // needed set no size for the blocks of later ones.
  void empty() { memory_.reset(); }

 private:
  void* do_allocate(std::size_t size, std::size_t alignment) override { return memory_.allocate(size, alignment); }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }

  HeadMemory memory_;
};

// The framework's own answer to a refused request.
void refuse(std::optional<Response>& answer, http::status status, std::string text) {
  answer.emplace(text_response(status, std::move(text)));
}

std::string exceeded_limit_text() {
  return "JSON payload has exceeded limit (" + std::to_string(json_body_limit) + " bytes).";
}

}  // namespace

bool is_json_media_type(std::string_view content_type) {
  // What nearly every client sends, settled without taking it apart.
  if (content_type == "application/json") return true;
  std::string_view media = text::trim_blanks(content_type.substr(0, content_type.find(';')));
  auto slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = media.substr(0, slash);
  std::string_view subtype = media.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  return text::ends_with_ignoring_ascii_case(subtype, "+json") ||
         (subtype.size() == 4 && text::ends_with_ignoring_ascii_case(subtype, "json"));
}

namespace {

// Several Content-Encoding lines form one list in their order; joined (into `joined`) only in that
// rare case.
std::string_view content_encoding(const Request& request, std::string& joined) {
  auto first_coding = request.end();
  bool several = false;
  for (auto line = request.begin(); line != request.end(); ++line) {
    if (line->name() != http::field::content_encoding) continue;
    if (first_coding == request.end()) {
      first_coding = line;
    } else {
      several = true;
    }
  }
  if (first_coding == request.end()) return {};
  if (!several) return first_coding->value();
  for (auto line = first_coding; line != request.end(); ++line) {
    if (line->name() != http::field::content_encoding) continue;
    if (!joined.empty()) joined += ", ";
    joined += line->value();
  }
  return joined;
}

class ScratchPool;

// What a request in flight holds outside any coroutine's frame: the context the handler receives
// and, for a JSON body, the arena of its document. Held in a frame, the context (its path parameters
// and query values with their strings) made the frame larger than the largest that Asio recycles
// (about a kilobyte), so every request allocated and freed it; a worker keeps these between
// requests instead. The request's body holds its scratch until the request ends, so the handler's
// coroutine is handed to the server as it is, with no coroutine of the framework's around it.
struct RequestScratch final : RequestHold {
  ScratchPool* pool = nullptr;
  std::optional<RequestContext> context;
  std::unique_ptr<RequestArena> arena;  // made on the first request that reads a JSON body
  bool arena_used = false;
  // The body's content coding as the head gave it (a chunked body's trailer lines are not kept),
  // found once for both checks: before and after the body arrives. Several Content-Encoding lines
  // are joined in `joined_codings`.
  std::string_view content_encoding;
  std::string joined_codings;

  RequestArena& take_arena() {
    if (!arena) arena = std::make_unique<RequestArena>();
    arena_used = true;
    return *arena;
  }
  // Hands the scratch back to its pool; the document is dropped before its arena is emptied.
  void release() noexcept override;
};

// The scratches of one worker: those of requests not in flight wait here, as many as its requests
// in flight at most, and each comes back when its request ends.
class ScratchPool {
 public:
  RequestScratch& acquire(Request& request) {
    std::unique_ptr<RequestScratch> scratch;
    if (spare_.empty()) {
      scratch = std::make_unique<RequestScratch>();
    } else {
      scratch = std::move(spare_.back());
      spare_.pop_back();
    }
    // Space for every scratch in use to come back without allocating.
    spare_.reserve(spare_.size() + in_use_ + 1);
    scratch->pool = this;
    scratch->context.emplace(request);
    ++in_use_;
    return *scratch.release();
  }

  void release(RequestScratch& scratch) noexcept {
    --in_use_;
    spare_.push_back(std::unique_ptr<RequestScratch>(&scratch));  // within the capacity reserved by acquire()
  }

 private:
  std::vector<std::unique_ptr<RequestScratch>> spare_;
  std::size_t in_use_ = 0;
};

void RequestScratch::release() noexcept {
  context.reset();
  content_encoding = {};
  joined_codings.clear();
  if (arena_used) {
    arena->empty();
    arena_used = false;
  }
  pool->release(*this);
}

boost::asio::awaitable<Response> answer_at_once(Response answer) { co_return std::move(answer); }

}  // namespace

}  // namespace quennet::http_server

// The arena frees nothing on its own: its values need no destruction.
template <>
struct boost::json::is_deallocate_trivial<quennet::http_server::RequestArena> : std::true_type {};

namespace quennet::http_server {

struct RoutedApplication::Impl {
  Router router;
  JsonReader json_reader;
  std::string decoded;  // reused between requests: the worker reads one body at a time
  ScratchPool scratches;

  // A request whose body came with its head (or that needs none) is read and checked here without
  // a coroutine, and the server is handed the handler's coroutine itself (or the framework's answer).
  boost::asio::awaitable<Response> serve(Request& request, RequestBody& body);
  // The rest, once the body has been waited for.
  boost::asio::awaitable<Response> read_then_serve(RequestScratch& scratch, const Route& route, RequestBody& body);
  // Finds the route and reads the query and the head's body fields into the scratch's context; sets
  // `answer` to the framework's answer when the request is refused.
  void prepare(RequestScratch& scratch, const RequestBody& body, const Route*& route, std::optional<Response>& answer);
  // Decodes and reads the JSON body into the scratch's context once it has been read; sets `answer`
  // to the framework's answer when it is refused.
  void take_body(RequestScratch& scratch, const Route& route, const BodyReadResult& read,
                 std::optional<Response>& answer);
};

RoutedApplication::RoutedApplication(Router router) : impl_(std::make_unique<Impl>()) {
  impl_->router = std::move(router);
}

RoutedApplication::~RoutedApplication() = default;

boost::asio::awaitable<Response> RoutedApplication::handle(Request& request) {
  BodyInMemory body(request);
  co_return co_await impl_->serve(request, body);
}

// Handed on without a coroutine of its own: one frame less per request.
boost::asio::awaitable<Response> RoutedApplication::serve(Request& request, RequestBody& body) {
  return impl_->serve(request, body);
}

boost::asio::awaitable<Response> RoutedApplication::Impl::serve(Request& request, RequestBody& body) {
  RequestScratch& scratch = scratches.acquire(request);
  body.hold_until_end(scratch);
  const Route* route = nullptr;
  std::optional<Response> answer;
  prepare(scratch, body, route, answer);
  if (!answer && route->extraction.json_body) {
    // Usually the body came with the head, and no waiting is needed to take it.
    const std::optional<BodyReadResult> read = body.read_now(json_body_limit);
    if (!read) return read_then_serve(scratch, *route, body);
    take_body(scratch, *route, *read, answer);
  }
  if (answer) return answer_at_once(std::move(*answer));
  return route->handler(*scratch.context);
}

boost::asio::awaitable<Response> RoutedApplication::Impl::read_then_serve(RequestScratch& scratch, const Route& route,
                                                                          RequestBody& body) {
  const BodyReadResult read = co_await body.read(json_body_limit);
  std::optional<Response> answer;
  take_body(scratch, route, read, answer);
  if (answer) co_return std::move(*answer);
  co_return co_await route.handler(*scratch.context);
}

void RoutedApplication::Impl::prepare(RequestScratch& scratch, const RequestBody& body, const Route*& route,
                                      std::optional<Response>& answer) {
  RequestContext& context = *scratch.context;
  const Request& request = context.request;
  std::string_view target = request.target();
  auto question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);

  route = router.match(request.method(), path, context.path);
  if (!route) {
    answer.emplace(empty_response(http::status::not_found));
    return;
  }
  if (route->extraction.query) {
    auto result = read_query(query, *route->extraction.query);
    if (!result.ok()) {
      return refuse(answer, http::status::bad_request, "Query deserialize error: " + result.error);
    }
    context.query = std::move(result.values);
  }
  if (!route->extraction.json_body) return;

  const std::optional<std::string_view> content_type = first_header_value(request, http::field::content_type);
  if (!content_type || !is_json_media_type(*content_type)) {
    return refuse(answer, http::status::bad_request, "Content type error");
  }
  if (auto declared = body.declared_length(); declared && *declared > json_body_limit) {
    return refuse(answer, http::status::payload_too_large,
                  "JSON payload (" + std::to_string(*declared) +
                      " bytes) is larger than allowed (limit: " + std::to_string(json_body_limit) + " bytes).");
  }
  scratch.content_encoding = content_encoding(request, scratch.joined_codings);
  if (has_too_many_codings(scratch.content_encoding)) {
    return refuse(answer, http::status::bad_request,
                  "Error that occur during reading payload: " + too_many_codings_error());
  }
}

void RoutedApplication::Impl::take_body(RequestScratch& scratch, const Route& route, const BodyReadResult& read,
                                        std::optional<Response>& answer) {
  RequestContext& context = *scratch.context;
  const Request& request = context.request;
  const std::string_view encoding = scratch.content_encoding;
  const bool encoded = !encoding.empty() && needs_decoding(encoding);
  if (read.status == BodyReadStatus::too_large) {
    // Uncompressed, the body as it arrives is the JSON text itself.
    return refuse(
        answer, http::status::payload_too_large,
        encoded ? "Error that occur during reading payload: A payload reached size limit." : exceeded_limit_text());
  }
  if (read.status == BodyReadStatus::failed) {
    return refuse(answer, http::status::bad_request, "Error that occur during reading payload: " + read.error);
  }

  std::string_view text = request.body();
  if (encoded) {
    auto decoded_result = decode_body(encoding, request.body(), json_body_limit, decoded);
    if (decoded_result.status == DecodeStatus::too_large) {
      return refuse(answer, http::status::payload_too_large, exceeded_limit_text());
    }
    if (decoded_result.status == DecodeStatus::failed) {
      return refuse(answer, http::status::bad_request,
                    "Error that occur during reading payload: " + decoded_result.error);
    }
    text = decoded;
  }
  auto parsed = json_reader.read(text, *route.extraction.json_body, boost::json::storage_ptr(&scratch.take_arena()));
  if (encoded) {
    decoded.clear();
    if (decoded.capacity() > 64 * 1024) decoded.shrink_to_fit();
  }
  if (!parsed.ok()) {
    return refuse(answer, http::status::bad_request, "Json deserialize error: " + parsed.error);
  }
  // Constructed in place from the document, not assigned: an assignment into a value of other
  // storage would copy the whole document out of its arena.
  std::destroy_at(&context.body);
  std::construct_at(&context.body, std::move(parsed.document));
}

}  // namespace quennet::http_server
