/*
 * Starts a real HttpServer on a loopback port with a small test router, sends raw request bytes
 * over sockets, and compares the exact status, head lines and body that come back. The test routes
 * only echo what the framework handed them: the parsed JSON body, a query field, a path parameter,
 * the body's size. Each answer thus shows what was decoded, refused or passed through before a
 * handler ran. Helpers build compressed bodies, chunked framings and POST requests. Fixtures with
 * a long request time-out check that limits cut hostile input while the worker keeps serving, and
 * the last tests call RoutedApplication::handle directly, with no socket.
 */
#include "http_server/framework.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "http_server/http_server.hpp"
#include "http_server/responses.hpp"
#include "request_shapes.hpp"

namespace quennet::http_server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The query fields the bulk route takes. A route given this shape refuses a field named twice.
constexpr std::string_view bulk_query_fields[] = {"flagConfigEtag", "flagConfigLastModified"};
constexpr QueryShape bulk_query{bulk_query_fields};

// Handlers that show what the framework gave them.
Router test_routes() {
  // Each route echoes one thing the framework parsed, so the answer body shows what the handler
  // received.
  Router router;
  router.add(http::verb::get, "/health",
             [](RequestContext&) -> asio::awaitable<Response> { co_return text_response(http::status::ok, "ok"); });
  // Serializes the parsed body again, so the answer shows which members the parser kept and in
  // what order.
  router.add(http::verb::post, "/evaluate",
             [](RequestContext& context) -> asio::awaitable<Response> {
               co_return json_response(http::status::ok, boost::json::serialize(context.body));
             },
             {.json_body = &test_shapes::evaluate_request});
  // Answers with the flagConfigEtag query value, or "-" when it is absent, and the targetingKey of
  // the checked body.
  router.add(http::verb::post, "/ofrep/v1/evaluate/flags",
             [](RequestContext& context) -> asio::awaitable<Response> {
               auto etag = context.query.get("flagConfigEtag");
               std::string text = "etag=" + std::string(etag.value_or("-")) + " targetingKey=" +
                                  std::string(context.body.at("context").at("targetingKey").as_string());
               co_return text_response(http::status::ok, std::move(text));
             },
             {.query = &bulk_query, .json_body = &test_shapes::ofrep_request});
  // Answers with the decoded {key} path segment and the size of the request body as the handler
  // sees it.
  router.add(http::verb::post, "/ofrep/v1/evaluate/flags/{key}",
             [](RequestContext& context) -> asio::awaitable<Response> {
               std::string text = "key=" + std::string(*context.path.get("key")) +
                                  " body=" + std::to_string(context.request.body().size());
               co_return text_response(http::status::ok, std::move(text));
             },
             {.json_body = &test_shapes::ofrep_request});
  return router;
}

// raw keeps the whole received text for failure messages; the other fields stay at their defaults
// when it cannot be parsed.
struct Answer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  std::string raw;
};

// Reads the status from offset 9, just after "HTTP/1.1 ", and splits each head line at its first
// colon, skipping the colon and one space. With no blank line ending the head, or with fewer than
// 12 bytes, the status stays 0 and nothing else is parsed. An empty reply therefore fails the
// status checks instead of throwing.
Answer parse_answer(const std::string& raw) {
  Answer answer;
  answer.raw = raw;
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.size() < 12) return answer;
  answer.status = static_cast<unsigned>(std::stoi(raw.substr(9, 3)));
  std::size_t line_start = raw.find("\r\n") + 2;
  while (line_start < head_end) {
    auto line_end = raw.find("\r\n", line_start);
    std::string line = raw.substr(line_start, line_end - line_start);
    auto colon = line.find(':');
    answer.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    line_start = line_end + 2;
  }
  answer.body = raw.substr(head_end + 4);
  return answer;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The head each plain-text refusal must carry: exactly these three lines, in this order.
Headers plain_text_headers(std::size_t length) {
  return {{"content-type", "text/plain; charset=utf-8"},
          {"content-length", std::to_string(length)},
          {"connection", "close"}};
}

// Writes one gzip member; window bits 16 + MAX_WBITS select the gzip wrapper. The output is sized
// past deflateBound so that one Z_FINISH call ends the stream. Level 0 stores the data without
// shrinking it, which lets a test send a compressed body as long as its input.
std::string gzip(std::string_view data, int level = Z_BEST_COMPRESSION) {
  z_stream stream{};
  deflateInit2(&stream, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A zlib-wrapped deflate stream at level 9, the form accepted for "deflate"; raw deflate appears
// below only as a refusal.
std::string zlib_deflate(std::string_view data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(), 9);
  out.resize(size);
  return out;
}

// One Brotli stream at default quality and window. size starts at the worst case and is cut to
// what was written.
std::string brotli(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(size, '\0');
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                        reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

std::string zstd(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

// Any name other than gzip, deflate or br gets zstd.
std::string encode(std::string_view encoding, std::string_view data) {
  if (encoding == "gzip") return gzip(data);
  if (encoding == "deflate") return zlib_deflate(data);
  if (encoding == "br") return brotli(data);
  return zstd(data);
}

// An OFREP body of exactly `size` bytes.
std::string ofrep_body_of_size(std::size_t size) {
  std::string head = R"({"context":{"targetingKey":"user","pad":")";
  std::string tail = R"("}})";
  // Head and tail together are 44 bytes, so size must be at least 44. For json_body_limit, 2 097
  // 152 as the messages below show, the padding is 2 097 108 'a' characters.
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// Every request asks the server to close after answering, so reading to the end of the stream
// collects exactly one answer. An empty content_type sends no Content-Type line. extra_headers are
// inserted as given and must end each line with CRLF.
std::string post(std::string_view target, std::string_view content_type, std::string_view body,
                 std::string_view extra_headers = "") {
  std::string request = "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  if (!content_type.empty()) request += "Content-Type: " + std::string(content_type) + "\r\n";
  request += std::string(extra_headers);
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  return request;
}

