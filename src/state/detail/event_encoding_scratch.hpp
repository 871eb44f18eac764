#pragma once

// Encoding an event into the thread's scratch buffer, for the queue to copy straight into its shard.

#include <cstddef>
#include <string_view>

#include "state/evaluation_event_encoding.hpp"

namespace quennet::state::detail {

// An event's bytes in the thread's scratch buffer: valid until the thread encodes another event.
struct ScratchEncoding {
  std::string_view bytes;
  std::size_t head_size = 0;
};

ScratchEncoding encode_in_scratch(const EvaluationEventView& event);

}  // namespace quennet::state::detail
