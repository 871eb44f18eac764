/*
 * Thin wrappers that pass header values on as text only when their bytes are well-formed UTF-8.
 */
#include "http_server/header_text.hpp"

#include "text/text.hpp"

namespace quennet::http_server {

bool is_utf8_text(std::string_view bytes) { return text::is_valid_utf8(bytes); }

std::optional<std::string_view> utf8_header(const Request& request, std::string_view name) {
  auto found = request.find(name);
  if (found == request.end()) return std::nullopt;
  std::string_view value = found->value();
  // A header that is present but not valid UTF-8 gives the same empty result as an absent one.
  if (!text::is_valid_utf8(value)) return std::nullopt;
  return value;
}

}  // namespace quennet::http_server