// Cuts the body into 64 KiB chunks, each led by its size in lower-case hex. A 70 000-byte body
// becomes "10000" with 65 536 bytes, then "1170" with the remaining 4 464.
std::string chunked(std::string_view body) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += 65536) {
    auto piece = body.substr(at, 65536);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size;
    out += piece;
    out += "\r\n";
  }
  // The closing zero-size chunk and an empty trailer. Tests that add trailer fields replace its
  // last CRLF.
  return out + "0\r\n\r\n";
}

// Like post, but the body is framed in chunks with no Content-Length, so the server learns its
// size only while reading it.
std::string post_chunked(std::string_view target, std::string_view body, std::string_view extra_headers = "") {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n" +
         std::string(extra_headers) + "\r\n" + chunked(body);
}

class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One worker, so each connection in a test reaches the same worker, and a later good answer
    // shows that worker still serves.
    options_.workers = 1;
    options_.handle_signals = false;
    server_ = std::make_unique<HttpServer>(
        [](asio::any_io_executor) { return std::make_unique<RoutedApplication>(test_routes()); }, options_);
    // Port 0 lets the system pick a free port, read back once bound. bind returns an error code,
    // which must be empty.
    ASSERT_FALSE(server_->bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    port_ = server_->local_endpoint().port();
    // run() is spawned on a context of its own on another thread, and the future carries the error
    // run() ended with.
    outcome_ = std::async(std::launch::async, [this] {
      asio::io_context context;
      std::error_code result;
      asio::co_spawn(context, server_->run(), [&](std::exception_ptr, std::error_code error) { result = error; });
      context.run();
      return result;
    });
  }

  void TearDown() override {
    // get() waits until run() returns, so stop() has to come first.
    server_->stop();
    EXPECT_FALSE(outcome_.get());
  }

  // Client sockets use a context apart from the server's and only blocking calls.
  tcp::socket connect() {
    tcp::socket socket(client_context_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    return socket;
  }

  // Sends the request and reads the answer until the server closes the connection. The write may
  // fail once the server has answered and closed early; the answer is read all the same.
  std::string exchange_raw(const std::string& request) {
    auto socket = connect();
    boost::system::error_code error;
    asio::write(socket, asio::buffer(request), error);
    std::string received;
    // Reads until the end of the stream, which comes because each request carries Connection:
    // close. The end-of-stream error that stops the read is expected and not checked.
    asio::read(socket, asio::dynamic_buffer(received), error);
    return received;
  }

  Answer exchange(const std::string& request) { return parse_answer(exchange_raw(request)); }

  HttpServerOptions options_;
  asio::io_context client_context_;
  std::unique_ptr<HttpServer> server_;
  std::future<std::error_code> outcome_;
  unsigned short port_ = 0;
};

// A raw request and the status and body it must be answered with.
struct ExchangeCase {
  const char* name;
  std::string request;
  unsigned status;
  std::string body;
};

