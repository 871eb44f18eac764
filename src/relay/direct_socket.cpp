#include "relay/detail/direct_socket.hpp"

#include <dlfcn.h>
#include <link.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quennet::relay::detail {
namespace {

using Clock = std::chrono::steady_clock;
using ReceiveMessage = ssize_t (*)(int, msghdr*, int);
using SendMessage = ssize_t (*)(int, const msghdr*, int);
using Close = int (*)(int);

// The C library's functions (or a sanitizer's in front of them), which ours call on.
template <class Function>
Function next_function(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}
ssize_t receive_message(int fd, msghdr* message, int flags) {
  static const auto next = next_function<ReceiveMessage>("recvmsg");
  if (next) return next(fd, message, flags);
  return ::syscall(SYS_recvmsg, fd, message, flags);
}

#if defined(__SANITIZE_THREAD__)
// The system call itself, which no sanitizer records.
ssize_t unrecorded_receive(int fd, msghdr* message, int flags) { return ::syscall(SYS_recvmsg, fd, message, flags); }

// Whether `caller` lies in grpc-core's library. Its calls reach ThreadSanitizer's interceptors from
// grpc-core's own code, where tests/tsan.supp has nothing recorded; through our recvmsg() they would
// come from this program's, and grpc-core's buffers would be recorded as written by it, racing
// with everything that reads them (and the search among so many suppressed races stalls a test).
bool called_from_grpc(const void* caller) {
  struct Range {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
  };
  static const Range range = [] {
    Range found;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
          if (!info->dlpi_name || !std::strstr(info->dlpi_name, "/libgrpc.so")) return 0;
          auto& range = *static_cast<Range*>(data);
          for (int index = 0; index < info->dlpi_phnum; ++index) {
            const auto& header = info->dlpi_phdr[index];
            if (header.p_type != PT_LOAD) continue;
            const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
            const std::uintptr_t end = begin + header.p_memsz;
            range.begin = range.begin == 0 ? begin : std::min(range.begin, begin);
            range.end = std::max(range.end, end);
          }
          return 1;
        },
        &found);
    return found;
  }();
  const auto address = reinterpret_cast<std::uintptr_t>(caller);
  return address >= range.begin && address < range.end;
}
#endif
ssize_t send_message(int fd, const msghdr* message, int flags) {
  static const auto next = next_function<SendMessage>("sendmsg");
  if (next) return next(fd, message, flags);
  return ::syscall(SYS_sendmsg, fd, message, flags);
}
int close_descriptor(int fd) {
  static const auto next = next_function<Close>("close");
  if (next) return next(fd);
  return static_cast<int>(::syscall(SYS_close, fd));
}

// What the peer may send once the connection is closing, read and dropped.
constexpr std::size_t max_dropped = 4 << 20;

using Route = std::shared_ptr<DirectSocket>;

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

std::atomic_ref<Route*> slot_of(RouteTable& table, int fd) { return std::atomic_ref<Route*>(table.slots[fd]); }

Route* route_of(int fd) {
  RouteTable* table = route_table.load(std::memory_order_acquire);
  if (!table || fd < 0 || static_cast<std::size_t>(fd) >= table->size) return nullptr;
  return slot_of(*table, fd).load(std::memory_order_acquire);
}

std::size_t total_length(const msghdr& message) {
  std::size_t total = 0;
  for (std::size_t index = 0; index < message.msg_iovlen; ++index) total += message.msg_iov[index].iov_len;
  return total;
}

// Calls `each` with the first `count` bytes of `message`, part by part, until it returns false.
template <class Each>
void for_each_part(const msghdr& message, std::size_t count, Each each) {
  for (std::size_t index = 0; index < message.msg_iovlen && count > 0; ++index) {
    const iovec& part = message.msg_iov[index];
    const std::size_t length = std::min(part.iov_len, count);
    if (!each(std::span<const unsigned char>(static_cast<const unsigned char*>(part.iov_base), length))) return;
    count -= length;
  }
}

