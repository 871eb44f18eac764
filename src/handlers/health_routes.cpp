/*
 * Registers the health, readiness, liveness, detail, metrics and API documentation routes on the
 * router. Each health handler reads the shared AppState synchronously, builds the complete
 * Response, and hands it to the trivial `answer` coroutine. read_status gathers the readiness
 * inputs that readiness_status judges. /health and /health/ready share one handler. /health/live
 * gives the same body but always 200. The documentation routes serve static page assets and the
 * OpenAPI text.
 */
#include "handlers/detail/health_routes.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "handlers/detail/api_page.hpp"
#include "handlers/detail/health_body.hpp"
#include "handlers/detail/metrics_text.hpp"
#include "handlers/openapi_document.hpp"
#include "http_server/responses.hpp"

namespace quennet::handlers {

namespace {

namespace http = boost::beast::http;
using http_server::RequestContext;
using http_server::Response;

// The answer is built when the handler is called; the coroutine only hands it over, so it keeps
// nothing of the handler's captures across a suspension.
boost::asio::awaitable<Response> answer(Response response) { co_return response; }

// One reading of the state for the readiness rule. The status record is copied once so that its
// times agree with each other; the age and the source take their own short holds of its mutex.
struct StatusReading {
  // The raw inputs that readiness_status judges; snapshot_generated_at is kept beside them for the
  // detail body only.
  HealthFigures figures;
  std::optional<WallTime> snapshot_generated_at;
};

StatusReading read_status(const state::AppState& state) {
  StatusReading reading;
  HealthFigures& figures = reading.figures;
  // Acquire pairs with the store that publishes the connection flag, so the state written before
  // the flag changed is visible.
  figures.stream_connected = state.signals.stream_connected.load(std::memory_order_acquire);
  const state::EdgeStatus status = state.signals.status->copy();
  figures.synced_at = status.synced_at;
  figures.stream_lost_at = status.stream_lost_at;
  reading.snapshot_generated_at = status.snapshot_generated_at;
  figures.config_age = state.signals.status->config_age();
  figures.config_source = state.signals.status->effective_config_source();
  figures.ready_max_age = state.settings.ready_max_age;
  // Read after the copy, so that a loss recorded just before counts from a time not after now.
  figures.now = state.settings.time->wall_now();
  return reading;
}

// The children mutex is held only while the entries are counted.
std::uint64_t child_count(const state::RelayState& relay) {
  std::lock_guard lock(relay.children->mutex);
  return relay.children->entries.size();
}

Response health_status_response(const state::AppState& state) {
  const HealthResponse readiness = readiness_status(read_status(state).figures);
  return http_server::json_response(static_cast<http::status>(health_status_code(readiness)),
                                    health_response_json(readiness));
}

Response liveness_response(const state::AppState& state) {
  const HealthResponse readiness = readiness_status(read_status(state).figures);
  // Liveness answers 200 even when not ready; only the body tells the readiness state.
  return http_server::json_response(http::status::ok, health_response_json(readiness));
}

Response health_detail_response(const state::AppState& state) {
  const StatusReading reading = read_status(state);
  const HealthResponse readiness = readiness_status(reading.figures);

  HealthDetailFigures detail;
  const std::int64_t last_sync = state.signals.last_sync_unix_ms.load(std::memory_order_acquire);
  // Negative or zero values are stored as 0, which health_detail_json writes as null.
  detail.last_synced_at_ms = last_sync >= 1 ? static_cast<std::uint64_t>(last_sync) : 0;
  detail.snapshot_generated_at = reading.snapshot_generated_at;
  detail.feature_count = state::count_team_features(state);
  detail.team = state.stores.team_binding->team();
  // Without an evaluation-event queue the depth keeps its default.
  if (state.backend.evaluation_events) {
    const std::size_t capacity = state.backend.evaluation_events->capacity();
    const std::size_t free_slots = state.backend.evaluation_events->free_slots();
    // The depth is the capacity minus the free slots, clamped at 0 when the two readings disagree.
    // For example, a capacity of 1024 with 1000 free gives 24.
    detail.evaluation_events.depth = capacity > free_slots ? capacity - free_slots : 0;
  }
  detail.evaluation_events.dropped = state.counters.evaluation_events_dropped.load(std::memory_order_relaxed);
  if (state.stores.assignment_queue) {
    detail.assignments.depth = state.stores.assignment_queue->size();
  }
  detail.assignments.dropped = state.counters.assignments_dropped.load(std::memory_order_relaxed);
  if (state.backend.relay) {
    RelayFigures relay;
    relay.children = child_count(*state.backend.relay);
    relay.listen = state.backend.relay->listen;
    // `registration` is a local copy, so moving its reason out below leaves the relay's own
    // registration untouched.
    state::RelayRegistration registration = state.backend.relay->registration.borrow();
    relay.registered = registration.registered;
    relay.reason = std::move(registration.reason);
    relay.serves_http = state.backend.relay->serve_http;
    detail.relay = std::move(relay);
  }
  return http_server::json_response(http::status::ok, health_detail_json(readiness, detail));
}

// Reads its figures directly rather than through read_status. The relay child count is set only
// when a relay exists, which decides whether that metric is written at all.
Response metrics_response(const state::AppState& state) {
  MetricsFigures figures;
  figures.config_age = state.signals.status->config_age();
  figures.stream_connected = state.signals.stream_connected.load(std::memory_order_acquire);
  figures.config_source = state.signals.status->effective_config_source();
  figures.feature_count = state::count_team_features(state);
  figures.evaluation_events_dropped = state.counters.evaluation_events_dropped.load(std::memory_order_relaxed);
  figures.assignments_dropped = state.counters.assignments_dropped.load(std::memory_order_relaxed);
  if (state.backend.relay) {
    figures.relay_children = child_count(*state.backend.relay);
  }
  Response response;
  response.result(http::status::ok);
  response.set("content-type", metrics_content_type);
  response.body() = metrics_text(figures);
  return response;
}

}  // namespace

http_server::Router& register_health_routes(http_server::Router& router, std::shared_ptr<state::AppState> state) {
  // Each handler captures the shared_ptr, so the state lives as long as the router keeps the
  // route.
  router.add(http::verb::get, "/health", [state](RequestContext&) { return answer(health_status_response(*state)); });
  router.add(http::verb::get, "/health/ready",
             [state](RequestContext&) { return answer(health_status_response(*state)); });
  router.add(http::verb::get, "/health/live", [state](RequestContext&) { return answer(liveness_response(*state)); });
  router.add(http::verb::get, "/health/detail",
             [state](RequestContext&) { return answer(health_detail_response(*state)); });
  router.add(http::verb::get, "/metrics", [state](RequestContext&) { return answer(metrics_response(*state)); });
  return router;
}

http_server::Router& register_api_page_routes(http_server::Router& router,
                                              std::shared_ptr<const std::string> document_text) {
  // A caller that has no text yet still gets the document rather than a crash at the first request.
  if (!document_text) {
    // The default document is built once, here at registration, and not per request.
    document_text = std::make_shared<const std::string>(openapi_document_text(build_openapi_document()));
  }
  // "_" matches the rest of the path; when it is missing, the empty name is looked up. Any name
  // without an asset gets 404 with an empty body.
  router.add(http::verb::get, "/docs/{_:.*}", [](RequestContext& context) {
    const std::optional<StaticAsset> asset = find_api_page_asset(context.path.get("_").value_or(""));
    if (!asset) {
      return answer(http_server::empty_response(http::status::not_found));
    }
    Response response;
    response.result(http::status::ok);
    response.set("content-type", asset->content_type);
    response.body().assign(asset->body);
    return answer(std::move(response));
  });
  // The text is moved into the capture and shared by every request, which only reads it.
  router.add(http::verb::get, openapi_document_path, [text = std::move(document_text)](RequestContext&) {
    return answer(http_server::json_response(http::status::ok, *text));
  });
  return router;
}

}  // namespace quennet::handlers
