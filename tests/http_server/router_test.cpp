/*
 * Tests route matching, query reading and JSON media-type checks against small fixed cases. Router
 * cases run a method and raw path through match and compare the pattern of the route found, plus
 * one decoded parameter where there is one. Pattern cases expect add to throw
 * std::invalid_argument. Query cases run read_query against a shape that names the two members it
 * keeps. Media-type cases check is_json_media_type with lists of accepted and refused values.
 */
#include "http_server/router.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "http_server/framework.hpp"
#include "http_server/query.hpp"
#include "http_server/responses.hpp"

namespace quennet::http_server {
namespace {

namespace http = boost::beast::http;

// These tests tell routes apart by the pattern match returns and never run a handler, so the name
// only labels the answer.
Handler answer(std::string name) {
  return
      [name](RequestContext&) -> boost::asio::awaitable<Response> { co_return text_response(http::status::ok, name); };
}

// Covers a tail parameter, literal paths nested under one another, two methods on one path, one
// parameter route registered twice, the root and a parameter between literals; add returns
// something that can be chained.
Router edge_routes() {
  Router router;
  router.add(http::verb::get, "/docs/{_:.*}", answer("docs"))
      .add(http::verb::get, "/health", answer("health"))
      .add(http::verb::get, "/health/ready", answer("ready"))
      .add(http::verb::post, "/evaluate", answer("evaluate"))
      .add(http::verb::options, "/evaluate", answer("preflight"))
      .add(http::verb::post, "/ofrep/v1/evaluate/flags", answer("bulk"))
      .add(http::verb::post, "/ofrep/v1/evaluate/flags/{key}", answer("single"))
      .add(http::verb::post, "/ofrep/v1/evaluate/flags/{key}", answer("shadowed"))
      .add(http::verb::get, "/", answer("root"))
      .add(http::verb::get, "/teams/{team}/flags", answer("team flags"));
  return router;
}

struct MatchCase {
  http::verb method;
  std::string path;
  std::string route;  // empty: no match
  std::string parameter_name;
  std::string parameter_value;
};

TEST(Router, MatchesMethodAndExactPathInRegistrationOrder) {
  const auto router = edge_routes();
  // Literal segments match case-sensitively and undecoded, so "/evaluat%65" misses. Trailing,
  // doubled or empty segments miss, and a GET route does not serve HEAD. Parameter values are
  // percent-decoded, with '+' kept as it is. A malformed escape like "%zz" stays literal, but a
  // value that decodes to invalid UTF-8 ("%FF") is no match. The "{_:.*}" tail spans slashes and
  // may be empty, but it still needs the slash before it, so "/docs" misses.
  const MatchCase cases[] = {
      {http::verb::get, "/health", "/health", "", ""},
      {http::verb::get, "/health/ready", "/health/ready", "", ""},
      {http::verb::post, "/evaluate", "/evaluate", "", ""},
      {http::verb::options, "/evaluate", "/evaluate", "", ""},
      {http::verb::get, "/evaluate", "", "", ""},
      {http::verb::put, "/ofrep/v1/evaluate/flags", "", "", ""},
      {http::verb::options, "/health", "", "", ""},
      {http::verb::head, "/health", "", "", ""},
      {http::verb::post, "/evaluate/", "", "", ""},
      {http::verb::post, "/Evaluate", "", "", ""},
      {http::verb::post, "//evaluate", "", "", ""},
      {http::verb::post, "/evaluat%65", "", "", ""},
      {http::verb::get, "/health/", "", "", ""},
      {http::verb::get, "/healthy", "", "", ""},
      {http::verb::get, "/healthz/ready", "", "", ""},
      {http::verb::get, "/health/readyz", "", "", ""},
      {http::verb::post, "/ofrep/v1x/evaluate/flags/my-flag", "", "", ""},
      {http::verb::get, "", "", "", ""},
      {http::verb::post, "/ofrep/v1/evaluate/flags/my-flag", "/ofrep/v1/evaluate/flags/{key}", "key", "my-flag"},
      {http::verb::post, "/ofrep/v1/evaluate/flags/a%2Fb%20c+d", "/ofrep/v1/evaluate/flags/{key}", "key", "a/b c+d"},
      {http::verb::post, "/ofrep/v1/evaluate/flags/%zz", "/ofrep/v1/evaluate/flags/{key}", "key", "%zz"},
      {http::verb::post, "/ofrep/v1/evaluate/flags/caf%C3%A9", "/ofrep/v1/evaluate/flags/{key}", "key", "caf\xc3\xa9"},
      {http::verb::post, "/ofrep/v1/evaluate/flags/%FF", "", "", ""},
      {http::verb::post, "/ofrep/v1/evaluate/flags/", "", "", ""},
      {http::verb::post, "/ofrep/v1/evaluate/flags/a/b", "", "", ""},
      {http::verb::post, "/ofrep/v1/evaluate/flags/a/", "", "", ""},
      {http::verb::get, "/docs/", "/docs/{_:.*}", "_", ""},
      {http::verb::get, "/docs/index.html", "/docs/{_:.*}", "_", "index.html"},
      {http::verb::get, "/docs/a/b%20c", "/docs/{_:.*}", "_", "a/b c"},
      {http::verb::get, "/docs", "", "", ""},
      {http::verb::get, "/", "/", "", ""},
      {http::verb::get, "//", "", "", ""},
      {http::verb::get, "/teams/t%31/flags", "/teams/{team}/flags", "team", "t1"},
      {http::verb::get, "/teams/t/flags/", "", "", ""},
      {http::verb::get, "/teams/t/flagsx", "", "", ""},
      {http::verb::get, "/teams//flags", "", "", ""},
      {http::verb::get, "/teams/t", "", "", ""},
      {http::verb::get, "/teams/t/", "", "", ""},
      {http::verb::get, "/teams/a/b/flags", "", "", ""},
  };
  for (const auto& c : cases) {
    // A match carries a pointer to the registered route and the parameters taken from the path; it
    // is empty when nothing matches.
    auto found = router.match(c.method, c.path);
    if (c.route.empty()) {
      EXPECT_FALSE(found) << c.path;
      continue;
    }
    ASSERT_TRUE(found) << c.path;
    EXPECT_EQ(found->route->pattern, c.route) << c.path;
    if (!c.parameter_name.empty()) {
      EXPECT_EQ(found->parameters.get(c.parameter_name), std::optional<std::string_view>(c.parameter_value)) << c.path;
    }
  }
  // The first of two routes with the same method and pattern wins.
  auto single = router.match(http::verb::post, "/ofrep/v1/evaluate/flags/x");
  ASSERT_TRUE(single);
  // Comparing route pointers shows that both keys land on the one stored route, not on two routes
  // with equal patterns.
  EXPECT_EQ(single->route, router.match(http::verb::post, "/ofrep/v1/evaluate/flags/y")->route);
}

TEST(Router, RefusesMalformedPatterns) {
  Router router;
  // Refused: an empty pattern, one without a leading slash, empty or unclosed braces, a tail
  // parameter before another segment, a parameter sharing a segment with text, and five
  // parameters.
  for (const char* pattern : {"", "health", "/a/{}", "/a/{b", "/{_:.*}/tail", "/x{y}", "/{a}/{b}/{c}/{d}/{e}"}) {
    EXPECT_THROW(router.add(http::verb::get, pattern, answer("x")), std::invalid_argument) << pattern;
  }
}

constexpr std::string_view bulk_query_fields[] = {"flagConfigEtag", "flagConfigLastModified"};
// Only the names listed here are read; any other query member is skipped.
constexpr QueryShape bulk_query{bulk_query_fields};

TEST(Query, ReadsDeclaredMembersOnceAndIgnoresTheRest) {
  struct Case {
    std::string query;
    std::string error;
    std::optional<std::string> etag;
    std::optional<std::string> modified;
  };
  // A member with no '=' reads as empty, and everything after the first '=' is the value. Empty
  // pairs and repeated undeclared names pass. '+' decodes to a space here, unlike in paths.
  // Invalid UTF-8 becomes U+FFFD, while a malformed escape stays literal. Names are decoded before
  // they are compared, case-sensitively, so an escaped name still counts as a duplicate.
  const Case cases[] = {
      {"", "", std::nullopt, std::nullopt},
      {"flagConfigEtag=abc", "", "abc", std::nullopt},
      {"flagConfigEtag=a%20b+c&flagConfigLastModified=", "", "a b c", ""},
      {"flagConfigEtag", "", "", std::nullopt},
      {"&&other=1&other=2&flagConfigEtag=x=y&", "", "x=y", std::nullopt},
      {"flagConfigEtag=%FF", "", "\xef\xbf\xbd", std::nullopt},
      {"flagConfigEtag=%zz%4", "", "%zz%4", std::nullopt},
      {"flagConfigEtag=1&flagConfigEtag=2", "duplicate field `flagConfigEtag`", std::nullopt, std::nullopt},
      {"flagConfig%45tag=1&flagConfigEtag=2", "duplicate field `flagConfigEtag`", std::nullopt, std::nullopt},
      {"flagConfigLastModified=1&flagConfigLastModified=1", "duplicate field `flagConfigLastModified`", std::nullopt,
       std::nullopt},
      {"flagconfigetag=1&flagConfigEtag=2", "", "2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = read_query(c.query, bulk_query);
    EXPECT_EQ(result.error, c.error) << c.query;
    // Values are only checked when the read succeeded, since a failed read leaves them unspecified
    // for these cases.
    if (!c.error.empty()) continue;
    auto etag = result.values.get("flagConfigEtag");
    auto modified = result.values.get("flagConfigLastModified");
    EXPECT_EQ(etag ? std::optional<std::string>(std::string(*etag)) : std::nullopt, c.etag) << c.query;
    EXPECT_EQ(modified ? std::optional<std::string>(std::string(*modified)) : std::nullopt, c.modified) << c.query;
  }
}

TEST(JsonMediaType, AcceptsJsonSubtypesAndSuffixesOnly) {
  // Type and subtype compare case-insensitively, and any type is accepted, "*" included, when the
  // subtype is json or ends in "+json". Parameters after ';' and whitespace around the value are
  // allowed.
  for (const char* accepted :
       {"application/json", "application/json; charset=utf-8", "APPLICATION/JSON", "text/json", "*/json",
        "application/vnd.api+json", "application/problem+JSON", " application/json ;q=1"}) {
    EXPECT_TRUE(is_json_media_type(accepted)) << accepted;
  }
  for (const char* refused :
       {"", "json", "text/plain", "application/jsonx", "application/json-seq", "application/x-json", "application/",
        "/json", "application /json", "application/js on"}) {
    EXPECT_FALSE(is_json_media_type(refused)) << refused;
  }
}

}  // namespace
}  // namespace quennet::http_server
