#pragma once

// Files compiled into the program at build time (see cmake/EmbedFiles.cmake): the API page's, and
// the OpenAPI document that the page shows.

#include <cstddef>
#include <string_view>

namespace quennet::handlers::assets {

struct EmbeddedFile {
  std::string_view name;     // the path below /docs/ (for the API page's files)
  std::string_view content;  // the file's bytes
};

extern const EmbeddedFile api_page_files[];
extern const std::size_t api_page_files_count;

// One file, "openapi.json": the document as its maintainers write it (white space and all).
extern const EmbeddedFile openapi_document_files[];
extern const std::size_t openapi_document_files_count;

}  // namespace quennet::handlers::assets
