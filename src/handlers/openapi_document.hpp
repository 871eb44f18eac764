#pragma once

// The OpenAPI 3.0.3 document of the edge's HTTP API, served read-only at /api-doc/openapi.json.

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace quennet::handlers {

inline constexpr std::string_view openapi_document_path = "/api-doc/openapi.json";

// The fixed document, kept as a JSON file compiled into the program (assets/openapi.json); reads no
// configuration. Its objects hold their members in the order in which they are to be written:
// paths, schemas, properties and responses in ascending byte order of their names, everything else
// in the order OpenAPI lists its fields.
boost::json::value build_openapi_document();

// The compact JSON text of a document, members written in the order in which they are stored
// (unlike the engine's writer, which sorts them). Build it once and serve the text.
std::string openapi_document_text(const boost::json::value& document);

}  // namespace quennet::handlers
