#include "rpc/detail/foreign_waits.hpp"

#include <utility>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace quennet::rpc::detail {

boost::asio::execution_context::id ForeignWaits::id;

ForeignWaits::ForeignWaits(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context), state_(std::make_shared<State>()) {}

ForeignWaits::Registration& ForeignWaits::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

void ForeignWaits::Registration::close() {
  if (!state_) return;
  const std::shared_ptr<State> state = std::move(state_);
  std::function<void()> hurry;
  {
    std::lock_guard lock(state->mutex);
    auto found = state->open.find(id_);
    if (found == state->open.end()) return;
    hurry = std::move(found->second);
    state->open.erase(found);
    if (state->open.empty()) state->closed.notify_all();
  }
  // Dropped outside the lock: it may hold the last reference to its call, whose end closes other
  // waits.
}

ForeignWaits::Registration ForeignWaits::open(const boost::asio::any_io_executor& executor,
                                              std::function<void()> hurry) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  auto& waits = boost::asio::use_service<ForeignWaits>(context);
  std::lock_guard lock(waits.state_->mutex);
  const std::uint64_t id = ++waits.state_->next_id;
  waits.state_->open.emplace(id, std::move(hurry));
  return Registration(waits.state_, id);
}

void ForeignWaits::shutdown() {
  std::vector<std::function<void()>> hurries;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, hurry] : state_->open) {
      if (hurry) hurries.push_back(hurry);
    }
  }
  for (const auto& hurry : hurries) hurry();
  hurries.clear();
  std::unique_lock lock(state_->mutex);
  state_->closed.wait_for(lock, teardown_grace, [this] { return state_->open.empty(); });
}

}  // namespace quennet::rpc::detail