// Refusals come before the handler, as a plain-text 400 or 413. The cases fix the order of checks:
// the query before the content type, and the content type before a declared length. A declared
// Content-Length over the limit is refused, with its size, before any body is read. A body that
// proves too long only while it is read or decoded gets the "exceeded limit" text, while a
// compressed body too long before decoding gets the reading error.
TEST_F(FrameworkTest, RefusesBeforeTheHandlerWithExactPlainTextAnswers) {
  const std::string good = R"({"context":{"targetingKey":"u"}})";
  // One byte past json_body_limit, so its decoded form is refused while its compressed form stays
  // small.
  const std::string bomb = ofrep_body_of_size(json_body_limit + 1);
  // Seeded random bytes, 10 more than the limit, stored at gzip level 0 below, so the body on the
  // wire is itself past the limit.
  std::string random_bytes(json_body_limit + 10, '\0');
  std::mt19937 generator(7);
  for (auto& c : random_bytes) c = static_cast<char>(generator());
  const ExchangeCase cases[] = {
      {"no content type", post("/ofrep/v1/evaluate/flags/f", "", good), 400, "Content type error"},
      {"text/plain", post("/ofrep/v1/evaluate/flags/f", "text/plain", good), 400, "Content type error"},
      {"no subtype", post("/ofrep/v1/evaluate/flags/f", "application", good), 400, "Content type error"},
      {"json-like subtype", post("/ofrep/v1/evaluate/flags/f", "application/jsonp", good), 400, "Content type error"},
      {"declared too long",
       "POST /evaluate HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2097153\r\n\r\n", 413,
       "JSON payload (2097153 bytes) is larger than allowed (limit: 2097152 bytes)."},
      {"declared one byte too long",
       post("/ofrep/v1/evaluate/flags/f", "application/json", ofrep_body_of_size(json_body_limit + 1)), 413,
       "JSON payload (2097153 bytes) is larger than allowed (limit: 2097152 bytes)."},
      {"streamed too long", post_chunked("/ofrep/v1/evaluate/flags/f", ofrep_body_of_size(json_body_limit + 1)), 413,
       "JSON payload has exceeded limit (2097152 bytes)."},
      {"gzip bomb", post("/ofrep/v1/evaluate/flags/f", "application/json", gzip(bomb), "Content-Encoding: gzip\r\n"),
       413, "JSON payload has exceeded limit (2097152 bytes)."},
      {"br bomb", post("/ofrep/v1/evaluate/flags/f", "application/json", brotli(bomb), "Content-Encoding: br\r\n"), 413,
       "JSON payload has exceeded limit (2097152 bytes)."},
      {"zstd bomb streamed", post_chunked("/ofrep/v1/evaluate/flags/f", zstd(bomb), "Content-Encoding: zstd\r\n"), 413,
       "JSON payload has exceeded limit (2097152 bytes)."},
      {"compressed body too long as it arrives",
       post_chunked("/ofrep/v1/evaluate/flags/f", gzip(random_bytes, 0), "Content-Encoding: gzip\r\n"), 413,
       "Error that occur during reading payload: A payload reached size limit."},
      {"truncated gzip",
       post("/ofrep/v1/evaluate/flags/f", "application/json", gzip(good).substr(0, 15), "Content-Encoding: gzip\r\n"),
       400, "Error that occur during reading payload: gzip stream ends before its end marker"},
      {"garbage gzip", post("/ofrep/v1/evaluate/flags/f", "application/json", good, "Content-Encoding: gzip\r\n"), 400,
       "Error that occur during reading payload: corrupt gzip stream: incorrect header check"},
      {"truncated deflate",
       post("/ofrep/v1/evaluate/flags/f", "application/json", zlib_deflate(good).substr(0, 10),
            "Content-Encoding: deflate\r\n"),
       400, "Error that occur during reading payload: deflate stream ends before its end marker"},
      {"raw deflate is not zlib-wrapped",
       post("/ofrep/v1/evaluate/flags/f", "application/json", gzip(good).substr(10), "Content-Encoding: deflate\r\n"),
       400, "Error that occur during reading payload: corrupt deflate stream: incorrect header check"},
      {"truncated br",
       post("/ofrep/v1/evaluate/flags/f", "application/json", brotli(good).substr(0, 8), "Content-Encoding: br\r\n"),
       400, "Error that occur during reading payload: br stream ends before its end marker"},
      {"garbage br",
       post("/ofrep/v1/evaluate/flags/f", "application/json", std::string(40, '\xff'), "Content-Encoding: br\r\n"), 400,
       "Error that occur during reading payload: corrupt br stream: PADDING_2"},
      {"truncated zstd",
       post("/ofrep/v1/evaluate/flags/f", "application/json", zstd(good).substr(0, 12), "Content-Encoding: zstd\r\n"),
       400, "Error that occur during reading payload: zstd stream ends before its end marker"},
      {"garbage zstd", post("/ofrep/v1/evaluate/flags/f", "application/json", good, "Content-Encoding: zstd\r\n"), 400,
       "Error that occur during reading payload: corrupt zstd stream: Unknown frame descriptor"},
      {"bad chunk framing",
       "POST /evaluate HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: "
       "chunked\r\n\r\nzz\r\n",
       400, "Error that occur during reading payload: bad chunk"},
      {"duplicate targetingKey",
       post("/ofrep/v1/evaluate/flags/f", "application/json", R"({"context":{"targetingKey":"a","targetingKey":"b"}})"),
       400, "Json deserialize error: duplicate field `targetingKey` at line 1 column 45"},
      {"targetingKey as a number",
       post("/ofrep/v1/evaluate/flags", "application/json", R"({"context":{"targetingKey":5}})"), 400,
       "Json deserialize error: invalid type: integer `5`, expected a string at line 1 column 28"},
      {"missing bucketingKey", post("/evaluate", "application/json", R"({"flagKey":"f","context":{}})"), 400,
       "Json deserialize error: missing field `bucketingKey` at line 1 column 27"},
      {"empty body", post("/evaluate", "application/json", ""), 400,
       "Json deserialize error: EOF while parsing a value at line 1 column 0"},
      {"duplicate query field",
       post("/ofrep/v1/evaluate/flags?flagConfigEtag=1&flagConfigEtag=2", "application/json", good), 400,
       "Query deserialize error: duplicate field `flagConfigEtag`"},
      {"query read before the content type",
       post("/ofrep/v1/evaluate/flags?flagConfigEtag=1&flagConfigEtag=2", "text/plain", good), 400,
       "Query deserialize error: duplicate field `flagConfigEtag`"},
      {"content type read before the length",
       "POST /evaluate HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 9999999\r\n\r\n", 400,
       "Content type error"},
  };
  for (const auto& c : cases) {
    auto answer = exchange(c.request);
    EXPECT_EQ(answer.status, c.status) << c.name << "\n" << answer.raw.substr(0, 300);
    EXPECT_EQ(answer.body, c.body) << c.name;
    // The refusal's head must hold these lines and no others.
    EXPECT_EQ(answer.headers, plain_text_headers(c.body.size())) << c.name;
  }
}

