#include "handlers/app_factory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/http/status.hpp>

#include "lag/lag_monitor.hpp"

namespace quennet::handlers {

namespace {

// No routes yet: every request is answered 404 with an empty body.
class EdgeApplication : public http_server::Application {
 public:
  boost::asio::awaitable<http_server::Response> handle(http_server::Request& request) override {
    http_server::Response response{boost::beast::http::status::not_found, request.version()};
    co_return response;
  }
};

}  // namespace

http_server::AppFactory app_factory(boost::json::value openapi_document, std::shared_ptr<state::AppState> state,
                                    bool serve_http) {
  return [](boost::asio::any_io_executor worker_executor) -> std::unique_ptr<http_server::Application> {
    boost::asio::co_spawn(worker_executor, lag::run_lag_monitor("http worker"), boost::asio::detached);
    return std::make_unique<EdgeApplication>();
  };
}

}  // namespace quennet::handlers
