#pragma once

// The OFREP endpoints: one flag per request, and every held flag of the client's team per request
// with an entity tag over the served definitions and the request's context.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "evaluator/model.hpp"
#include "handlers/authentication.hpp"
#include "http_server/router.hpp"
#include "state/app_state.hpp"

namespace quennet::handlers {

// What the framework reads before the handlers run: the body {"context":{"targetingKey":..,...}}
// and, for the bulk endpoint, the query's flagConfigEtag and flagConfigLastModified.
extern const http_server::Extraction ofrep_single_extraction;
extern const http_server::Extraction ofrep_bulk_extraction;

// The canonical text of a definition and, nested, of its dependencies: compact JSON, members in a
// fixed order, values with their object members in byte order.
std::string feature_to_canonical_json(const evaluator::FlagDefinition& definition);

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string digest_to_lower_hex(const std::array<std::uint8_t, 32>& digest);

// {"key":..,"errorCode":..,"errorDetails":..}
std::string write_ofrep_error(std::string_view key, std::string_view error_code, std::string_view error_details);

// Removes the "environment_id" attribute; false (refused) when it is a JSON string other than the
// client's environment.
bool take_environment_attribute(boost::json::object& attributes, std::string_view client_environment_id);

// H1 over the canonical texts of the definitions (in any order): the SHA-256 of the texts sorted in
// byte order, each followed by a newline, as lower-case hexadecimal.
std::string definitions_digest(const std::vector<evaluator::FlagDefinitionHandle>& definitions);

// The entity tag: the lower-case hexadecimal SHA-256 of four parts, each its length as an unsigned
// 64-bit big-endian number and its bytes: H1, the environment, the targeting key and the
// attributes written as a sorted compact object.
std::string entity_tag(std::string_view definitions_digest_hex, std::string_view environment_id,
                       std::string_view targeting_key, const boost::json::object& attributes);

// Whether one element of the If-None-Match list, trimmed and stripped of its quotes, is the tag.
// "*" and weak tags are ordinary texts here and never match.
bool if_none_match_matches(std::string_view header_value, std::string_view tag);

// One worker's memory of the team definitions it served last and their digest: a team's H1 is
// reused while the resolved definitions are the same ones (stored definitions compared by identity,
// attached dependency trees by their parts), and each definition's stages-and-variants text is kept
// with its prepared rules. The remembered definitions are held, so an identical address is the same
// definition. Not thread-safe: one per worker.
class TeamDigestCache {
 public:
  TeamDigestCache();
  ~TeamDigestCache();
  TeamDigestCache(const TeamDigestCache&) = delete;
  TeamDigestCache& operator=(const TeamDigestCache&) = delete;

  struct Remembered {
    const std::vector<evaluator::FlagDefinitionHandle>& definitions;
    const std::string& digest;
  };
  // The remembered definitions of the team and their digest when the team's definitions now are the
  // same as those; nothing otherwise. `in_place` are stored definitions seen in the store and not
  // held by the caller: they are compared by address until each is known to be one held here (the
  // vector is reordered). `resolved` are definitions the caller holds.
  std::optional<Remembered> reuse(std::string_view team, std::vector<const evaluator::FlagDefinition*>& in_place,
                                  const std::vector<evaluator::FlagDefinitionHandle>& resolved);

  // H1 of the definitions (resolved, sorted by key), equal to definitions_digest(definitions);
  // remembered for the team.
  const std::string& digest(std::string_view team, const std::vector<evaluator::FlagDefinitionHandle>& definitions);

  // How many times a digest was computed afresh (for tests).
  std::uint64_t recomputations() const noexcept { return recomputations_; }

  // Working memory of the bulk endpoint, kept between its requests.
  struct Scratch {
    std::vector<const evaluator::FlagDefinition*> in_place;
    std::vector<evaluator::FlagDefinitionHandle> resolved;
  };
  Scratch& scratch() noexcept { return scratch_; }

 private:
  struct Team;
  struct TeamHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view team) const noexcept { return std::hash<std::string_view>{}(team); }
  };
  Team& team_entry(std::string_view team);

  std::unordered_map<std::string, std::unique_ptr<Team>, TeamHash, std::equal_to<>> teams_;
  std::uint64_t recomputations_ = 0;
  Scratch scratch_;
};

// POST /ofrep/v1/evaluate/flags/{key}.
boost::asio::awaitable<http_server::Response> ofrep_evaluate_flag(std::shared_ptr<state::AppState> state,
                                                                  http_server::RequestContext& context);
// POST /ofrep/v1/evaluate/flags.
boost::asio::awaitable<http_server::Response> ofrep_evaluate_flags_bulk(std::shared_ptr<state::AppState> state,
                                                                        TeamDigestCache& digests,
                                                                        http_server::RequestContext& context);

// The bulk answer after authentication, without CORS and configuration headers. `attributes` is the
// context without targetingKey; the environment attribute is taken from it here.
http_server::Response ofrep_bulk_evaluate_body(state::AppState& state, const AuthenticatedClient& client,
                                               std::string_view targeting_key, boost::json::object& attributes,
                                               std::optional<std::string_view> if_none_match,
                                               TeamDigestCache& digests);

}  // namespace quennet::handlers