// Routes match the method and the whole path exactly. A trailing slash, another method or an empty
// {key} segment finds no route, and the answer is a 404 with no body and no content type.
TEST_F(FrameworkTest, AnswersUnmatchedRequestsWith404AndNoBody) {
  const std::string good = R"({"context":{"targetingKey":"u"}})";
  const std::string requests[] = {
      "GET /evaluate HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      post("/evaluate/", "application/json", good),
      "PUT /ofrep/v1/evaluate/flags HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
      "OPTIONS /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET /nowhere?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      post("/ofrep/v1/evaluate/flags/", "application/json", good),
  };
  for (const auto& request : requests) {
    auto answer = exchange(request);
    EXPECT_EQ(answer.status, 404u) << request;
    EXPECT_EQ(answer.body, "") << request;
    EXPECT_EQ(answer.headers, (Headers{{"content-length", "0"}, {"connection", "close"}})) << request;
  }
}

// Each coding is undone up to exactly json_body_limit decoded bytes. The target's %66 is
// percent-decoded to "f" before it reaches {key}, and a charset parameter on the content type is
// accepted.
TEST_F(FrameworkTest, DecodesEachContentEncodingUpToTheLimit) {
  const std::string exact = ofrep_body_of_size(json_body_limit);
  const std::string small = R"({"context":{"targetingKey":"u","x":1}})";
  for (std::string encoding : {"gzip", "deflate", "br", "zstd"}) {
    for (const std::string* body : {&small, &exact}) {
      auto answer = exchange(post("/ofrep/v1/evaluate/flags/%66", "application/json; charset=utf-8",
                                  encode(encoding, *body), "Content-Encoding: " + encoding + "\r\n"));
      EXPECT_EQ(answer.status, 200u) << encoding << " " << answer.raw.substr(0, 200);
      EXPECT_EQ(answer.body.substr(0, 6), "key=f ") << encoding;
    }
  }
  // Codings listed in the order they were applied are undone in reverse; the case does not matter.
  auto twice = exchange(post("/ofrep/v1/evaluate/flags?flagConfigEtag=e%20t", "application/vnd.api+json",
                             gzip(zstd(small)), "Content-Encoding: ZSTD, identity, Gzip\r\n"));
  // gzip(zstd(small)) applied zstd first and gzip second, and the head lists them in that order
  // with identity between. A "+json" content type is accepted, and %20 in the query decodes to a
  // space.
  EXPECT_EQ(twice.status, 200u) << twice.raw;
  EXPECT_EQ(twice.body, "etag=e t targetingKey=u");
  // Codings on several header lines form one list in their order.
  auto split = exchange(post("/ofrep/v1/evaluate/flags?flagConfigEtag=e%20t", "application/json", gzip(zstd(small)),
                             "Content-Encoding: zstd\r\nContent-Encoding: gzip\r\n"));
  EXPECT_EQ(split.status, 200u) << split.raw;
  EXPECT_EQ(split.body, "etag=e t targetingKey=u");
  // The coding is what the head names: a coding a chunked body's trailer names is not undone, alone
  // or after the head's.
  const std::pair<std::string, std::string_view> trailed_cases[] = {
      {post_chunked("/ofrep/v1/evaluate/flags?flagConfigEtag=t", small), "Content-Encoding: gzip\r\n"},
      {post_chunked("/ofrep/v1/evaluate/flags?flagConfigEtag=t", gzip(small), "Content-Encoding: gzip\r\n"),
       "Content-Encoding: zstd\r\n"},
  };
  for (const auto& [sent, trailer_line] : trailed_cases) {
    std::string trailed = sent;
    // Replaces the final CRLF of "0\r\n\r\n" with the trailer line and a CRLF, so the trailer
    // holds that one field. The first case sends an uncoded body with a gzip trailer, and the
    // second a gzip body whose trailer adds zstd. Both succeed only if the trailer's coding is
    // left alone.
    trailed.replace(trailed.size() - 2, 2, std::string(trailer_line) + "\r\n");
    auto trailer = exchange(trailed);
    EXPECT_EQ(trailer.status, 200u) << trailer_line << trailer.raw;
    EXPECT_EQ(trailer.body, "etag=t targetingKey=u") << trailer_line;
  }
  // Uncompressed: exactly the limit is read, declared or streamed.
  EXPECT_EQ(exchange(post("/ofrep/v1/evaluate/flags/f", "application/json", exact)).status, 200u);
  EXPECT_EQ(exchange(post_chunked("/ofrep/v1/evaluate/flags/f", exact)).status, 200u);
  // A gzip body may hold several members one after the other.
  auto members =
      exchange(post("/ofrep/v1/evaluate/flags/f", "application/json",
                    gzip(R"({"context":)") + gzip(R"({"targetingKey":"u"}})"), "Content-Encoding: gzip\r\n"));
  // Two gzip members, each holding part of the JSON, decode to one document.
  EXPECT_EQ(members.status, 200u) << members.raw;
  // An unknown coding leaves the bytes as they are.
  EXPECT_EQ(
      exchange(post("/ofrep/v1/evaluate/flags/f", "application/json", small, "Content-Encoding: utf-8\r\n")).status,
      200u);
}

