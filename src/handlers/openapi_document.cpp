#include "handlers/openapi_document.hpp"

#include <boost/json/parse.hpp>
#include <string>

#include "evaluator/json_writer.hpp"
#include "handlers/detail/api_page_files.hpp"
#include "handlers/detail/health_body.hpp"

namespace quennet::handlers {

namespace json = boost::json;

namespace {

void write_in_stored_order(std::string& out, const json::value& value) {
  switch (value.kind()) {
    case json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        evaluator::write_json_string(out, member.key());
        out.push_back(':');
        write_in_stored_order(out, member.value());
      }
      out.push_back('}');
      return;
    }
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        write_in_stored_order(out, element);
      }
      out.push_back(']');
      return;
    }
    default: evaluator::write_json_value(out, value); return;
  }
}

}  // namespace

json::value build_openapi_document() {
  // The compiled-in text is checked by the tests against the golden document; a parse failure
  // here would be a build that never passed them, so parse() may throw.
  json::value document = json::parse(assets::openapi_document_files[0].content);
  // The version is the program's own; the file need not be edited for a release.
  document.as_object().at("info").as_object()["version"] = edge_version;
  return document;
}

std::string openapi_document_text(const json::value& document) {
  std::string out;
  out.reserve(16 * 1024);
  write_in_stored_order(out, document);
  return out;
}

}  // namespace quennet::handlers
