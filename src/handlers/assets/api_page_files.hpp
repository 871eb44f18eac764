#pragma once

// The files of the API page, compiled into the program at build time (see cmake/EmbedFiles.cmake).

#include <cstddef>
#include <string_view>

namespace quennet::handlers::assets {

struct EmbeddedFile {
  std::string_view name;     // the path below /docs/
  std::string_view content;  // the file's bytes
};

extern const EmbeddedFile api_page_files[];
extern const std::size_t api_page_files_count;

}  // namespace quennet::handlers::assets
