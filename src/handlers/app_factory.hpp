#pragma once

// Builds the HTTP API: the OpenAPI document and each worker's application with its routes.

#include <memory>

#include <boost/json/value.hpp>

#include "http_server/application.hpp"
#include "state/app_state.hpp"

namespace quennet::handlers {

// The OpenAPI document of the HTTP API.
boost::json::value build_openapi_document();

// Builds each HTTP worker's application: its routes (all of them, or only health and metrics when
// serve_http is false) and its lag monitor, labelled "http worker N" with the worker's number in the
// order the workers start (0 first).
http_server::AppFactory app_factory(boost::json::value openapi_document, std::shared_ptr<state::AppState> state,
                                    bool serve_http);

}  // namespace quennet::handlers
