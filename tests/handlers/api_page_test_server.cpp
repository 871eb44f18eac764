// Serves the API page and the OpenAPI document the way the edge mounts them, on 127.0.0.1 with an
// ephemeral port, for the browser check. Prints "listening on 127.0.0.1:<port>" once it accepts
// and stops on SIGTERM or SIGINT.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/field.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "handlers/detail/api_page.hpp"
#include "handlers/openapi_document.hpp"
#include "http_server/http_server.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using quennet::http_server::Request;
using quennet::http_server::Response;

// Answers only GET requests. Any other method, and any path that is neither the document nor a
// known page asset, keeps the 404 the response starts with.
class ApiPageApplication : public quennet::http_server::Application {
 public:
  explicit ApiPageApplication(std::shared_ptr<const std::string> document_text)
      : document_text_(std::move(document_text)) {}

  asio::awaitable<Response> handle(Request& request) override {
    Response response{http::status::not_found, request.version()};
    if (request.method() != http::verb::get) {
      co_return response;
    }
    std::string_view path = request.target();
    // Drops the query, so "/x?y=1" is looked up as "/x". A target without '?' stays whole, because
    // find returns npos and substr then takes everything.
    path = path.substr(0, path.find('?'));
    if (path == quennet::handlers::openapi_document_path) {
      response.result(http::status::ok);
      response.set(http::field::content_type, "application/json");
      response.body() = *document_text_;
    } else if (path.starts_with(quennet::handlers::api_page_prefix)) {
      // The part after the prefix is the asset name. When the path is exactly the prefix, that
      // part is empty, and the lookup serves it as index.html.
      if (auto asset = quennet::handlers::find_api_page_asset(path.substr(quennet::handlers::api_page_prefix.size()))) {
        response.result(http::status::ok);
        response.set(http::field::content_type, asset->content_type);
        // The asset body is copied into the response's own string body.
        response.body().assign(asset->body);
      }
    }
    co_return response;
  }

 private:
  // One document text shared by the applications of all workers, serialized once in main.
  std::shared_ptr<const std::string> document_text_;
};

}  // namespace

int main() {
  auto document_text = std::make_shared<const std::string>(
      quennet::handlers::openapi_document_text(quennet::handlers::build_openapi_document()));
  quennet::http_server::HttpServerOptions options;
  options.workers = 2;
  options.shutdown_grace = std::chrono::seconds(2);
  quennet::http_server::HttpServer server(
      [document_text](asio::any_io_executor) { return std::make_unique<ApiPageApplication>(document_text); }, options);
  // Port 0 lets the system choose a port. The chosen port is read back from local_endpoint once
  // binding succeeds.
  if (const std::error_code error = server.bind({asio::ip::make_address("127.0.0.1"), 0})) {
    std::fprintf(stderr, "bind failed: %s\n", error.message().c_str());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(server.local_endpoint().port()));
  // Flushed so that a reader on a pipe sees the line right away, not when the buffer fills or the
  // process exits.
  std::fflush(stdout);

  asio::io_context context;
  std::error_code outcome;
  asio::co_spawn(context, server.run(), [&](std::exception_ptr failure, std::error_code error) {
    // An exception escaping run is reported as state_not_recoverable, so any failure, thrown or
    // returned, makes the process exit with status 1.
    outcome = failure ? std::make_error_code(std::errc::state_not_recoverable) : error;
  });
  context.run();
  if (outcome) {
    std::fprintf(stderr, "server failed: %s\n", outcome.message().c_str());
    return 1;
  }
  return 0;
}
