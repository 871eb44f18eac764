/*
 * Reads a form-encoded query into at most max_query_fields declared slots and looks values up by
 * name. read_query splits the query at '&', decodes each name, and stores the decoded value in the
 * slot at the index of the matching declared name. get finds the slot by that same index. The
 * result keeps a pointer to the shape, so the shape must outlive it.
 */
#include "http_server/query.hpp"

#include "http_server/detail/url_text.hpp"
#include "text/text.hpp"

namespace quennet::http_server {

// The returned view points into the stored string and is valid only while this QueryValues lives.
// Names past the fourth never match.
std::optional<std::string_view> QueryValues::get(std::string_view name) const {
  if (!shape_) return std::nullopt;
  for (std::size_t index = 0; index < shape_->fields.size() && index < max_query_fields; ++index) {
    if (shape_->fields[index] == name) {
      if (!values_[index]) return std::nullopt;
      return std::string_view(*values_[index]);
    }
  }
  return std::nullopt;
}

QueryReadResult read_query(std::string_view query, const QueryShape& shape) {
  QueryReadResult result;
  result.values.shape_ = &shape;
  std::string name;
  std::string value;
  while (!query.empty()) {
    auto separator = query.find('&');
    std::string_view pair = query.substr(0, separator);
    query = separator == std::string_view::npos ? std::string_view{} : query.substr(separator + 1);
    // Empty pairs, as in "a=1&&b=2", are skipped.
    if (pair.empty()) continue;
    auto equals = pair.find('=');
    std::string_view raw_name = pair.substr(0, equals);
    // A pair without '=' still sets its slot, to an empty value.
    std::string_view raw_value = equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
    url_text::percent_decode(raw_name, true, name);
    std::string decoded_name = text::replace_invalid_utf8(name);
    for (std::size_t index = 0; index < shape.fields.size() && index < max_query_fields; ++index) {
      if (shape.fields[index] != decoded_name) continue;
      // A second value for a declared name stops the read. Values stored earlier are kept in the
      // result.
      if (result.values.values_[index]) {
        result.error = "duplicate field `";
        result.error.append(shape.fields[index]);
        result.error.push_back('`');
        return result;
      }
      url_text::percent_decode(raw_value, true, value);
      result.values.values_[index] = text::replace_invalid_utf8(value);
      break;
    }
  }
  return result;
}

}  // namespace quennet::http_server
