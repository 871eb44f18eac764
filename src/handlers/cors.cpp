#include "handlers/detail/cors.hpp"

#include <charconv>
#include <chrono>
#include <string>

#include <boost/beast/http/field.hpp>
#include <fmt/format.h>

#include "http_server/responses.hpp"
#include "state/edge_status.hpp"

namespace quennet::handlers {

namespace {

namespace http = boost::beast::http;

constexpr std::string_view config_age_header = "Kestrune-Config-Age";
constexpr std::string_view config_source_header = "Kestrune-Config-Source";

}  // namespace

http_server::Response handle_cors_preflight(const http_server::Request& request) {
  http_server::Response response = http_server::empty_response(http::status::no_content);
  auto origin = request.find(http::field::origin);
  if (origin != request.end()) response.set("access-control-allow-origin", origin->value());
  response.set("access-control-allow-methods", "POST, OPTIONS");
  response.set("access-control-allow-headers", "Authorization, X-API-Key, Content-Type, If-None-Match");
  response.set("access-control-max-age", "600");
  response.set("vary", "Origin");
  return response;
}

std::string_view build_expose_headers_value() {
  static const std::string value = fmt::format("ETag, {}, {}", config_age_header, config_source_header);
  return value;
}

void add_cors_response_headers(http_server::Response& response, std::optional<std::string_view> allowed_origin) {
  if (!allowed_origin) return;
  // On an answer that has none of these lines yet: added with their codes, nothing to replace.
  response.insert(http::field::access_control_allow_origin, "access-control-allow-origin", *allowed_origin);
  response.insert(http::field::access_control_expose_headers, "access-control-expose-headers",
                  build_expose_headers_value());
  response.insert(http::field::vary, "vary", "Origin");
}

void add_config_source_headers(http_server::Response& response, const state::StatusRecord& status,
                               std::optional<state::WallTime> now) {
  // Every answer carries these two lines, on an answer that has neither yet: they are added without
  // looking for a line to replace and without Beast looking their names up in its table of known
  // fields, and the age is written without a string of its own.
  response.insert(http::field::unknown, "kestrune-config-source", state::to_text(status.effective_config_source()));
  if (auto age = now ? status.config_age(*now) : status.config_age()) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*age).count();
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, seconds < 0 ? 0 : seconds).ptr;
    response.insert(http::field::unknown, "kestrune-config-age",
                    std::string_view(digits, static_cast<std::size_t>(written - digits)));
  }
}

}  // namespace quennet::handlers