// The head's lines are found by their names in any case; of several lines with one name, the first
// one counts, or all of them in their order where they form a list.
TEST_F(FrameworkTest, ReadsHeadLinesByNameWhateverTheirCase) {
  const std::string small = R"({"context":{"targetingKey":"u"}})";
  const std::string lower_head =
      "POST /ofrep/v1/evaluate/flags?flagConfigEtag=e HTTP/1.1\r\nhost: x\r\n"
      "connection: close\r\ncontent-type: application/json\r\n";
  // The last two cases get the server's bare 400 with an empty body, since a second Host or
  // Transfer-Encoding line counts as a duplicate even when its name differs only in case. A second
  // Content-Type is not refused; the first one decides.
  const ExchangeCase cases[] = {
      {"lower-case names", lower_head + "content-length: " + std::to_string(small.size()) + "\r\n\r\n" + small, 200,
       "etag=e targetingKey=u"},
      {"codings over lines of mixed case",
       lower_head + "CONTENT-ENCODING: zstd\r\ncontent-encoding: gzip\r\nContent-Length: " +
           std::to_string(gzip(zstd(small)).size()) + "\r\n\r\n" + gzip(zstd(small)),
       200, "etag=e targetingKey=u"},
      {"chunked in upper case",
       "POST /ofrep/v1/evaluate/flags HTTP/1.1\r\nHOST: x\r\nCONNECTION: close\r\nCONTENT-TYPE: application/json\r\n"
       "TRANSFER-ENCODING: chunked\r\n\r\n" +
           chunked(small),
       200, "etag=- targetingKey=u"},
      {"the first content type counts",
       post("/ofrep/v1/evaluate/flags", "text/plain", small, "content-type: application/json\r\n"), 400,
       "Content type error"},
      {"two hosts in different cases", post("/ofrep/v1/evaluate/flags", "application/json", small, "HOST: y\r\n"), 400,
       ""},
      {"two transfer codings in different cases",
       post_chunked("/ofrep/v1/evaluate/flags", small, "transfer-encoding: chunked\r\n"), 400, ""},
  };
  for (const auto& c : cases) {
    auto answer = exchange(c.request);
    EXPECT_EQ(answer.status, c.status) << c.name << "\n" << answer.raw;
    EXPECT_EQ(answer.body, c.body) << c.name;
  }
}

// Of the two members named n only the last is kept, so the first value, 2^64 - 1, never reaches
// the answer. The handler's JSON answer carries the application/json content type.
TEST_F(FrameworkTest, HandsTheParsedBodyToTheHandler) {
  auto answer = exchange(post("/evaluate", "application/json",
                              R"({"flagKey":"f","context":{"bucketingKey":"b","n":18446744073709551615,"n":-1}})"));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"flagKey":"f","context":{"bucketingKey":"b","n":-1}})");
  EXPECT_EQ(answer.headers, (Headers{{"content-type", "application/json"},
                                     {"content-length", std::to_string(answer.body.size())},
                                     {"connection", "close"}}));
}

