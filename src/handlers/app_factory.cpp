/*
 * Builds the factory that each HTTP worker calls with its own executor. Each call starts a lag
 * monitor on that executor and returns a routed application. The OpenAPI text, the state and a
 * worker counter are shared by all the workers. With serve_http false, a worker gets only the
 * health routes.
 */
#include "handlers/app_factory.hpp"

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/http/verb.hpp>
#include <fmt/format.h>

#include "handlers/detail/cors.hpp"
#include "handlers/detail/evaluate_endpoint.hpp"
#include "handlers/detail/health_routes.hpp"
#include "handlers/detail/ofrep.hpp"
#include "handlers/openapi_document.hpp"
#include "http_server/framework.hpp"
#include "lag/lag_monitor.hpp"

namespace quennet::handlers {

namespace {

namespace http = boost::beast::http;
using http_server::RequestContext;
using http_server::Response;

boost::asio::awaitable<Response> preflight(RequestContext& context) {
  co_return handle_cors_preflight(context.request);
}

// Each cross-origin POST path also gets an OPTIONS route answered by the same preflight handler.
http_server::Router build_routes(const std::shared_ptr<const std::string>& openapi_text,
                                 const std::shared_ptr<state::AppState>& state, bool serve_http) {
  http_server::Router router;
  // The early return keeps the docs, evaluate and OFREP routes off the router, leaving only the
  // health routes.
  if (!serve_http) {
    register_health_routes(router, state);
    return router;
  }
  register_api_page_routes(router, openapi_text);
  register_health_routes(router, state);
  router.add(
      http::verb::post, "/evaluate", [state](RequestContext& context) { return evaluate_handler(state, context); },
      evaluate_extraction);
  router.add(http::verb::options, "/evaluate", preflight);
  // Each worker keeps the digests of the team definitions it served last.
  auto digests = std::make_shared<TeamDigestCache>();
  router.add(
      http::verb::post, "/ofrep/v1/evaluate/flags",
      [state, digests](RequestContext& context) { return ofrep_evaluate_flags_bulk(state, *digests, context); },
      ofrep_bulk_extraction);
  router.add(http::verb::options, "/ofrep/v1/evaluate/flags", preflight);
  router.add(
      http::verb::post, "/ofrep/v1/evaluate/flags/{key}",
      [state](RequestContext& context) { return ofrep_evaluate_flag(state, context); }, ofrep_single_extraction);
  router.add(http::verb::options, "/ofrep/v1/evaluate/flags/{key}", preflight);
  return router;
}

}  // namespace

http_server::AppFactory app_factory(boost::json::value openapi_document, std::shared_ptr<state::AppState> state,
                                    bool serve_http) {
  // Written once and shared by every worker.
  auto openapi_text = std::make_shared<const std::string>(openapi_document_text(openapi_document));
  // Workers are numbered as they start, so that each one's stall lines name it.
  auto started_workers = std::make_shared<std::atomic<std::size_t>>(0);
  // Everything is captured by value, so the factory can still be called for each worker after
  // app_factory has returned.
  return [openapi_text, state = std::move(state), serve_http,
          started_workers](boost::asio::any_io_executor worker_executor) -> std::unique_ptr<http_server::Application> {
    // Relaxed ordering is enough because only distinct numbers are needed. The first worker to
    // start is "http worker 0", the next "http worker 1".
    std::string label = fmt::format("http worker {}", started_workers->fetch_add(1, std::memory_order_relaxed));
    // The monitor is detached, so it runs on the worker's executor apart from the application
    // returned below.
    boost::asio::co_spawn(worker_executor, lag::run_lag_monitor(std::move(label), state->settings.time),
                          boost::asio::detached);
    return std::make_unique<http_server::RoutedApplication>(build_routes(openapi_text, state, serve_http));
  };
}

}  // namespace quennet::handlers
