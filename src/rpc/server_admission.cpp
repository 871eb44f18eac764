// Which calls the server takes: a call that arrives is counted among the waiting calls of its
// connection and address, refused, or let in at the place of an older one that then ends.
#include <iterator>

#include "rpc/detail/server_admission.hpp"
#include "rpc/detail/server_call.hpp"

namespace quennet::rpc::detail {

CallStatus request_bytes_exhausted_status() {
  return CallStatus{StatusCode::resource_exhausted, "too many request bytes are in flight", {}, {}};
}

// Shared text for calls found to be cancelled.
CallStatus cancelled_status() { return CallStatus{StatusCode::cancelled, "the call was cancelled", {}, {}}; }

// A limit of 30 seconds gives "request not received within 30 seconds".
CallStatus request_timeout_status(std::chrono::seconds limit) {
  return CallStatus{StatusCode::deadline_exceeded,
                    "request not received within " + std::to_string(limit.count()) + " seconds",
                    {},
                    {}};
}

// Undoes what admit counted: the call leaves the waiting queue if still in it, and its
// connection's call count drops, erasing the entry at zero. Without peer counting only the atomic
// waiting flag and counter are involved.
ServerCall::~ServerCall() {
  if (dispatch_->counts_peers()) {
    std::lock_guard lock(dispatch_->admission_mutex);
    leave_waiting_locked();
    if (counted_on_connection_) {
      auto connection = dispatch_->connections.find(connection_key_);
      if (connection != dispatch_->connections.end() && --connection->second.calls == 0) {
        dispatch_->connections.erase(connection);
      }
    }
  } else if (waiting_.exchange(false)) {
    --dispatch_->waiting_calls;
  }
  if (admitted_) --dispatch_->calls;
}

// Returns a status to refuse the call, or nullopt to let it in. Checks run in order: calls per
// connection, waiting per connection and per address, then the global waiting limit. A call that
// takes another's place gets that older call in `displaced` for the caller to end; it may be null
// if the older call is already gone.
std::optional<grpc::Status> ServerCall::admit(std::shared_ptr<ServerCall>& displaced) {
  if (!dispatch_->counts_peers()) {
    // Without peer counting only the global waiting limit applies.
    if (!dispatch_->admit_waiting_call()) return waiting_full_status();
    waiting_ = true;
    count_admitted();
    return std::nullopt;
  }
  connection_key_ = context_->peer();
  // By the address the connection was handed with: behind the relay's guard grpc++ knows each
  // connection only by its local pair.
  address_key_ = address_of(head_.peer);
  std::lock_guard lock(dispatch_->admission_mutex);
  auto& connections = dispatch_->connections;
  auto& addresses = dispatch_->waiting_by_address;
  // try_emplace may create empty entries, which refuse erases again so that a refusal leaves no
  // trace.
  auto connection = connections.try_emplace(connection_key_).first;
  auto mine = addresses.try_emplace(address_key_).first;
  auto refuse = [&](grpc::Status status) -> std::optional<grpc::Status> {
    if (connection->second.calls == 0) connections.erase(connection);
    if (mine->second.empty()) addresses.erase(mine);
    return status;
  };
  const auto& limit_calls = dispatch_->max_calls_per_connection;
  if (limit_calls && connection->second.calls >= *limit_calls) {
    return refuse(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many calls on one connection"));
  }
  const auto& per_connection = dispatch_->max_waiting_per_connection;
  const auto& per_address = dispatch_->max_waiting_per_address;
  if ((per_connection && connection->second.waiting >= *per_connection) ||
      (per_address && mine->second.size() >= *per_address)) {
    return refuse(waiting_full_status());
  }
  if (dispatch_->max_waiting_calls && dispatch_->waiting_calls.load() >= *dispatch_->max_waiting_calls) {
    // Under pressure the address holding most gives way, oldest call first, to one holding fewer.
    auto most = addresses.end();
    for (auto it = addresses.begin(); it != addresses.end(); ++it) {
      if (most == addresses.end() || it->second.size() > most->second.size()) most = it;
    }
    // Suppose address A holds 5 waiting calls and this call's address holds 1: A gives way. If
    // this address holds the most, or ties with the most, the call is refused instead.
    if (most == addresses.end() || most == mine || most->second.size() <= mine->second.size()) {
      return refuse(waiting_full_status());
    }
    // The front is the oldest, since calls are appended at the back. Leaving the queue through the
    // raw pointer takes it out of every count while `displaced` keeps it alive.
    Dispatch::WaitingCall oldest = most->second.front();
    displaced = oldest.call.lock();
    oldest.raw->leave_waiting_locked();
  }
  ++connection->second.calls;
  ++connection->second.waiting;
  counted_on_connection_ = true;
  mine->second.push_back(Dispatch::WaitingCall{weak_from_this(), this});
  // The position is remembered so that leaving the queue erases this entry directly.
  waiting_position_ = std::prev(mine->second.end());
  waiting_ = true;
  ++dispatch_->waiting_calls;
  count_admitted();
  return std::nullopt;
}

grpc::Status ServerCall::waiting_full_status() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, "too many calls are waiting for their requests");
}

std::string ServerCall::address_of(const std::string& peer) {
  const auto colon = peer.rfind(':');
  if (colon == std::string::npos || peer.find(':') == colon) return peer;
  return peer.substr(0, colon);
}

void ServerCall::leave_waiting() {
  if (!dispatch_->counts_peers()) {
    if (waiting_.exchange(false)) --dispatch_->waiting_calls;
    return;
  }
  std::lock_guard lock(dispatch_->admission_mutex);
  leave_waiting_locked();
}

void ServerCall::count_admitted() {
  admitted_ = true;
  ++dispatch_->calls;
}

// Needs admission_mutex held. The exchange makes every count drop exactly once, whether the call
// leaves through admission, displacement or the destructor.
void ServerCall::leave_waiting_locked() {
  if (!waiting_.exchange(false)) return;
  --dispatch_->waiting_calls;
  auto address = dispatch_->waiting_by_address.find(address_key_);
  if (address != dispatch_->waiting_by_address.end()) {
    address->second.erase(waiting_position_);
    if (address->second.empty()) dispatch_->waiting_by_address.erase(address);
  }
  auto connection = dispatch_->connections.find(connection_key_);
  if (connection != dispatch_->connections.end()) --connection->second.waiting;
}
}  // namespace quennet::rpc::detail
