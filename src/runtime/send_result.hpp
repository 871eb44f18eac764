#pragma once

// How an item offered to one of the runtime's bounded queues fared.

namespace quennet::runtime {

enum class SendResult { accepted, full, closed };

}  // namespace quennet::runtime
