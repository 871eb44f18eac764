/*
 * Compiles route patterns into segments and matches request paths against them. add splits a
 * pattern at '/' into literal segments, {name} parameters and a final {name:.*} rest parameter,
 * notes where the first parameter sits, and files the route's index under its method. match tries
 * that method's routes in the order they were added and returns the first that fits, filling
 * PathParameters with decoded values.
 */
#include "http_server/router.hpp"

#include <algorithm>
#include <stdexcept>

#include "http_server/detail/url_text.hpp"
#include "text/text.hpp"

namespace quennet::http_server {

std::optional<std::string_view> PathParameters::get(std::string_view name) const {
  for (std::size_t index = 0; index < count_; ++index) {
    if (entries_[index].name == name) return std::string_view(entries_[index].value);
  }
  return std::nullopt;
}

// For "/users/{id}/files/{path:.*}", the segments are users, id, files and path. first_parameter
// is 1 and literal_size is 7, the length of "/users/". Malformed patterns, or more than
// max_path_parameters parameters, throw invalid_argument.
Router& Router::add(boost::beast::http::verb method, std::string_view pattern, Handler handler, Extraction extraction) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must begin with '/': " + std::string(pattern));
  }
  Route route{method, std::string(pattern), extraction, std::move(handler), {}};
  std::size_t parameters = 0;
  std::string_view rest = pattern.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    // The check runs before each later segment, so any segment after a rest parameter throws.
    if (!route.segments.empty() && route.segments.back().kind == Route::Segment::Kind::rest) {
      throw std::invalid_argument("a rest parameter must be the last segment: " + std::string(pattern));
    }
    if (segment.size() >= 2 && segment.front() == '{' && segment.back() == '}') {
      std::string_view name = segment.substr(1, segment.size() - 2);
      auto kind = Route::Segment::Kind::parameter;
      // The name must be longer than ":.*". "{:.*}" therefore stays a parameter named ":.*", and
      // the ':' check below throws on it.
      if (name.size() > 3 && name.substr(name.size() - 3) == ":.*") {
        name = name.substr(0, name.size() - 3);
        kind = Route::Segment::Kind::rest;
      }
      if (name.empty() || name.find_first_of("{}:/") != std::string_view::npos) {
        throw std::invalid_argument("bad route parameter in " + std::string(pattern));
      }
      if (++parameters > max_path_parameters) {
        throw std::invalid_argument("too many route parameters in " + std::string(pattern));
      }
      route.segments.push_back({kind, std::string(name)});
    } else {
      if (segment.find_first_of("{}") != std::string_view::npos) {
        throw std::invalid_argument("bad route segment in " + std::string(pattern));
      }
      route.segments.push_back({Route::Segment::Kind::literal, std::string(segment)});
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  route.first_parameter = static_cast<std::size_t>(
      std::find_if(route.segments.begin(), route.segments.end(),
                   [](const Route::Segment& segment) { return segment.kind != Route::Segment::Kind::literal; }) -
      route.segments.begin());
  // A pattern without '{' is all literal, so literal_size becomes its full length.
  route.literal_size = std::min(route.pattern.find('{'), route.pattern.size());
  const auto method_index = static_cast<std::size_t>(method);
  if (routes_by_method_.size() <= method_index) routes_by_method_.resize(method_index + 1);
  auto& of_method = routes_by_method_[method_index];
  of_method.reserve(of_method.size() + 1);  // nothing throws once the route is in
  routes_.push_back(std::move(route));
  of_method.push_back(routes_.size() - 1);
  return *this;
}

namespace {

// Returns false when the decoded bytes are not valid UTF-8, which makes the candidate route fail
// to match.
bool decode_parameter(std::string_view raw, std::string& out) {
  // Usual keys are plain ASCII: nothing to decode, and ASCII is valid UTF-8.
  bool plain = true;
  for (char c : raw) {
    if (c == '%' || static_cast<unsigned char>(c) >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.assign(raw);
    return true;
  }
  url_text::percent_decode(raw, false, out);
  return text::is_valid_utf8(out);
}

}  // namespace

std::optional<Router::Match> Router::match(boost::beast::http::verb method, std::string_view path) const {
  Match found{nullptr, {}};
  found.route = match(method, path, found.parameters);
  if (!found.route) return std::nullopt;
  return found;
}

// A route without parameters must equal the path exactly. Any other route must start with its
// literal prefix, and the remaining segments are then consumed from what follows.
const Route* Router::match(boost::beast::http::verb method, std::string_view path, PathParameters& parameters) const {
  parameters.count_ = 0;
  const auto method_index = static_cast<std::size_t>(method);
  if (path.empty() || path.front() != '/' || method_index >= routes_by_method_.size()) return nullptr;
  for (const std::size_t route_index : routes_by_method_[method_index]) {
    const Route& route = routes_[route_index];
    const std::string_view literal = std::string_view(route.pattern).substr(0, route.literal_size);
    if (route.first_parameter == route.segments.size()) {
      if (path == literal) return &route;
      continue;
    }
    if (!path.starts_with(literal)) continue;
    // Reset for each candidate, so parameters from a route that failed partway do not carry over.
    parameters.count_ = 0;
    std::string_view rest = path.substr(literal.size());
    bool matched = true;
    for (std::size_t index = route.first_parameter; index < route.segments.size(); ++index) {
      const auto& segment = route.segments[index];
      if (segment.kind == Route::Segment::Kind::rest) {
        // A rest parameter takes the whole remainder, slashes and an empty remainder included. The
        // count stays within the entries, because add caps the number of parameters.
        auto& entry = parameters.entries_[parameters.count_++];
        entry.name = segment.text;
        matched = decode_parameter(rest, entry.value);
        rest = {};
        break;
      }
      const bool last_segment = index + 1 == route.segments.size();
      if (segment.kind == Route::Segment::Kind::literal) {
        // Compared in place: the literal, then a slash before the next segment or the path's end.
        const std::string_view text = segment.text;
        if (!rest.starts_with(text) ||
            (last_segment ? rest.size() != text.size() : rest.size() == text.size() || rest[text.size()] != '/')) {
          matched = false;
          break;
        }
        rest = last_segment ? std::string_view{} : rest.substr(text.size() + 1);
        continue;
      }
      auto slash = rest.find('/');
      // Every segment but the last must be followed by a slash; the last must end the path.
      if (last_segment != (slash == std::string_view::npos)) {
        matched = false;
        break;
      }
      std::string_view piece = rest.substr(0, slash);
      // An empty piece is refused, so "/users/" does not match "/users/{id}", and neither does
      // "/users/42/".
      if (piece.empty()) {
        matched = false;
        break;
      }
      auto& entry = parameters.entries_[parameters.count_++];
      entry.name = segment.text;
      if (!decode_parameter(piece, entry.value)) {
        matched = false;
        break;
      }
      rest = last_segment ? std::string_view{} : rest.substr(slash + 1);
    }
    if (matched) return &route;
  }
  // A failed match leaves no parameters behind.
  parameters.count_ = 0;
  return nullptr;
}

}  // namespace quennet::http_server
