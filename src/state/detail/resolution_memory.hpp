#pragma once

// For the thread's other memories of the store, which follow its emptying together.

#include <cstdint>

namespace quennet::state {

// This thread's remembered trees let go of what they hold when the store's emptied_epoch() moved
// (the edge changed teams) since the thread last looked; load_flag_with_dependencies does it itself.
void follow_store_emptying_in_resolutions(std::uint64_t emptied_epoch);

}  // namespace quennet::state
