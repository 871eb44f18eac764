#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

namespace quennet::http_server {

// Reading of JSON request bodies into a declared shape. The document is read in one pass; the
// first fault in reading order is reported with its line and column, in the reader's own words:
// "missing field `context` at line 1 column 2", "duplicate field `targetingKey` at line 1 column 40",
// "invalid type: integer `5`, expected a string at line 1 column 17", "EOF while parsing an object at
// line 1 column 1", "trailing characters at line 1 column 5", "recursion limit exceeded at ...".

enum class JsonFieldKind {
  string,  // a JSON string; null or any other type is refused
  object,  // a JSON object read by the field's own shape
  any,     // any JSON value
};

struct JsonShape;

struct JsonField {
  std::string_view name;
  JsonFieldKind kind = JsonFieldKind::any;
  bool required = false;
  const JsonShape* shape = nullptr;  // for JsonFieldKind::object
};

// A JSON object with declared members. A declared member given twice is refused as a duplicate;
// other members are kept in the object as read, the last of a repeated name winning. Missing
// required members are named in declaration order. At most json_declared_fields_limit members are
// declared. Shapes are meant to be constants with static storage: the reader keeps pointers to them
// while it reads.
struct JsonShape {
  std::string_view type_name;  // named in type errors as "struct <type_name>"
  std::span<const JsonField> fields;
};

// The declared members met in an object are tracked in one 64-bit mask; members declared past this
// many are read as undeclared ones.
inline constexpr std::size_t json_declared_fields_limit = 64;

// Objects and arrays may nest this deep, the root object counting as one level.
inline constexpr std::size_t json_depth_limit = 128;

struct JsonReadResult {
  boost::json::value document;  // the root object when `error` is empty
  std::string error;            // the reader's message, ending with the line and column
  bool ok() const { return error.empty(); }
};

// Integers are kept as read: int64 when they fit, else uint64, else double; other numbers are
// doubles, correctly rounded. Strings must be valid UTF-8.
//
// One reader per thread, reused across requests: it keeps its working memory between reads.
class JsonReader {
 public:
  JsonReader();
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Reads `text` as one JSON object of `shape`; the document's values are allocated from `storage`.
  JsonReadResult read(std::string_view text, const JsonShape& shape, boost::json::storage_ptr storage = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A one-off read with a reader of its own.
JsonReadResult read_json(std::string_view text, const JsonShape& shape, boost::json::storage_ptr storage = {});

}  // namespace quennet::http_server
