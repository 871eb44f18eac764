#pragma once

// Internal to the relay: the periodic re-check of a child's credentials.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "relay/detail/child_mailbox.hpp"
#include "relay/detail/child_stream.hpp"
#include "runtime/time_source.hpp"

namespace quennet::relay {

// Verifies the child's credentials again on its own grid point of every minute; a refusal or a
// changed team ends the child's stream, a failure to get an answer keeps it.
boost::asio::awaitable<void> recheck_credentials(std::shared_ptr<Mailbox> mailbox, ChildSetup setup,
                                                 std::shared_ptr<const runtime::TimeSource> time);

}  // namespace quennet::relay
