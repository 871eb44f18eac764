#include "relay/relay_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/logging.hpp"
#include "relay/detail/connection_guard.hpp"
#include "relay/detail/relay_service.hpp"
#include "relay/detail/relay_statuses.hpp"
#include "runtime/accept_errors.hpp"
#include "runtime/rate_limited_report.hpp"
#include "runtime/spawn.hpp"
#include "startup/descriptor_limit.hpp"
#include "state/relay_state.hpp"

namespace quennet::relay {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string socket_address_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  // Appended piece by piece: g++ 12 warns of a memcpy overlap that cannot happen in "[" + text.
  if (address.is_v6()) {
    return std::string("[").append(address.to_string()).append("]:").append(std::to_string(endpoint.port()));
  }
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

// Failures of one accept that say nothing about the listener: the next accept may succeed.
bool is_passing_accept_error(const boost::system::error_code& error) {
  switch (error.value()) {
    case ECONNABORTED:
    case EPERM:
    case EPROTO:
    case EINTR: return true;
    default: return false;
  }
}

std::size_t default_descriptor_reserve(std::size_t limit) { return std::clamp<std::size_t>(limit / 8, 32, 1024); }

// The server that accepted connections go to, for as long as the accept loop runs.
struct Handover {
  std::mutex mutex;
  rpc::FeatureEvaluationServer* server = nullptr;
};

// The connections of each peer address that have not shown themselves to be children yet: from
// their accept until a call on them proves credentials, or their end. Taken by the accept loop,
// given back by the hand-overs, or by the proof on a thread of the server.
class UnprovenConnections : public std::enable_shared_from_this<UnprovenConnections> {
 public:
  explicit UnprovenConnections(std::size_t per_address) : per_address_(per_address) {}

  // One connection's place among its address's, given back by release() or when it goes. Empty:
  // none was free.
  class Place {
   public:
    Place() = default;
    Place(std::shared_ptr<UnprovenConnections> book, const asio::ip::address& address)
        : book_(std::move(book)), address_(address) {}
    Place(Place&& other) noexcept
        : book_(std::move(other.book_)), address_(other.address_), released_(other.released_.load()) {}
    Place& operator=(Place&&) = delete;
    ~Place() { release(); }
    explicit operator bool() const noexcept { return book_ != nullptr; }

    // Once, from any thread, while the place lives.
    void release() noexcept {
      if (book_ && !released_.exchange(true)) book_->give_back(address_);
    }

   private:
    std::shared_ptr<UnprovenConnections> book_;
    asio::ip::address address_;
    std::atomic<bool> released_{false};
  };

  Place take(const asio::ip::address& address) {
    std::lock_guard lock(mutex_);
    auto& held = held_[address];
    if (held >= per_address_) {
      // Not kept for an address that holds nothing.
      if (held == 0) held_.erase(address);
      return {};
    }
    ++held;
    return Place(shared_from_this(), address);
  }

  std::size_t per_address() const noexcept { return per_address_; }

 private:
  void give_back(const asio::ip::address& address) {
    std::lock_guard lock(mutex_);
    auto found = held_.find(address);
    if (found != held_.end() && --found->second == 0) held_.erase(found);
  }

