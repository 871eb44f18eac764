#include "http_server/detail/connection_socket.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <type_traits>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/error.hpp>
#include <boost/version.hpp>

namespace quennet::http_server {

namespace asio = boost::asio;

// Asio's reactor tries every read at once and waits for the socket only when that try finds
// nothing. After an answer the client's next request has rarely arrived yet, so that try is a
// system call spent for nothing on nearly every request. The reactor keeps, per socket, a flag that
// lets it skip the try: any readiness event raises it, and it is lowered only at the end of the
// stream. Here it is lowered also when a receive of ours is known to have emptied the socket, at
// the moment of that receive, before the worker can handle any other event: data that arrives
// later raises it again through its event, so no arrival goes unseen, and a read that then finds
// the flag down simply waits for the event. One arrival has no event of its own: a client's close
// (FIN) that came with its last bytes, or before the receive that takes them, is taken by that
// receive without a sign, and the edge-triggered reactor never reports it again. So each socket
// also asks the reactor to report a peer's close among its readiness events, and a socket whose
// events say the peer has closed (which they keep saying once it has) is never marked drained: the
// next read then finds the end. A close that comes after the last event reported is an event of
// its own. Known to hold for the epoll reactor of this Boost release; elsewhere the reactor's own
// tries are kept.
#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && \
    !defined(BOOST_ASIO_HAS_IOCP) && !defined(BOOST_ASIO_WINDOWS_RUNTIME)
#define QUENNET_TRACKS_READINESS 1
#else
#define QUENNET_TRACKS_READINESS 0
#endif

#if QUENNET_TRACKS_READINESS
namespace {

using Reactor = asio::detail::epoll_reactor;
using DescriptorState = Reactor::descriptor_state;
static_assert(std::is_same_v<asio::detail::reactor, Reactor>);

// The reactor keeps these members private; an explicit instantiation may name them.
struct SpeculationFlags {
  using type = bool (DescriptorState::*)[Reactor::max_ops];
};
struct OperationQueues {
  using type = asio::detail::op_queue<asio::detail::reactor_op> (DescriptorState::*)[Reactor::max_ops];
};
struct RegisteredEvents {
  using type = std::uint32_t DescriptorState::*;
};
struct OwningReactor {
  using type = Reactor* DescriptorState::*;
};
struct EpollDescriptor {
  using type = int Reactor::*;
};
// The events of the socket's readiness reports since the reactor last handled them, kept after.
struct ReadyEvents {
  using type = unsigned int asio::detail::scheduler_operation::*;
};
SpeculationFlags::type member(SpeculationFlags);
OperationQueues::type member(OperationQueues);
RegisteredEvents::type member(RegisteredEvents);
OwningReactor::type member(OwningReactor);
EpollDescriptor::type member(EpollDescriptor);
ReadyEvents::type member(ReadyEvents);
template <typename Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type member(Tag) { return Member; }
};
template struct Expose<SpeculationFlags, &DescriptorState::try_speculative_>;
template struct Expose<OperationQueues, &DescriptorState::op_queue_>;
template struct Expose<RegisteredEvents, &DescriptorState::registered_events_>;
template struct Expose<OwningReactor, &DescriptorState::reactor_>;
template struct Expose<EpollDescriptor, &Reactor::epoll_fd_>;
template struct Expose<ReadyEvents, &asio::detail::scheduler_operation::task_result_>;

constexpr std::uint32_t peer_closed_events = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

}  // namespace
#endif

ConnectionSocket::ConnectionSocket(asio::ip::tcp::socket accepted) : asio::ip::tcp::socket(std::move(accepted)) {
  watches_close_ = watch_close();
}

