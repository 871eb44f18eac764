#pragma once

// What a flush and the evaluation loop both reckon of the events they buffer.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "state/app_state.hpp"
#include "state/evaluation_events.hpp"

namespace quennet::grpc_client::detail {

// How many events one request carries: the configured batch size, at most the queue's capacity,
// at least 1.
std::size_t events_per_request(const state::AppState& state);

// The byte weight of the buffered events, as the queue counted them.
std::uint64_t weight_of(const std::vector<state::WeighedEvent>& events);

}  // namespace quennet::grpc_client::detail
