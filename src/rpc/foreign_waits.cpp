#include "rpc/detail/foreign_waits.hpp"

#include <mutex>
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
    hurry = state->take_locked(id_);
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
  state_->closed.wait_for(lock, grace_, [this] { return state_->open.empty(); });
  // The context runs nothing from here on and is about to go.
  state_->abandoned = true;
}

void ForeignWaits::set_teardown_grace(boost::asio::execution_context& context, std::chrono::milliseconds grace) {
  boost::asio::use_service<ForeignWaits>(context).grace_ = grace;
}

void ForeignWaits::abandon(std::shared_ptr<void> held) {
  // Never destroyed, so that what it keeps stays reachable to the end of the process.
  static auto* const kept = new std::vector<std::shared_ptr<void>>();
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  kept->push_back(std::move(held));
}

}  // namespace quennet::rpc::detail