// How many of the `total` bytes of `message` the server's frame in progress still takes (0: between
// frames); none when it goes on past them.
std::optional<std::size_t> bytes_to_boundary(const FrameCheck& check, const msghdr& message, std::size_t total,
                                             Clock::time_point now) {
  if (const auto boundary = check.server_boundary_within({})) return boundary;
  FrameCheck probe = check;
  std::size_t before = 0;
  std::optional<std::size_t> found;
  for_each_part(message, total, [&](std::span<const unsigned char> part) {
    if (const auto boundary = probe.server_boundary_within(part)) {
      found = before + *boundary;
      return false;
    }
    probe.from_server(part, now);
    before += part.size();
    return true;
  });
  return found;
}

// Sends the first `count` bytes of `message`.
ssize_t send_first(int fd, const msghdr& message, std::size_t count, int flags) {
  std::vector<iovec> parts;
  for_each_part(message, count, [&](std::span<const unsigned char> part) {
    parts.push_back({const_cast<unsigned char*>(part.data()), part.size()});
    return true;
  });
  msghdr first{};
  first.msg_iov = parts.data();
  first.msg_iovlen = parts.size();
  return send_message(fd, &first, flags);
}

void tell_guard(DirectSocket& socket) {
  if (socket.wake) socket.wake();
}

// A failed read that says nothing of the connection: nothing to read yet, or a signal came.
bool is_transient(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// While closing: what the peer sends is dropped, and its close (or too much of it) ends the
// connection for grpc-core.
ssize_t drop_peer_bytes(DirectSocket& socket, msghdr* message, int flags, ReceiveMessage receive) {
  for (;;) {
    const ssize_t got = receive(socket.fd, message, flags);
    if (got > 0) {
      socket.dropped += static_cast<std::size_t>(got);
      if (socket.dropped <= max_dropped) continue;
      socket.read_out = true;
      return 0;
    }
    const int error = errno;
    if (got < 0 && is_transient(error)) return got;
    socket.peer_gone = true;
    socket.read_out = true;
    tell_guard(socket);
    return 0;
  }
}

ssize_t receive_routed(DirectSocket& socket, msghdr* message, int flags, ReceiveMessage receive = receive_message) {
  // Error queues and peeks are not the peer's byte stream.
  if ((flags & (MSG_ERRQUEUE | MSG_PEEK)) != 0) return receive(socket.fd, message, flags);
  std::lock_guard lock(socket.mutex);
  if (socket.read_out) return 0;
  if (socket.goaway) return drop_peer_bytes(socket, message, flags, receive);
  const ssize_t got = receive(socket.fd, message, flags);
  if (got <= 0) {
    const int error = errno;
    if (got == 0 || !is_transient(error)) {
      socket.peer_gone = true;
      tell_guard(socket);
    }
    errno = error;
    return got;
  }
  const auto now = Clock::now();
  std::size_t passed = 0;
  FrameFault fault = FrameFault::none;
  for_each_part(*message, static_cast<std::size_t>(got), [&](std::span<const unsigned char> part) {
    const auto checked = socket.check.from_peer(part, now);
    passed += checked.bytes;
    fault = checked.fault;
    return fault == FrameFault::none;
  });
  if (fault == FrameFault::none) return got;
  // grpc-core gets the bytes before the frame that broke the bound, and nothing after them.
  socket.fault = fault;
  socket.close_with(frame_fault_error_code(fault), now);
  tell_guard(socket);
  if (passed > 0) return static_cast<ssize_t>(passed);
  if (socket.read_out) return 0;
  errno = EAGAIN;
  return -1;
}

ssize_t send_routed(DirectSocket& socket, const msghdr* message, int flags) {
  std::lock_guard lock(socket.mutex);
  if (message->msg_name || message->msg_controllen != 0) return send_message(socket.fd, message, flags);
  const std::size_t total = total_length(*message);
  // The peer has had its GOAWAY: grpc-core's last frames are dropped.
  if (socket.written_out) return static_cast<ssize_t>(total);
  const auto now = Clock::now();
  std::optional<std::size_t> boundary;
  if (socket.goaway) boundary = bytes_to_boundary(socket.check, *message, total, now);
  const std::size_t wanted = boundary.value_or(total);
  ssize_t sent = 0;
  if (wanted > 0) {
    sent = wanted == total ? send_message(socket.fd, message, flags) : send_first(socket.fd, *message, wanted, flags);
    if (sent <= 0) return sent;
    for_each_part(*message, static_cast<std::size_t>(sent), [&](std::span<const unsigned char> part) {
      socket.check.from_server(part, now);
      return true;
    });
  }
  if (!boundary || static_cast<std::size_t>(sent) < wanted) return sent;
  // The frame in progress is out: the GOAWAY follows it, and the rest is dropped.
  socket.close_with(*socket.goaway, now);
  return static_cast<ssize_t>(total);
}

}  // namespace

