#pragma once

// CORS preflight answers and the two header sets that the evaluation endpoints put on their
// answers: the CORS headers of a browser client and the configuration-source headers.

#include <optional>
#include <string>
#include <string_view>

#include "http_server/application.hpp"
#include "state/wall_time.hpp"

namespace quennet::state {
class StatusRecord;
}

namespace quennet::handlers {

// The answer of every OPTIONS route: 204 with an empty body, the request's Origin echoed when it
// has one (any origin, no key check), the allowed methods and headers, a max age and Vary: Origin.
http_server::Response handle_cors_preflight(const http_server::Request& request);

// "ETag, Kestrune-Config-Age, Kestrune-Config-Source", built once per process.
std::string_view build_expose_headers_value();

// With an allowed origin (the request's own Origin value of a web client): adds
// access-control-allow-origin with it, access-control-expose-headers and "Vary: Origin", to an
// answer that has none of these lines yet. Without one the response is left as it is.
void add_cors_response_headers(http_server::Response& response, std::optional<std::string_view> allowed_origin);

// Adds kestrune-config-source with the effective source and, when an age is known,
// kestrune-config-age with the age in whole seconds, to an answer that has neither line yet. The
// age is as of `now` (a time of the status record's own clock) when given, else as of the clock.
void add_config_source_headers(http_server::Response& response, const state::StatusRecord& status,
                               std::optional<state::WallTime> now = std::nullopt);

// Both sets, as the evaluation endpoints put them on an answer to an admitted client. Inline: every
// answer of those endpoints passes here.
inline void add_answer_headers(http_server::Response& response, const std::optional<std::string>& allowed_origin,
                               const state::StatusRecord& status, std::optional<state::WallTime> now = std::nullopt) {
  if (allowed_origin) add_cors_response_headers(response, std::string_view(*allowed_origin));
  add_config_source_headers(response, status, now);
}

}  // namespace quennet::handlers