  const std::size_t per_address_;
  std::mutex mutex_;
  std::unordered_map<asio::ip::address, std::size_t> held_;
};

// How many bytes the peer's opening flight takes, judged from its first `head` bytes: a TLS record
// (the ClientHello), or the HTTP/2 preface with the SETTINGS frame after it. 0 when `head` is no
// beginning of either (the server will refuse it as it sees fit).
std::size_t opening_length(const unsigned char* head, std::size_t size) {
  static constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  constexpr std::size_t record_header = 5;
  constexpr std::size_t frame_header = 9;
  if (size == 0) return record_header;
  if (head[0] == 0x16) {
    if (size < record_header) return record_header;
    return record_header + ((std::size_t{head[3]} << 8) | head[4]);
  }
  if (size < preface.size() + frame_header) return preface.size() + frame_header;
  if (std::string_view(reinterpret_cast<const char*>(head), preface.size()) != preface) return 0;
  const unsigned char* settings = head + preface.size();
  return preface.size() + frame_header +
         ((std::size_t{settings[0]} << 16) | (std::size_t{settings[1]} << 8) | settings[2]);
}

// grpc-core puts no time limit on a handed connection until its HTTP/2 preface and SETTINGS are
// in (nor, with TLS, on one that never sends its ClientHello): the opening flight must arrive
// within `limit` here, or the connection is closed without grpc-core ever seeing it. Readiness is
// asked for whole flights only (SO_RCVLOWAT), so a peer that trickles its bytes wakes nothing, and
// a silent connection costs nothing until its time is up. The reactor reports readiness as an
// edge, and one that came before the wait was armed is not reported to it: the socket is looked at
// once more after arming.
//
// Then the connection's guard takes it (detail/connection_guard.hpp): the TLS handshake within the
// same time, the hand-over of a local pair's end to grpc-core, and the byte path between them
// until the connection ends. `unproven` is the connection's share of its address's unproven
// connections, held until a call on it proves credentials or the connection ends, whichever comes
// first. Any call is no proof: a stranger could call once, answered UNIMPLEMENTED, and keep the
// connection for nothing.
//
// Runs on a strand of its own: the readiness handlers and the timers take turns, so that no cancel
// lands between a look and the wait it would end.
asio::awaitable<void> hand_over_when_it_speaks(tcp::socket accepted, std::shared_ptr<Handover> handover,
                                               std::shared_ptr<detail::GuardShared> guard,
                                               std::chrono::milliseconds limit,
                                               UnprovenConnections::Place unproven) {
  constexpr std::size_t largest_opening = 64 * 1024;
  auto socket = std::make_shared<tcp::socket>(std::move(accepted));
  const int fd = socket->native_handle();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A handler may run after this frame is gone; it holds what it touches.
  const auto strand = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(strand);
  std::vector<unsigned char> head;
  std::size_t wanted = opening_length(nullptr, 0);
  // What the socket holds now: true when the wait is over (the flight is in, or the peer is gone).
  enum class Look { enough, short_of_it, gone };
  auto look = [&] {
    head.resize(wanted);
    const ssize_t got = ::recv(fd, head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return Look::gone;
    return got > 0 && static_cast<std::size_t>(got) >= wanted ? Look::enough : Look::short_of_it;
  };
  {
    struct CancelOnExit {
      std::shared_ptr<tcp::socket> socket;
      ~CancelOnExit() {
        boost::system::error_code ignored;
        socket->cancel(ignored);
      }
    } cancel_on_exit{socket};
    for (;;) {
      const Look seen = look();
      if (seen == Look::gone) co_return;
      if (seen == Look::enough) {
        const std::size_t next = opening_length(head.data(), wanted);
        if (next <= wanted || next > largest_opening) break;
        wanted = next;
        continue;
      }
      if (std::chrono::steady_clock::now() >= deadline) co_return;  // the socket closes with its last holder
      const int low_water = static_cast<int>(wanted);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &low_water, sizeof low_water);
      timer->expires_at(deadline);
      socket->async_wait(tcp::socket::wait_read,
                         asio::bind_executor(strand, [socket, timer](const boost::system::error_code& error) {
                           if (!error) timer->cancel();
                         }));
      if (look() != Look::short_of_it) {
        boost::system::error_code ignored;
        socket->cancel(ignored);
        continue;
      }
      // Woken by readiness (the timer cancelled) or by the deadline; either way the loop looks again.
      (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      boost::system::error_code ignored;
      socket->cancel(ignored);
    }
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  boost::system::error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);
  head = {};

  // Shared with the proof, which comes on a thread of the server.
  const auto place = std::make_shared<UnprovenConnections::Place>(std::move(unproven));
  // The server's record of the connection lives as long as the guard.
  auto connection = std::make_shared<rpc::HandedConnection>();
  auto hand_over = [handover, place, connection](int end, std::string peer) {
    std::lock_guard lock(handover->mutex);
    if (!handover->server) {
      ::close(end);
      return false;
    }
    // Requests on the connection report the peer's own address, not the pair's. The proof gives
    // the place back at once.
    rpc::HandedConnectionEvents events;
    events.on_proven = [place] { place->release(); };
    *connection = handover->server->serve_connection(end, std::move(peer), std::move(events));
    return true;
  };
  // A gone connection gives its place back at once, as soon as the guard sees it go.
  detail::start_guard(std::move(*socket), deadline, std::move(guard), std::move(hand_over),
                      [place] { place->release(); });
}

}  // namespace

rpc::ServerSettings relay_server_settings(const RelayListenerLimits& limits,
                                          std::shared_ptr<const runtime::TimeSource> time) {
  rpc::ServerSettings settings;
  settings.accept_gzip_requests = true;
  // An idle connection must not hold a child's place in the server for ever.
  settings.first_message_timeout = std::chrono::seconds(10);
  settings.first_message_timeout_status = first_message_timeout_status();
  settings.request_receive_timeout = limits.request_receive_timeout;
  settings.max_waiting_calls = limits.max_waiting_calls;
  settings.max_waiting_calls_per_connection = limits.max_waiting_calls_per_connection;
  settings.max_waiting_calls_per_address = limits.max_waiting_calls_per_address;
  settings.max_calls_per_connection = static_cast<std::size_t>(std::max(limits.max_concurrent_streams, 1));
  settings.max_request_bytes_in_flight = limits.request_bytes_in_flight;
  settings.request_bytes_wait = limits.request_bytes_wait;
  settings.handshake_timeout = limits.handshake_timeout;
  settings.idle_timeout = limits.idle_timeout;
  settings.max_concurrent_streams = limits.max_concurrent_streams;
  settings.transport_memory_bytes = limits.transport_memory_bytes;
  settings.time_source = std::move(time);
  return settings;
}

asio::awaitable<void> run_relay_grpc_server(tcp::acceptor listener, std::shared_ptr<state::AppState> state,
                                            std::optional<startup::RelayTlsIdentity> identity,
                                            std::shared_ptr<const runtime::TimeSource> time,
                                            RelayListenerLimits limits) {
  auto log = logging::get("quennet");
  if (!time) time = state->settings.time;
  // Calls and child streams run on the listener's runtime, each on a strand of its own. This task's
  // executor is the task's own strand: on it every child would wait for every other.
  const asio::any_io_executor executor = listener.get_executor();
  rpc::FeatureEvaluationServer server(std::make_shared<RelayService>(state, executor, time), executor,
                                      relay_server_settings(limits, time));
  // TLS ends in each connection's guard: grpc-core serves plaintext on its end of the pair.
  const bool use_tls = identity.has_value();
  auto started = server.start(std::nullopt);
  if (started.error) {
    log->error("Relay gRPC server stopped: {}", *started.error);
    co_return;
  }
  boost::system::error_code endpoint_error;
  const auto bound = listener.local_endpoint(endpoint_error);
  const std::string listen = endpoint_error ? std::string("an unknown address") : socket_address_text(bound);
  log->info("Relay gRPC listening on {} ({}), serve_http={}", listen, use_tls ? "TLS" : "plaintext",
            state->backend.relay && state->backend.relay->serve_http);
  std::exception_ptr failure;
  try {
    co_await serve_relay_listener(std::move(listener), server, limits, time, std::move(identity));
  } catch (...) {
    failure = std::current_exception();
  }
  // Also when the task is being stopped: the server's own stop waits for its calls without holding
  // up this runtime, on whose threads the cancelled calls end. The destructor would block one of
  // them until then, and with a single thread for ever.
  co_await asio::this_coro::reset_cancellation_state();
  co_await server.stop();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> serve_relay_listener(tcp::acceptor listener, rpc::FeatureEvaluationServer& server,
                                           RelayListenerLimits limits, std::shared_ptr<const runtime::TimeSource> time,
                                           std::optional<startup::RelayTlsIdentity> identity) {
  auto log = logging::get("quennet");
  detail::GuardSettings guard_settings;
  guard_settings.first_stream_timeout = limits.handshake_timeout;
  guard_settings.idle_timeout = limits.idle_timeout;
  guard_settings.bounds.max_open_streams = 2 * static_cast<std::size_t>(std::max(limits.max_concurrent_streams, 1));
  auto guard = detail::make_guard_shared(identity, guard_settings);
  if (guard.error) {
    log->error("Relay gRPC server stopped: {}", *guard.error);
    co_return;
  }
  const std::size_t descriptor_limit = startup::descriptor_limit();
  const std::size_t reserve = limits.descriptor_reserve.value_or(default_descriptor_reserve(descriptor_limit));
  runtime::RateLimitedReport failed_accepts(limits.accept_log_interval, time);
  runtime::RateLimitedReport refused_connections(limits.accept_log_interval, time);
  runtime::RateLimitedReport refused_unproven(limits.accept_log_interval, time);
  const std::size_t usable = descriptor_limit > reserve ? descriptor_limit - reserve : 0;
  const auto unproven = std::make_shared<UnprovenConnections>(
      limits.max_unproven_connections_per_address.value_or(std::max<std::size_t>(usable / 6, 1)));
  auto pause = limits.accept_pause;
  // Closes a connection at once; `say` logs, with the count of those it stands for, when due.
  auto refuse = [](tcp::socket& refused, runtime::RateLimitedReport& report, auto say) {
    boost::system::error_code ignored;
    refused.close(ignored);
    report.say(std::move(say));
  };
  auto handover = std::make_shared<Handover>();
  handover->server = &server;
  // Connections still waiting to be handed over must not reach a server that is gone.
  struct Withdraw {
    std::shared_ptr<Handover> handover;
    ~Withdraw() {
      std::lock_guard lock(handover->mutex);
      handover->server = nullptr;
    }
  } withdraw{handover};
  for (;;) {
    auto [error, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) {
      if (error == asio::error::operation_aborted) co_return;
      if (is_passing_accept_error(error)) continue;
      if (!runtime::is_exhaustion(error)) {
        log->error("Relay gRPC server stopped: {}", error.message());
        co_return;
      }
      failed_accepts.say([log, error](std::uint64_t count) {
        log->warn("Relay gRPC accept failed {} time(s): {}; accepting again after a pause", count, error.message());
      });
      co_await time->sleep_for(pause);
      pause = std::min(pause * 2, limits.max_accept_pause);
      continue;
    }
    pause = limits.accept_pause;
    // One address must not take every place from the children of others: connections that have
    // not proven credentials yet are what a stranger can open without end.
    boost::system::error_code endpoint_error;
    const auto remote = socket.remote_endpoint(endpoint_error);
    if (endpoint_error) continue;  // gone already; the socket closes here
    auto place = unproven->take(remote.address());
    if (!place) {
      refuse(socket, refused_unproven,
             [log, address = remote.address(), per_address = unproven->per_address()](std::uint64_t count) {
               log->warn(
                   "Relay gRPC closed {} new connection(s) at once: {} holds {} connection(s) that have not proven "
                   "credentials yet, the most one address may hold",
                   count, address.to_string(), per_address);
             });
      continue;
    }
    // The backend channel and the HTTP API need descriptors too: a relay that took the last ones
    // would cut the edge off from its backend, and children under the limit with it.
    const auto open = startup::open_descriptor_count();
    if (open && *open + reserve > descriptor_limit) {
      refuse(socket, refused_connections, [log, open = *open, descriptor_limit, reserve](std::uint64_t count) {
        log->warn(
            "Relay gRPC closed {} new connection(s) at once: {} of {} file descriptors are open and {} are kept for "
            "the backend and the HTTP API",
            count, open, descriptor_limit, reserve);
      });
      continue;
    }
    runtime::spawn_detached(
        asio::make_strand(listener.get_executor()),
        hand_over_when_it_speaks(std::move(socket), handover, guard.shared, limits.handshake_timeout, std::move(place)),
        "relay connection hand-over");
  }
}

}  // namespace quennet::relay
