#pragma once

// The browsable API page under /docs/: the files of the swagger-ui-dist package (with its
// licence), compiled into the program and served only from memory, set to load the document at
// /api-doc/openapi.json.

#include <optional>
#include <string_view>

namespace quennet::handlers {

inline constexpr std::string_view api_page_prefix = "/docs/";

struct StaticAsset {
  std::string_view body;  // static storage: lives as long as the program
  std::string_view content_type;
};

// The file for the part of the path after "/docs/": "" and "index.html" give the page; any
// other name that is not one of the page's files gives nothing (answered 404).
std::optional<StaticAsset> find_api_page_asset(std::string_view path_after_docs);

}  // namespace quennet::handlers
