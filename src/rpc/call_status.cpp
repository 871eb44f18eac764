/*
 * Builds the out_of_range statuses for messages over a size limit. The inflated variant reports
 * the limit as both the found and the allowed size, because inflating stops once the limit is
 * passed: a limit of 4194304 gives "found more than 4194304 bytes".
 */
#include "rpc/call_status.hpp"

#include <string>

namespace quennet::rpc {

CallStatus message_too_large_status(std::size_t length, std::size_t limit) {
  return CallStatus{StatusCode::out_of_range,
                    "Error, decoded message length too large: found " + std::to_string(length) +
                        " bytes, the limit is: " + std::to_string(limit) + " bytes",
                    {},
                    {}};
}

CallStatus inflated_message_too_large_status(std::size_t limit) {
  return CallStatus{StatusCode::out_of_range,
                    "Error, decoded message length too large: found more than " + std::to_string(limit) +
                        " bytes, the limit is: " + std::to_string(limit) + " bytes",
                    {},
                    {}};
}

}  // namespace quennet::rpc
