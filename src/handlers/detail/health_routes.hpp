#pragma once

// The routes that every worker serves whatever relay.serve_http says (health, readiness, liveness,
// detail and metrics), and the API page with its OpenAPI document.

#include <memory>
#include <string>

#include "http_server/router.hpp"
#include "state/app_state.hpp"

namespace quennet::handlers {

// Adds GET /health, /health/ready, /health/live, /health/detail and /metrics, in that order.
http_server::Router& register_health_routes(http_server::Router& router, std::shared_ptr<state::AppState> state);

// Adds GET /docs/{_:.*} (the API page) and GET /api-doc/openapi.json (the document's text, written
// once by openapi_document_text).
http_server::Router& register_api_page_routes(http_server::Router& router,
                                              std::shared_ptr<const std::string> openapi_document_text);

}  // namespace quennet::handlers
