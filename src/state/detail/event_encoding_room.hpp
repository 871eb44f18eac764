#pragma once

// Encoding an event into the thread's working room, for the queue to copy straight into its shard.

#include <cstddef>
#include <string_view>

#include "state/evaluation_event_encoding.hpp"

namespace quennet::state::detail {

// An event's bytes in the thread's room: valid until the thread encodes another event.
struct RoomEncoding {
  std::string_view bytes;
  std::size_t head_size = 0;
};

RoomEncoding encode_in_room(const EvaluationEventView& event);

}  // namespace quennet::state::detail
