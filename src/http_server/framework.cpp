#include "http_server/framework.hpp"

#include <charconv>
#include <cstddef>
#include <iterator>
#include <string>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/storage_ptr.hpp>

#include "http_server/content_decoding.hpp"
#include "http_server/responses.hpp"
#include "text/text.hpp"

namespace quennet::http_server {

namespace http = boost::beast::http;

namespace {

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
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

// One request's document: an arena with room inside for the values of a usual body, so that the
// document costs a single allocation, freed with the last value that uses it.
class RequestArena final : public boost::json::memory_resource {
 public:
  RequestArena() : arena_(space_, sizeof space_) {}

 private:
  void* do_allocate(std::size_t size, std::size_t alignment) override { return arena_.allocate(size, alignment); }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }

  alignas(std::max_align_t) unsigned char space_[1024];
  boost::json::monotonic_resource arena_;
};

Response framework_answer(http::status status, std::string text) { return text_response(status, std::move(text)); }

std::string exceeded_limit_text() {
  return "JSON payload has exceeded limit (" + std::to_string(json_body_limit) + " bytes).";
}

}  // namespace

bool is_json_media_type(std::string_view content_type) {
  std::string_view media = text::trim_blanks(content_type.substr(0, content_type.find(';')));
  auto slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = media.substr(0, slash);
  std::string_view subtype = media.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  return text::ends_with_ignoring_ascii_case(subtype, "+json") ||
         (subtype.size() == 4 && text::ends_with_ignoring_ascii_case(subtype, "json"));
}

struct RoutedApplication::Impl {
  Router router;
  JsonReader json_reader;
  std::string decoded;  // reused between requests: the worker reads one body at a time

  boost::asio::awaitable<Response> serve(Request& request, RequestBody& body);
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
  std::string_view target = request.target();
  auto question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);

  auto match = router.match(request.method(), path);
  if (!match) co_return empty_response(http::status::not_found);
  const Route& route = *match->route;
  QueryValues query_values;
  if (route.extraction.query) {
    auto result = read_query(query, *route.extraction.query);
    if (!result.ok()) {
      co_return framework_answer(http::status::bad_request, "Query deserialize error: " + result.error);
    }
    query_values = std::move(result.values);
  }
  // The document is moved into the context as it is built: assigned to a value of other storage,
  // it would be copied out of its arena.
  std::optional<boost::json::value> document;

  if (route.extraction.json_body) {
    auto content_type = request.find(http::field::content_type);
    if (content_type == request.end() || !is_json_media_type(content_type->value())) {
      co_return framework_answer(http::status::bad_request, "Content type error");
    }
    if (auto declared = body.declared_length(); declared && *declared > json_body_limit) {
      co_return framework_answer(http::status::payload_too_large,
                                 "JSON payload (" + std::to_string(*declared) + " bytes) is larger than allowed (limit: " +
                                     std::to_string(json_body_limit) + " bytes).");
    }
    // Several Content-Encoding lines form one list in their order; joined only in that rare case.
    std::string_view encoding;
    std::string joined_encodings;
    auto [first_coding, end_codings] = request.equal_range(http::field::content_encoding);
    if (first_coding != end_codings) {
      encoding = first_coding->value();
      if (std::next(first_coding) != end_codings) {
        for (auto line = first_coding; line != end_codings; ++line) {
          if (!joined_encodings.empty()) joined_encodings += ", ";
          joined_encodings += line->value();
        }
        encoding = joined_encodings;
      }
    }
    if (has_too_many_codings(encoding)) {
      co_return framework_answer(http::status::bad_request,
                                 "Error that occur during reading payload: " + too_many_codings_error());
    }
    bool encoded = needs_decoding(encoding);

    // Usually the body came with the head, and no coroutine is needed to take it.
    std::optional<BodyReadResult> read = body.read_now(json_body_limit);
    if (!read) read = co_await body.read(json_body_limit);
    if (read->status == BodyReadStatus::too_large) {
      // Uncompressed, the body as it arrives is the JSON text itself.
      co_return framework_answer(http::status::payload_too_large,
                                 encoded ? "Error that occur during reading payload: A payload reached size limit."
                                         : exceeded_limit_text());
    }
    if (read->status == BodyReadStatus::failed) {
      co_return framework_answer(http::status::bad_request, "Error that occur during reading payload: " + read->error);
    }

    std::string_view text = request.body();
    if (encoded) {
      auto decoded_result = decode_body(encoding, request.body(), json_body_limit, decoded);
      if (decoded_result.status == DecodeStatus::too_large) {
        co_return framework_answer(http::status::payload_too_large, exceeded_limit_text());
      }
      if (decoded_result.status == DecodeStatus::failed) {
        co_return framework_answer(http::status::bad_request,
                                   "Error that occur during reading payload: " + decoded_result.error);
      }
      text = decoded;
    }
    auto parsed =
        json_reader.read(text, *route.extraction.json_body, boost::json::make_shared_resource<RequestArena>());
    if (encoded) {
      decoded.clear();
      if (decoded.capacity() > 64 * 1024) decoded.shrink_to_fit();
    }
    if (!parsed.ok()) {
      co_return framework_answer(http::status::bad_request, "Json deserialize error: " + parsed.error);
    }
    document.emplace(std::move(parsed.document));
  }

  RequestContext context{request, std::move(match->parameters), std::move(query_values),
                         std::move(document).value_or(boost::json::value())};
  co_return co_await route.handler(context);
}

}  // namespace quennet::http_server
