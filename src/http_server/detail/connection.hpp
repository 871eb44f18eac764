#pragma once

// One open connection of an HTTP worker, with the time limit the worker's sweep enforces.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <list>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/intrusive/list_hook.hpp>
#include <boost/system/error_code.hpp>

#include "http_server/detail/connection_socket.hpp"

namespace quennet::http_server {

// A worker's time as counted by its sweep: the number of sweeps so far, one per period. Deadlines
// are set in sweeps rather than read from the clock, so that a request costs no clock reading.
struct SweepCount {
  std::uint64_t sweeps = 0;
  std::chrono::milliseconds period{1};
};

// One open connection of a worker. Its time limit is a deadline that the worker's sweep checks,
// rather than a timer armed around every read and write: moving a deadline costs a store, a
// timer costs a queue insertion, a cancellation and an extra completion per operation.
struct Connection {
  static constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

  Connection(boost::asio::ip::tcp::socket accepted, const SweepCount& count)
      : socket(std::move(accepted)), sweeps(count) {}
  ConnectionSocket socket;
  const SweepCount& sweeps;
  std::uint64_t deadline = never;  // the sweep that closes the connection
  bool timed_out = false;          // the sweep closed the socket at the deadline
  std::list<Connection*>::iterator entry;
  // In the worker's list of waiting connections while the connection waits for a request of which
  // nothing has arrived: such a connection can be closed without losing anything of the client's.
  boost::intrusive::list_member_hook<> waiting_hook;

  // Sweeps come at least a period apart, and the next may come at once: one sweep more than the
  // limit holds whole periods is never early, and late by at most about two periods.
  void expires_after(std::chrono::milliseconds limit) {
    const auto whole = std::max<std::int64_t>(limit.count(), 0) + sweeps.period.count() - 1;
    const auto periods = static_cast<std::uint64_t>(whole / sweeps.period.count());
    deadline = sweeps.sweeps + periods + 1;
  }
  void expires_never() { deadline = never; }
  // The error of an operation that ended because the sweep closed the socket reads as a time-out.
  boost::system::error_code outcome(const boost::system::error_code& error) const {
    if (error && timed_out) return boost::beast::error::timeout;
    return error;
  }
};

}  // namespace quennet::http_server
