#include "state/relay_state.hpp"

namespace quennet::state {

RelayState::RelayState(std::uint64_t updates_capacity, std::string listen_address, std::uint64_t max_children_limit,
                       bool serve_http_routes, std::shared_ptr<const cache::Clock> clock)
    : expiring_entries(cache::CacheSettings{std::nullopt, std::chrono::nanoseconds(expiring_entry_lifetime),
                                            std::nullopt, std::move(clock), 0}),
      started_at(std::chrono::steady_clock::now()),
      listen(std::move(listen_address)),
      updates(updates_capacity),
      max_children(max_children_limit),
      serve_http(serve_http_routes) {}

}  // namespace quennet::state
