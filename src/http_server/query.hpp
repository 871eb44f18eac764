#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quennet::http_server {

// Reading of a URL query into declared optional text members. The query is form-encoded: pairs
// separated by "&", name and value split at the first "=", "+" for a space, %XX escapes, and text
// that is not UTF-8 read with U+FFFD in place of each bad sequence. A declared member given twice
// is refused ("duplicate field `flagConfigEtag`"); undeclared members are ignored.

inline constexpr std::size_t max_query_fields = 4;

struct QueryShape {
  std::span<const std::string_view> fields;  // at most max_query_fields names
};

struct QueryReadResult;
// `query` is the part of the request target after "?", without the "?".
QueryReadResult read_query(std::string_view query, const QueryShape& shape);

class QueryValues {
 public:
  // The decoded value of the declared member `name`; absent when the query did not give it.
  std::optional<std::string_view> get(std::string_view name) const;

 private:
  friend QueryReadResult read_query(std::string_view query, const QueryShape& shape);
  const QueryShape* shape_ = nullptr;
  std::array<std::optional<std::string>, max_query_fields> values_;
};

struct QueryReadResult {
  QueryValues values;
  std::string error;  // the reader's message, e.g. "duplicate field `flagConfigEtag`"
  bool ok() const { return error.empty(); }
};

}  // namespace quennet::http_server
