#include "relay/detail/direct_writes.hpp"

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <span>
#include <utility>

namespace quennet::relay::detail {
namespace {

using SendMessage = ssize_t (*)(int, const msghdr*, int);
using Close = int (*)(int);

// The C library's functions (or a sanitizer's in front of them), which ours call on.
SendMessage next_sendmsg() {
  static const auto next = reinterpret_cast<SendMessage>(::dlsym(RTLD_NEXT, "sendmsg"));
  return next;
}
Close next_close() {
  static const auto next = reinterpret_cast<Close>(::dlsym(RTLD_NEXT, "close"));
  return next;
}
ssize_t send_message(int fd, const msghdr* message, int flags) {
  if (const auto next = next_sendmsg()) return next(fd, message, flags);
  return ::syscall(SYS_sendmsg, fd, message, flags);
}
int close_descriptor(int fd) {
  if (const auto next = next_close()) return next(fd);
  return static_cast<int>(::syscall(SYS_close, fd));
}

using Route = std::shared_ptr<DirectWrites>;

// One slot per descriptor number below the descriptor limit when the first route was made. Made
// once and kept for the process: its memory is untouched zero pages but for the slots used.
struct RouteTable {
  std::size_t size = 0;
  Route** slots = nullptr;
};
std::atomic<RouteTable*> route_table{nullptr};

RouteTable* make_route_table() {
  static std::once_flag made;
  std::call_once(made, [] {
    rlimit limit{};
    std::size_t size = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      size = std::max<std::size_t>(size, limit.rlim_cur);
    }
    size = std::min<std::size_t>(size, std::size_t{1} << 22);
    auto* table = new RouteTable;
    table->slots = static_cast<Route**>(std::calloc(size, sizeof(Route*)));
    table->size = table->slots ? size : 0;
    route_table.store(table, std::memory_order_release);
  });
  return route_table.load(std::memory_order_acquire);
}

Route* route_of(int fd) {
  RouteTable* table = route_table.load(std::memory_order_acquire);
  if (!table || fd < 0 || static_cast<std::size_t>(fd) >= table->size) return nullptr;
  return std::atomic_ref<Route*>(table->slots[fd]).load(std::memory_order_acquire);
}

// Reads the frame headers of the first `count` bytes of `message` as the server's.
void note_sent(FrameCheck& check, const msghdr& message, std::size_t count) {
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t index = 0; index < message.msg_iovlen && count > 0; ++index) {
    const iovec& part = message.msg_iov[index];
    const std::size_t length = std::min(part.iov_len, count);
    check.from_server({static_cast<const unsigned char*>(part.iov_base), length}, now);
    count -= length;
  }
}

// Queues in the pair what follows the first `skip` bytes of `message`.
ssize_t send_rest_to_pair(int pair_end, const msghdr& message, std::size_t skip, int flags) {
  // grpc-core writes at most 260 parts at once (IOV_MAX elsewhere); a longer message has its rest
  // queued in turns, as a short write it completes itself.
  std::array<iovec, 260> rest;
  std::size_t parts = 0;
  for (std::size_t index = 0; index < message.msg_iovlen && parts < rest.size(); ++index) {
    iovec part = message.msg_iov[index];
    if (skip >= part.iov_len) {
      skip -= part.iov_len;
      continue;
    }
    part.iov_base = static_cast<char*>(part.iov_base) + skip;
    part.iov_len -= skip;
    skip = 0;
    rest[parts++] = part;
  }
  msghdr queued{};
  queued.msg_iov = rest.data();
  queued.msg_iovlen = parts;
  return send_message(pair_end, &queued, flags);
}

ssize_t send_routed(DirectWrites& writes, int pair_end, const msghdr* message, int flags) {
  std::lock_guard lock(writes.mutex);
  if (writes.via_pair || writes.peer < 0 || !writes.check || message->msg_name || message->msg_controllen != 0) {
    if (writes.peer >= 0) writes.via_pair = true;  // what follows keeps its order behind it
    return send_message(pair_end, message, flags);
  }
  std::size_t total = 0;
  for (std::size_t index = 0; index < message->msg_iovlen; ++index) total += message->msg_iov[index].iov_len;
  const ssize_t sent = send_message(writes.peer, message, flags | MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return sent;  // grpc-core ends the connection
  const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
  note_sent(*writes.check, *message, done);
  if (done == total) return sent;
  // The peer's socket is full: the rest waits in the pair for the guard, which writes it once the
  // socket has room, and what grpc-core writes next waits behind it.
  writes.via_pair = true;
  const ssize_t queued = send_rest_to_pair(pair_end, *message, done, flags);
  if (queued < 0) return done > 0 ? static_cast<ssize_t>(done) : queued;  // the pair is full as well
  return static_cast<ssize_t>(done) + queued;
}

}  // namespace

bool route_writes(int pair_end, std::shared_ptr<DirectWrites> writes) {
  RouteTable* table = make_route_table();
  if (!table || pair_end < 0 || static_cast<std::size_t>(pair_end) >= table->size) return false;
  auto* route = new Route(std::move(writes));
  if (Route* earlier = std::atomic_ref<Route*>(table->slots[pair_end]).exchange(route, std::memory_order_acq_rel)) {
    delete earlier;  // a number closed without our close(); not one of grpc-core's
  }
  return true;
}

}  // namespace quennet::relay::detail

// In front of the C library's: grpc-core's writes on a routed pair end go by its route.
extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  using namespace quennet::relay::detail;
  if (Route* route = route_of(fd)) return send_routed(**route, fd, message, flags);
  return send_message(fd, message, flags);
}

// In front of the C library's: a routed pair end's route ends before its number can be reused.
extern "C" int close(int fd) {
  using namespace quennet::relay::detail;
  if (RouteTable* table = route_table.load(std::memory_order_acquire);
      table && fd >= 0 && static_cast<std::size_t>(fd) < table->size) {
    // Read first: most descriptors were never routed, and their slots stay untouched pages.
    std::atomic_ref<Route*> slot(table->slots[fd]);
    if (slot.load(std::memory_order_acquire)) delete slot.exchange(nullptr, std::memory_order_acq_rel);
  }
  return close_descriptor(fd);
}