// With Expect: 100-continue and a declared length over the limit, the 413 is sent on the head
// alone and no 100 Continue comes first. The client never has to send the 5 000 000 bytes.
TEST_F(FrameworkTest, RefusesByHeaderWithoutAskingForTheBody) {
  auto socket = connect();
  asio::write(socket,
              asio::buffer(std::string("POST /evaluate HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                       "Expect: 100-continue\r\nContent-Length: 5000000\r\n\r\n")));
  std::string received;
  boost::system::error_code error;
  asio::read(socket, asio::dynamic_buffer(received), error);
  EXPECT_EQ(received.substr(0, 12), "HTTP/1.1 413") << received;
  EXPECT_EQ(received.find("100 Continue"), std::string::npos);
}

// For an acceptable head on a route that reads a JSON body, the server sends the 25-byte 100
// Continue before anything more arrives. The client reads exactly those 25 bytes, then sends the
// 32 bytes its Content-Length promised.
TEST_F(FrameworkTest, AsksForTheBodyOnlyWhenTheRouteReadsIt) {
  auto socket = connect();
  asio::write(socket, asio::buffer(std::string(
                          "POST /ofrep/v1/evaluate/flags/f HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Expect: 100-continue\r\nContent-Length: 32\r\nConnection: close\r\n\r\n")));
  std::string interim(25, '\0');
  asio::read(socket, asio::buffer(interim));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(socket, asio::buffer(std::string(R"({"context":{"targetingKey":"u"}})")));
  std::string rest;
  boost::system::error_code error;
  asio::read(socket, asio::dynamic_buffer(rest), error);
  EXPECT_EQ(parse_answer(rest).body, "key=f body=32");
}

// Three requests are written at once, and only the last asks to close. The text/plain refusal,
// whose 5 bytes arrived, and the 404, whose 3-byte body is read past, both leave the connection
// open. The answers come in request order, ending with the health body.
TEST_F(FrameworkTest, KeepsTheConnectionAfterARefusalWhoseBodyArrived) {
  auto socket = connect();
  std::string requests =
      "POST /evaluate HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"
      "GET /missing HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(requests));
  std::string received;
  boost::system::error_code error;
  asio::read(socket, asio::dynamic_buffer(received), error);
  auto first = received.find("HTTP/1.1 400");
  auto second = received.find("HTTP/1.1 404", first);
  auto third = received.find("HTTP/1.1 200", second);
  EXPECT_NE(first, std::string::npos) << received;
  EXPECT_NE(second, std::string::npos) << received;
  EXPECT_NE(third, std::string::npos) << received;
  EXPECT_TRUE(received.ends_with("\r\n\r\nok")) << received;
}

// What the server sent before it closed the connection, read for at most `within`: a server that
// neither answers nor closes shows as `closed` false instead of a hanging test.
struct Ending {
  std::string received;
  bool closed = false;
};

// Polls only for the time that is left. A poll that times out or fails just loops, and the
// deadline check then ends the wait with closed still false.
Ending read_until_closed(tcp::socket& socket, std::chrono::milliseconds within) {
  Ending ending;
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ending;
    pollfd descriptor{socket.native_handle(), POLLIN, 0};
    if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    auto received = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
    if (received <= 0) {
      // An orderly close, or a reset when the server closed with the client's bytes still unread.
      ending.closed = true;
      return ending;
    }
    ending.received.append(chunk, static_cast<std::size_t>(received));
  }
}

// A chunked POST head without Connection: close, so a connection that ends was ended by the
// server's own choice.
std::string chunked_head(std::string_view extra_headers = "") {
  return "POST /ofrep/v1/evaluate/flags/f HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n" +
         std::string(extra_headers) + "\r\n";
}

// A server whose request time-out is far beyond the test's patience: a connection that ends in
// time was ended by a limit, not by the clock.
class HostileInputTest : public FrameworkTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp builds the server from options_.
    options_.request_timeout = std::chrono::seconds(120);
    FrameworkTest::SetUp();
  }

  // Sends the bytes (the server may stop reading them) and waits for the connection to end.
  Ending send(const std::string& request) {
    auto socket = connect();
    boost::system::error_code error;
    asio::write(socket, asio::buffer(request), error);
    return read_until_closed(socket, std::chrono::seconds(20));
  }

  // A fresh connection must still get the health answer; with one worker, this shows the hostile
  // request did not stop it.
  void expect_still_serving(const char* after) {
    auto socket = connect();
    asio::write(socket, asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    auto ending = read_until_closed(socket, std::chrono::seconds(20));
    EXPECT_EQ(parse_answer(ending.received).status, 200u) << "after " << after;
  }
};

struct HostileCase {
  const char* name;
  std::string request;
  std::string answer_body;  // the 400's text; empty for the server's own bare 400
  bool may_end_unanswered;  // the client may see a reset before the answer when it sends on
};

// Chunk-size lines, trailers and coding lists are bounded by limits, each with its own 400 text.
// Bad transfer codings, a Transfer-Encoding in HTTP/1.0, and a missing or repeated Host get the
// server's bare 400. Every case must end with the connection closed and the worker still serving.
TEST_F(HostileInputTest, AnswersOrCutsHostileRequestsAndGoesOnServing) {
  const std::string good = R"({"context":{"targetingKey":"u"}})";
  const std::string pipelined = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  // This head has no Host line, so each case adds its own, except "no Host", which leaves it out.
  const std::string json_post = "POST /ofrep/v1/evaluate/flags/f HTTP/1.1\r\nContent-Type: application/json\r\n";
  const HostileCase cases[] = {
      {"trailer field over 64 KiB",
       chunked_head() + chunked(good).substr(0, chunked(good).size() - 2) + "X-Long: " + std::string(70'000, 'a') +
           "\r\n\r\n",
       "Error that occur during reading payload: trailer section too large", true},
      {"endless chunk extension", chunked_head() + "1;" + std::string(256 * 1024, 'e'),
       "Error that occur during reading payload: chunk size line too long", true},
      {"endless chunk extension after a chunk", chunked_head() + "1\r\n{\r\n1;" + std::string(256 * 1024, 'e'),
       "Error that occur during reading payload: chunk size line too long", true},
      {"endless trailer", chunked_head() + "0\r\nX-Endless: " + std::string(256 * 1024, 't'),
       "Error that occur during reading payload: trailer section too large", true},
      {"endless trailer lines",
       chunked_head() + "0\r\n" +
           [] {
             // 20 000 lines of 6 bytes, 120 000 bytes in all. Each line is short, so the limit
             // here is on the trailer section as a whole.
             std::string lines;
             for (int line = 0; line < 20'000; ++line) lines += "X: y\r\n";
             return lines;
           }(),
       "Error that occur during reading payload: trailer section too large", true},
      {"five stacked codings",
       post("/ofrep/v1/evaluate/flags/f", "application/json", gzip(gzip(gzip(gzip(gzip(good))))),
            "Content-Encoding: gzip, gzip, gzip, gzip, gzip\r\n"),
       "Error that occur during reading payload: more than 4 content codings", false},
      {"five codings over several header lines",
       post("/ofrep/v1/evaluate/flags/f", "application/json", gzip(gzip(gzip(gzip(gzip(good))))),
            "Content-Encoding: gzip, gzip\r\nContent-Encoding: gzip\r\nContent-Encoding: gzip, gzip\r\n"),
       "Error that occur during reading payload: more than 4 content codings", false},
      {"a thousand stacked codings",
       [&] {
         // The body is not compressed at all, so the refusal must come from counting the listed
         // codings before any decoding.
         std::string codings = "gzip";
         for (int layer = 1; layer < 1000; ++layer) codings += ", gzip";
         return post("/ofrep/v1/evaluate/flags/f", "application/json", good, "Content-Encoding: " + codings + "\r\n");
       }(),
       "Error that occur during reading payload: more than 4 content codings", false},
      {"transfer coding xchunked", json_post + "Host: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + pipelined, "", false},
      {"transfer coding identity", json_post + "Host: x\r\nTransfer-Encoding: identity\r\n\r\n" + pipelined, "", false},
      {"transfer codings chunked, gzip",
       json_post + "Host: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + pipelined, "", false},
      {"transfer coding chunked twice",
       json_post + "Host: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + pipelined,
       "", false},
      {"transfer coding in HTTP/1.0",
       "POST /ofrep/v1/evaluate/flags/f HTTP/1.0\r\nContent-Type: application/json\r\nTransfer-Encoding: "
       "chunked\r\n\r\n"
       "0\r\n\r\n" +
           pipelined,
       "", false},
      {"no Host", json_post + "Content-Length: 0\r\n\r\n" + pipelined, "", false},
      {"two Hosts", json_post + "Host: x\r\nHost: y\r\nContent-Length: 0\r\n\r\n" + pipelined, "", false},
  };
  for (const auto& c : cases) {
    auto ending = send(c.request);
    EXPECT_TRUE(ending.closed) << c.name << ": the connection stayed open";
    // An empty reply is allowed only where the client was still sending when the server stopped
    // reading.
    if (ending.received.empty()) {
      EXPECT_TRUE(c.may_end_unanswered) << c.name << ": closed without an answer";
    } else {
      auto answer = parse_answer(ending.received);
      EXPECT_EQ(answer.status, 400u) << c.name << "\n" << ending.received.substr(0, 300);
      EXPECT_EQ(answer.body, c.answer_body) << c.name;
      // Nothing after the refused request is taken as a request of its own.
      EXPECT_EQ(ending.received.find("HTTP/1.1", 1), std::string::npos) << c.name << "\n" << ending.received;
      // A bare 400 has only the zero length and the close.
      auto headers = c.answer_body.empty() ? Headers{{"content-length", "0"}, {"connection", "close"}}
                                           : plain_text_headers(c.answer_body.size());
      EXPECT_EQ(answer.headers, headers) << c.name;
    }
    expect_still_serving(c.name);
  }
  // Four codings are still undone, layer by layer, and a lone "chunked" in any case is a framing.
  auto four = exchange(post("/ofrep/v1/evaluate/flags/f", "application/json", gzip(gzip(gzip(gzip(good)))),
                            "Content-Encoding: gzip, gzip, gzip, gzip\r\n"));
  EXPECT_EQ(four.status, 200u) << four.raw;
  // Replaces the first "chunked", the Transfer-Encoding value, with "Chunked". find runs on a
  // second, identical request, so its offset fits the temporary being changed.
  auto chunked_answer =
      exchange(post_chunked("/ofrep/v1/evaluate/flags/f", good)
                   .replace(post_chunked("/ofrep/v1/evaluate/flags/f", good).find("chunked"), 7, "Chunked"));
  EXPECT_EQ(chunked_answer.status, 200u) << chunked_answer.raw;
}

// A line the parser cannot hold (over 64 KiB) makes a head too large; in a chunked body's trailer,
// whose lines are not kept, it is read past. Either way the worker goes on serving.
class OversizedFieldTest : public HostileInputTest {
 protected:
  void SetUp() override {
    // 128 KiB lets the 70 000-byte line fit the head limit, so the 431 comes from the line alone.
    // With this setting, the trailer line that the hostile test refused as too large is read past.
    options_.header_limit = 128 * 1024;
    HostileInputTest::SetUp();
  }
};

TEST_F(OversizedFieldTest, AnswersAFieldBeyondTheParsersReachAndGoesOnServing) {
  const std::string good = R"({"context":{"targetingKey":"u"}})";
  // One field with a long value and one with a long name.
  const std::string fields[] = {"X-Long: " + std::string(70'000, 'a'), std::string(70'000, 'n') + ": v"};
  for (const auto& field : fields) {
    // The long line sits in the head, which gets a 431 with an empty body.
    auto in_head = send(chunked_head(field + "\r\n") + chunked(good));
    EXPECT_TRUE(in_head.closed);
    auto refused = parse_answer(in_head.received);
    EXPECT_EQ(refused.status, 431u) << in_head.received.substr(0, 300);
    EXPECT_EQ(refused.body, "");
    expect_still_serving("a head line over 64 KiB");

    // The same line now sits in the trailer. Connection: close ends the exchange after the answer,
    // and the body of good.size() bytes still reaches the handler.
    auto in_trailer = send(chunked_head("Connection: close\r\n") +
                           chunked(good).substr(0, chunked(good).size() - 2) + field + "\r\n\r\n");
    EXPECT_TRUE(in_trailer.closed);
    auto answer = parse_answer(in_trailer.received);
    EXPECT_EQ(answer.status, 200u) << in_trailer.received.substr(0, 300);
    EXPECT_EQ(answer.body, "key=f body=" + std::to_string(good.size()));
  }
}

// Requests handed over whole, as a handler's own tests can send them without a socket.
TEST(RoutedApplicationInMemory, AppliesTheSameRulesToARequestHandedOverWhole) {
  RoutedApplication application(test_routes());
  // Each run uses a fresh io_context and rethrows any exception that left the handler.
  auto run = [&](Request request) {
    asio::io_context context;
    Response response;
    asio::co_spawn(context, application.handle(request), [&](std::exception_ptr error, Response answer) {
      if (error) std::rethrow_exception(error);
      response = std::move(answer);
    });
    context.run();
    return response;
  };
  // %20 in the target becomes a space in {key}.
  Request request{http::verb::post, "/ofrep/v1/evaluate/flags/f%20g", 11};
  request.set(http::field::content_type, "application/json");
  request.body() = R"({"context":{"targetingKey":"u"}})";
  auto accepted = run(request);
  EXPECT_EQ(accepted.result(), http::status::ok);
  EXPECT_EQ(accepted.body(), "key=f g body=32");

  // The declared 3 000 000 bytes alone cause the 413, although the body held is only 32 bytes.
  request.set(http::field::content_length, "3000000");
  auto declared = run(request);
  EXPECT_EQ(declared.result(), http::status::payload_too_large);
  EXPECT_EQ(declared.body(), "JSON payload (3000000 bytes) is larger than allowed (limit: 2097152 bytes).");

  // Without a declared length, the body held in the request is measured against the limit and gets
  // the streamed-size text.
  request.erase(http::field::content_length);
  request.body() = ofrep_body_of_size(json_body_limit + 1);
  auto streamed = run(request);
  EXPECT_EQ(streamed.result(), http::status::payload_too_large);
  EXPECT_EQ(streamed.body(), "JSON payload has exceeded limit (2097152 bytes).");

  request.set(http::field::content_type, "text/plain");
  EXPECT_EQ(run(request).body(), "Content type error");
  // A GET finds no route, and the 404 comes ahead of the text/plain refusal, so routing is checked
  // first.
  request.method(http::verb::get);
  EXPECT_EQ(run(request).result(), http::status::not_found);
}

// A worker serves requests side by side: a handler that waits keeps its own document, whatever the
// worker reads meanwhile, and a later request reads into room another has handed back.
TEST(RoutedApplicationInMemory, KeepsTheDocumentOfEachRequestInFlightItsOwn) {
  asio::io_context context;
  // Set to expire at the latest time point, so only gate.cancel() from /open wakes the waiting
  // handler.
  asio::steady_timer gate(context, asio::steady_timer::time_point::max());
  auto target = [](RequestContext& request) {
    return std::string(request.body.at("context").at("targetingKey").as_string());
  };
  Router router;
  router.add(http::verb::post, "/wait",
             [&](RequestContext& request) -> asio::awaitable<Response> {
               // Read before the wait and again after it, to show that the document did not change
               // while /open's body was parsed.
               const std::string before = target(request);
               boost::system::error_code ignored;
               // redirect_error keeps the cancellation from throwing out of the handler.
               co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
               co_return text_response(http::status::ok, before + " " + target(request));
             },
             {.json_body = &test_shapes::ofrep_request});
  router.add(http::verb::post, "/open",
             [&](RequestContext& request) -> asio::awaitable<Response> {
               gate.cancel();
               co_return text_response(http::status::ok, target(request));
             },
             {.json_body = &test_shapes::ofrep_request});
  RoutedApplication application(std::move(router));

  // Larger than the room an arena has inside, so that some values lie in the blocks it takes.
  auto request = [](std::string_view target_path, char fill) {
    Request made{http::verb::post, target_path, 11};
    made.set(http::field::content_type, "application/json");
    made.body() = R"({"context":{"targetingKey":")" + std::string(3000, fill) + R"(","n":[1,2,3]}})";
    return made;
  };
  std::vector<Request> requests;
  requests.push_back(request("/wait", 'a'));
  requests.push_back(request("/open", 'b'));
  requests.push_back(request("/open", 'c'));
  std::vector<std::string> answers(requests.size());
  auto serve = [&](std::size_t index) {
    asio::co_spawn(context, application.handle(requests[index]),
                   [&answers, index](std::exception_ptr error, Response answer) {
                     if (error) std::rethrow_exception(error);
                     answers[index] = answer.body();
                   });
  };
  // Both requests start on one context. /wait suspends, /open parses its own body and cancels the
  // gate, and run() returns once both are done.
  serve(0);
  serve(1);
  context.run();
  // run() returned for lack of work, so restart() is needed before the context runs again. The
  // third request is parsed only after the first two have finished.
  context.restart();
  serve(2);
  context.run();
  // The same key before and after the wait.
  EXPECT_EQ(answers[0], std::string(3000, 'a') + " " + std::string(3000, 'a'));
  EXPECT_EQ(answers[1], std::string(3000, 'b'));
  EXPECT_EQ(answers[2], std::string(3000, 'c'));
}

}  // namespace
}  // namespace quennet::http_server
