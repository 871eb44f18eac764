/*
 * Finds a file of the embedded API page by the part of the path after "/docs/", and pairs its
 * bytes with a content type chosen from the file name's ending.
 */
#include "handlers/detail/api_page.hpp"

#include "handlers/detail/api_page_files.hpp"

namespace quennet::handlers {

namespace {

std::string_view content_type_of(std::string_view name) {
  const auto ends_with = [name](std::string_view suffix) { return name.ends_with(suffix); };
  if (ends_with(".html")) {
    return "text/html; charset=utf-8";
  }
  if (ends_with(".css")) {
    return "text/css; charset=utf-8";
  }
  if (ends_with(".js")) {
    return "text/javascript; charset=utf-8";
  }
  if (ends_with(".png")) {
    return "image/png";
  }
  // LICENSE, NOTICE and the bundles' licence notices.
  return "text/plain; charset=utf-8";
}

}  // namespace

std::optional<StaticAsset> find_api_page_asset(std::string_view path_after_docs) {
  // An empty rest, as for a request to "/docs/" itself, is served as "index.html".
  const std::string_view name = path_after_docs.empty() ? std::string_view("index.html") : path_after_docs;
  // Linear scan of the embedded table by exact name; a name matching no file falls through to
  // nullopt.
  for (std::size_t index = 0; index < assets::api_page_files_count; ++index) {
    const assets::EmbeddedFile& file = assets::api_page_files[index];
    if (file.name == name) {
      return StaticAsset{file.content, content_type_of(file.name)};
    }
  }
  return std::nullopt;
}

}  // namespace quennet::handlers