void DirectSocket::close_with(std::uint32_t code, std::chrono::steady_clock::time_point now) {
  if (!goaway) {
    goaway = code;
    closing_since = now;
  }
  if (written_out || check.server_boundary_within({}) != std::size_t{0}) return;
  const std::string frame = goaway_frame(check.last_peer_stream(), *goaway);
  iovec part{const_cast<char*>(frame.data()), frame.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  // A socket too full to take these few bytes belongs to a peer that does not read: it gets none.
  (void)send_message(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  written_out = true;
}

void DirectSocket::cut_off() {
  written_out = true;
  read_out = true;
  // Wakes grpc-core's read, which then finds the end.
  ::shutdown(fd, SHUT_RDWR);
}

bool route_socket(const std::shared_ptr<DirectSocket>& socket) {
  RouteTable* table = make_route_table();
  if (!table || socket->fd < 0 || static_cast<std::size_t>(socket->fd) >= table->size) return false;
  auto* route = new Route(socket);
  if (Route* earlier = slot_of(*table, socket->fd).exchange(route, std::memory_order_acq_rel)) {
    delete earlier;  // a number closed without our close(); not one of grpc-core's
  }
  return true;
}

int close_unrouted(int fd) { return close_descriptor(fd); }

}  // namespace quennet::relay::detail

// In front of the C library's: grpc-core's reads on a routed socket go by its route.
extern "C" ssize_t recvmsg(int fd, msghdr* message, int flags) {
  using namespace quennet::relay::detail;
#if defined(__SANITIZE_THREAD__)
  if (called_from_grpc(__builtin_return_address(0))) {
    if (Route* route = route_of(fd)) return receive_routed(**route, message, flags, unrecorded_receive);
    return unrecorded_receive(fd, message, flags);
  }
#endif
  if (Route* route = route_of(fd)) return receive_routed(**route, message, flags);
  return receive_message(fd, message, flags);
}

// In front of the C library's: grpc-core's writes on a routed socket go by its route.
extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  using namespace quennet::relay::detail;
  if (Route* route = route_of(fd)) return send_routed(**route, message, flags);
  return send_message(fd, message, flags);
}

// In front of the C library's: a routed socket's route ends before its number can be reused, and
// its guard learns that grpc-core let go of it.
extern "C" int close(int fd) {
  using namespace quennet::relay::detail;
  if (RouteTable* table = route_table.load(std::memory_order_acquire);
      table && fd >= 0 && static_cast<std::size_t>(fd) < table->size) {
    // Read first: most descriptors were never routed, and their slots stay untouched pages.
    auto slot = slot_of(*table, fd);
    if (slot.load(std::memory_order_acquire)) {
      if (Route* route = slot.exchange(nullptr, std::memory_order_acq_rel)) {
        {
          DirectSocket& socket = **route;
          std::lock_guard lock(socket.mutex);
          socket.server_closed = true;
          tell_guard(socket);
        }
        delete route;
      }
    }
  }
  return close_descriptor(fd);
}
