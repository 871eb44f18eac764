#pragma once

// POST /evaluate: the edge's own evaluation endpoint, which evaluates one flag for one context on
// behalf of the configured client (the request carries no SDK key).

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http_server/router.hpp"
#include "state/app_state.hpp"

namespace quennet::handlers {

// The body {"flagKey":..,"context":{"bucketingKey":..,...}}.
extern const http_server::Extraction evaluate_extraction;

// The route's handler; `context.body` is the body the framework read. `state` is borrowed from the
// route, which holds it as long as the worker serves: no request counts on the shared pointer.
boost::asio::awaitable<http_server::Response> evaluate_handler(const std::shared_ptr<state::AppState>& state,
                                                               http_server::RequestContext& context);

}  // namespace quennet::handlers