// Adds the peer's close to the events the reactor asks for the socket, once per connection, and
// records it where the reactor's own later changes of the registration keep it.
bool ConnectionSocket::watch_close() {
#if QUENNET_TRACKS_READINESS
  DescriptorState* state = impl_.get_implementation().reactor_data_;
  if (!state) return false;
  std::uint32_t& registered = state->*member(RegisteredEvents{});
  if (registered == 0) return false;
  epoll_event event{};
  event.events = registered | EPOLLRDHUP;
  event.data.ptr = state;
  Reactor* reactor = state->*member(OwningReactor{});
  if (::epoll_ctl(reactor->*member(EpollDescriptor{}), EPOLL_CTL_MOD, native_handle(), &event) != 0) return false;
  registered = event.events;
  return true;
#else
  return false;
#endif
}

bool ConnectionSocket::waits_for_readiness() {
#if QUENNET_TRACKS_READINESS
  DescriptorState* state = impl_.get_implementation().reactor_data_;
  return state && !(state->*member(OperationQueues{}))[Reactor::read_op].empty();
#else
  return false;
#endif
}

void ConnectionSocket::mark_drained() {
#if QUENNET_TRACKS_READINESS
  DescriptorState* state = impl_.get_implementation().reactor_data_;
  if (!state || !watches_close_) return;
  // The receive may have taken the peer's close along with its last bytes.
  // The state is the reactor's operation by private inheritance; only a cast of this form may
  // name that base.
  const auto* reported = (const asio::detail::scheduler_operation*)state;
  if ((reported->*member(ReadyEvents{})) & peer_closed_events) return;
  (state->*member(SpeculationFlags{}))[Reactor::read_op] = false;
  drained_ = true;
#endif
}

bool ConnectionSocket::arrived_since_drained() {
#if QUENNET_TRACKS_READINESS
  DescriptorState* state = impl_.get_implementation().reactor_data_;
  return !state || (state->*member(SpeculationFlags{}))[Reactor::read_op];
#else
  return true;
#endif
}

std::size_t ConnectionSocket::receive_now(asio::mutable_buffer into, boost::system::error_code& error) {
  if (!QUENNET_TRACKS_READINESS || (drained_ && !arrived_since_drained())) {
    error = asio::error::would_block;
    return 0;
  }
  drained_ = false;
  for (;;) {
    const ssize_t received = ::recv(native_handle(), into.data(), into.size(), MSG_DONTWAIT);
    if (received > 0) {
      error = {};
      // A receive that did not fill the buffer took everything there was.
      if (static_cast<std::size_t>(received) < into.size()) mark_drained();
      return static_cast<std::size_t>(received);
    }
    if (received == 0) {
      error = into.size() == 0 ? boost::system::error_code{} : asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      mark_drained();
      error = asio::error::would_block;
      return 0;
    }
    error = boost::system::error_code(errno, asio::error::get_system_category());
    return 0;
  }
}

void ConnectionSocket::received_later(const boost::system::error_code& error, std::size_t received) {
  // A receive that waited for readiness ran within the handling of the event, and its completion
  // comes straight from there: nothing else of the reactor ran in between.
  if (waiting_ && !error && received > 0 && received < wanted_) {
    mark_drained();
  } else {
    drained_ = false;
  }
  waiting_ = false;
}

std::size_t ConnectionSocket::send_now(std::span<const asio::const_buffer> buffers, boost::system::error_code& error) {
  std::array<iovec, 4> pieces{};
  std::size_t count = 0;
  for (const auto& buffer : buffers) {
    if (buffer.size() == 0) continue;
    if (count == pieces.size()) break;
    pieces[count].iov_base = const_cast<void*>(buffer.data());
    pieces[count].iov_len = buffer.size();
    ++count;
  }
  if (count == 0) {
    error = {};
    return 0;
  }
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = count;
  for (;;) {
    const ssize_t sent = ::sendmsg(native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
      error = {};
      return static_cast<std::size_t>(sent);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      error = asio::error::would_block;
    } else {
      error = boost::system::error_code(errno, asio::error::get_system_category());
    }
    return 0;
  }
}

}  // namespace quennet::http_server
