#pragma once

// The OFREP endpoints: one flag per request, and every held flag of the client's team per request
// with an entity tag over the served definitions and the request's context (canonical_text.hpp,
// kept per worker by team_digest_cache.hpp).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "handlers/detail/authentication.hpp"
#include "handlers/detail/canonical_text.hpp"
#include "handlers/detail/team_digest_cache.hpp"
#include "http_server/router.hpp"
#include "state/app_state.hpp"

namespace quennet::handlers {

// What the framework reads before the handlers run: the body {"context":{"targetingKey":..,...}}
// and, for the bulk endpoint, the query's flagConfigEtag and flagConfigLastModified.
extern const http_server::Extraction ofrep_single_extraction;
extern const http_server::Extraction ofrep_bulk_extraction;

// {"key":..,"errorCode":..,"errorDetails":..}
std::string write_ofrep_error(std::string_view key, std::string_view error_code, std::string_view error_details);

// Removes the "environment_id" attribute; false (refused) when it is a JSON string other than the
// client's environment.
bool take_environment_attribute(boost::json::object& attributes, std::string_view client_environment_id);

// Whether one element of the If-None-Match list, trimmed and stripped of its quotes, is the tag.
// "*" and weak tags are ordinary texts here and never match.
bool if_none_match_matches(std::string_view header_value, std::string_view tag);

// POST /ofrep/v1/evaluate/flags/{key}. The handlers borrow `state` from their route, which holds it
// as long as the worker serves: no request counts on the shared pointer.
boost::asio::awaitable<http_server::Response> ofrep_evaluate_flag(const std::shared_ptr<state::AppState>& state,
                                                                  http_server::RequestContext& context);
// POST /ofrep/v1/evaluate/flags.
boost::asio::awaitable<http_server::Response> ofrep_evaluate_flags_bulk(const std::shared_ptr<state::AppState>& state,
                                                                        TeamDigestCache& digests,
                                                                        http_server::RequestContext& context);

// The bulk answer after authentication, without CORS and configuration headers. `attributes` is the
// context without targetingKey; the environment attribute is taken from it here. The events are
// stamped `now`, or the clock's time when not given.
http_server::Response ofrep_bulk_evaluate_body(state::AppState& state, const AuthenticatedClient& client,
                                               std::string_view targeting_key, boost::json::object& attributes,
                                               std::optional<std::string_view> if_none_match, TeamDigestCache& digests,
                                               std::optional<state::WallTime> now = std::nullopt);

}  // namespace quennet::handlers
