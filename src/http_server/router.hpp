#pragma once

// The route table: methods and path templates with `{name}` segments, and what a handler receives.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/verb.hpp>
#include <boost/json/value.hpp>

#include "http_server/application.hpp"
#include "http_server/json_reader.hpp"
#include "http_server/query.hpp"

namespace quennet::http_server {

inline constexpr std::size_t max_path_parameters = 4;

// The decoded values of a route's `{name}` segments.
class PathParameters {
 public:
  std::optional<std::string_view> get(std::string_view name) const;

 private:
  friend class Router;
  struct Entry {
    std::string_view name;  // the route's own text
    std::string value;
  };
  std::array<Entry, max_path_parameters> entries_;
  std::size_t count_ = 0;
};

// What the framework reads from a request, in this order, before the route's handler runs; a
// request refused here never reaches the handler.
struct Extraction {
  const QueryShape* query = nullptr;     // the query ("Query deserialize error: {}")
  const JsonShape* json_body = nullptr;  // a JSON body (content type, size, content encoding, JSON)
};

// What a handler receives.
struct RequestContext {
  Request& request;  // method, target and headers; the body as it arrived
  PathParameters path;
  QueryValues query;  // when the route reads a query
  // The root object when the route reads a JSON body, else null. Its values live in an arena of the
  // request that is emptied for another request once the handler has answered: copy a value into
  // default storage (boost::json::value(v, {})) to keep it any longer.
  boost::json::value body;
};

using Handler = std::function<boost::asio::awaitable<Response>(RequestContext&)>;

struct Route {
  boost::beast::http::verb method;
  std::string pattern;
  Extraction extraction;
  Handler handler;

  struct Segment {
    enum class Kind { literal, parameter, rest } kind;
    std::string text;  // the literal, or the parameter's name
  };
  std::vector<Segment> segments;
  // The segments before the first parameter are compared as one piece of the pattern's text, with
  // the slash that follows them: `literal_size` bytes, the whole pattern when it has no parameter.
  std::size_t first_parameter = 0;  // the index of the first parameter segment, or segments.size()
  std::size_t literal_size = 0;
};

// The route table. Routes are tried in registration order and matched on the method and the path
// together; the path is compared as it arrived (no decoding, no trailing-slash or case
// normalisation). Pattern segments: literal text, `{name}` for one non-empty segment, and, as the
// last segment only, `{name:.*}` for the rest of the path (possibly empty, slashes included).
// Parameter values are percent-decoded; a value that does not decode to UTF-8 matches nothing.
class Router {
 public:
  // Throws std::invalid_argument for a pattern that does not follow the rules above.
  Router& add(boost::beast::http::verb method, std::string_view pattern, Handler handler, Extraction extraction = {});

  struct Match {
    const Route* route;
    PathParameters parameters;
  };
  // `path` is the request target without its query.
  std::optional<Match> match(boost::beast::http::verb method, std::string_view path) const;
  // As match(), with the parameters written into `parameters` (whose earlier values are dropped):
  // the request path fills the handler's own parameters in place, the strings' storage reused.
  const Route* match(boost::beast::http::verb method, std::string_view path, PathParameters& parameters) const;

 private:
  std::vector<Route> routes_;
  // The indices of each method's routes, in registration order, by the method's value: a request
  // is compared only with the routes of its method.
  std::vector<std::vector<std::size_t>> routes_by_method_;
};

}  // namespace quennet::http_server
