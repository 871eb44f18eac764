/*
 * Checks the embedded API page lookup, find_api_page_asset. Every listed file comes back byte for
 * byte equal to the file under QUENNET_SWAGGER_UI_DIR, with its content type. The empty path and
 * index.html give the same page, and the initializer points at the edge's OpenAPI document. Any
 * other spelling of a path yields no asset.
 */
#include "handlers/detail/api_page.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace quennet::handlers {
namespace {

// Reads a package file whole in binary mode, so the comparison sees exact bytes. A file that fails
// to open is reported as a test failure and yields an empty string.
std::string package_file(const std::string& name) {
  std::ifstream file(std::string(QUENNET_SWAGGER_UI_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

TEST(ApiPage, FilesAndContentTypes) {
  struct Case {
    const char* path;
    const char* content_type;
  };
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"index.css", "text/css; charset=utf-8"},
      {"swagger-ui.css", "text/css; charset=utf-8"},
      {"swagger-ui-bundle.js", "text/javascript; charset=utf-8"},
      {"swagger-ui-standalone-preset.js", "text/javascript; charset=utf-8"},
      {"favicon-16x16.png", "image/png"},
      {"favicon-32x32.png", "image/png"},
      {"LICENSE", "text/plain; charset=utf-8"},
      {"NOTICE", "text/plain; charset=utf-8"},
      {"swagger-ui-bundle.js.LICENSE.txt", "text/plain; charset=utf-8"},
      {"swagger-ui-standalone-preset.js.LICENSE.txt", "text/plain; charset=utf-8"},
  };
  for (const Case& test : cases) {
    const auto asset = find_api_page_asset(test.path);
    ASSERT_TRUE(asset) << test.path;
    EXPECT_EQ(asset->content_type, test.content_type) << test.path;
    // Byte for byte the package's file: text and binary alike survive the embedding.
    EXPECT_TRUE(asset->body == package_file(test.path)) << test.path;
  }
}

TEST(ApiPage, PageAtTheFolderAndAtIndex) {
  // The empty path is the folder itself and must serve the same body as index.html.
  const auto folder = find_api_page_asset("");
  const auto index = find_api_page_asset("index.html");
  ASSERT_TRUE(folder);
  ASSERT_TRUE(index);
  EXPECT_EQ(folder->body, index->body);
  EXPECT_EQ(folder->content_type, "text/html; charset=utf-8");
  EXPECT_NE(folder->body.find("swagger-initializer.js"), std::string_view::npos);
  EXPECT_NE(find_api_page_asset("LICENSE")->body.find("Apache License"), std::string_view::npos);
}

TEST(ApiPage, InitializerLoadsTheEdgeDocument) {
  const auto initializer = find_api_page_asset("swagger-initializer.js");
  ASSERT_TRUE(initializer);
  EXPECT_EQ(initializer->content_type, "text/javascript; charset=utf-8");
  // The initializer must name the edge's own document URL, and the second check asserts that the
  // word "petstore" does not appear anywhere in it.
  EXPECT_NE(initializer->body.find("url: \"/api-doc/openapi.json\""), std::string_view::npos);
  EXPECT_EQ(initializer->body.find("petstore"), std::string_view::npos);
}

TEST(ApiPage, AnythingElseIsNotFound) {
  // Lookup is exact. There is no case folding, no leading slash or "./", no subfolder, no query
  // and no trailing slash, and files that are not in the list above are absent.
  for (const char* path : {"index.htm", "INDEX.HTML", "/", "/index.html", "docs/index.html", "../LICENSE",
                           "./index.html", "swagger-ui-bundle.js.map", "oauth2-redirect.html", "package.json",
                           "index.html/", "index.html?x=1", "swagger-ui.js"}) {
    EXPECT_FALSE(find_api_page_asset(path)) << path;
  }
  // Eleven bytes, the name followed by a NUL. The whole view must match, so the NUL does not cut
  // the name short to "index.html".
  EXPECT_FALSE(find_api_page_asset(std::string_view("index.html\0", 11)));
}

}  // namespace
}  // namespace quennet::handlers
