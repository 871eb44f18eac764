#include "relay/detail/connection_guard.hpp"
#include "relay/detail/direct_socket.hpp"

#include <net/if.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "logging/logging.hpp"
#include "runtime/rate_limited_report.hpp"
#include "runtime/spawn.hpp"

namespace quennet::relay::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using LocalSocket = asio::local::stream_protocol::socket;

// The guards' own threads, each running a reactor of its own that only one thread runs. On a pool
// of threads sharing one reactor, every readiness of a connection's pair end woke another thread to
// run its handler; here the thread that sees a connection's bytes carries them on. With the pair in
// every connection's path, bench/relay-load (1,000 children) took the relay's CPU per single upsert
// from 1.64 to 1.24 times what it was with grpc-core on the peer's socket, with two threads as with
// one. Plaintext connections no longer take that path: they only keep their time here.
class GuardThreads {
 public:
  // Throws std::system_error when a thread cannot be made.
  explicit GuardThreads(std::size_t count) {
    for (std::size_t index = 0; index < std::max<std::size_t>(count, 1); ++index) {
      auto thread = std::make_shared<Thread>();
      threads_.push_back(thread);
      std::thread([thread] {
        ::pthread_setname_np(::pthread_self(), "relay-guard");
        for (;;) {
          try {
            thread->context.run();
            return;
          } catch (const std::exception& error) {
            logging::get("quennet")->error("A relay connection guard failed: {}", error.what());
          } catch (...) {
            logging::get("quennet")->error("A relay connection guard failed: unknown exception");
          }
        }
      }).detach();
    }
  }
  // Each thread ends once its guards have, and takes its reactor with it: nothing waits for them.
  ~GuardThreads() {
    for (auto& thread : threads_) thread->work.reset();
  }
  GuardThreads(const GuardThreads&) = delete;
  GuardThreads& operator=(const GuardThreads&) = delete;

  // The next connection's reactor, in turn.
  asio::io_context& next() {
    return threads_[next_.fetch_add(1, std::memory_order_relaxed) % threads_.size()]->context;
  }

 private:
  struct Thread {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    // The reactor and its descriptors are made with the first timer: here, not with the first
    // connection, which would seem to hold them.
    asio::steady_timer reactor_made{context};
  };
  std::vector<std::shared_ptr<Thread>> threads_;
  std::atomic<std::size_t> next_{0};
};

class GuardShared {
 public:
  explicit GuardShared(GuardSettings settings) : settings(std::move(settings)), threads(this->settings.threads) {}

  const GuardSettings settings;
  GuardThreads threads;
  std::unique_ptr<asio::ssl::context> tls;
  runtime::RateLimitedReport failed_handshakes{runtime::folding_period};
  runtime::RateLimitedReports<frame_fault_kinds> faults{runtime::folding_period};
  std::shared_ptr<spdlog::logger> log = logging::get("quennet");

  // The streams of `address`, shared by its connections. Kept while a connection of the address
  // holds them or their bucket is still owed, so that closing every connection gives a peer no
  // fresh bucket; those done with go as the table grows.
  std::shared_ptr<AddressStreams> address_streams(const asio::ip::address& address, Clock::time_point now) {
    std::lock_guard lock(address_mutex_);
    auto& held = address_streams_[address];
    if (!held) {
      held = std::make_shared<AddressStreams>(settings.bounds.address_stream_burst,
                                              settings.bounds.address_streams_per_second, now);
    }
    auto found = held;
    if (address_streams_.size() >= next_sweep_) {
      std::erase_if(address_streams_,
                    [&](const auto& entry) { return entry.second.use_count() == 1 && entry.second->rested(now); });
      next_sweep_ = std::max<std::size_t>(1024, 2 * address_streams_.size());
    }
    return found;
  }

 private:
  std::mutex address_mutex_;
  std::unordered_map<asio::ip::address, std::shared_ptr<AddressStreams>> address_streams_;
  std::size_t next_sweep_ = 1024;
};

namespace {

// gRPC clients offer "h2" and refuse a server that does not pick it.
int select_h2(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
              unsigned int offered_length, void*) {
  for (unsigned int at = 0; at < offered_length;) {
    const unsigned int length = offered[at];
    if (at + 1 + length > offered_length) break;
    if (length == 2 && std::memcmp(offered + at + 1, "h2", 2) == 0) {
      *out = offered + at + 1;
      *out_length = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    at += 1 + length;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// True once the coroutine has been told to stop (by the group it runs in).
asio::awaitable<bool> stopping() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// A pair end named by an abstract address of its own, so that grpc-core's name of the connection
// ("unix-abstract:quennet-relay.<pid>.<n>") tells the server which connection a call came on.
bool name_pair_end(int fd) {
  static std::atomic<std::uint64_t> next{0};
  const std::string name = "quennet-relay." + std::to_string(::getpid()) + "." +
                           std::to_string(next.fetch_add(1, std::memory_order_relaxed));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
}

// The bytes read from one side at a time: a small buffer while the side is quiet, a large one
// while its reads fill what they are given. Never more than one read ahead of what the other side
// has taken.
class ReadBuffer {
 public:
  asio::mutable_buffer next() {
    if (large_) return asio::buffer(large_.get(), large_size);
    return asio::buffer(small_);
  }
  std::span<const unsigned char> bytes(std::size_t count) const {
    return {large_ ? large_.get() : small_.data(), count};
  }
  // After a read of `count` bytes into next(): a full read wants more room, a short one means the
  // side is drained, and an idle connection holds no large buffer.
  void read(std::size_t count) {
    if (large_) {
      if (count < large_size) large_.reset();
    } else if (count == small_.size()) {
      large_ = std::make_unique_for_overwrite<unsigned char[]>(large_size);
    }
  }

 private:
  static constexpr std::size_t large_size = 64 * 1024;
  std::array<unsigned char, 1024> small_{};
  std::unique_ptr<unsigned char[]> large_;
};

// The folded line for a connection closed for `fault`.
void report_fault(GuardShared& shared, const std::string& address, FrameFault fault) {
  const auto kind = static_cast<std::size_t>(fault);
  shared.faults.say(kind, [log = shared.log, address, fault](std::uint64_t count) {
    log->warn("Relay gRPC closed a connection from {} with GOAWAY: {}{}", address, frame_fault_text(fault),
              runtime::folded_note(count));
  });
}

// When the connection's next timer is due, from what its frames said: the first stream's window
// while none was opened, then the idle time while none is open.
Clock::time_point next_deadline(const FrameCheck& check, const GuardSettings& settings, Clock::time_point handed_at,
                                Clock::time_point now) {
  if (!check.opened_stream()) return handed_at + settings.first_stream_timeout;
  if (check.open_streams() == 0) return check.idle_since() + settings.idle_timeout;
  return now + settings.idle_timeout;
}

// The running thread's room for grpc-core's bytes while a connection drains them in one turn.
// Not inlined: a coroutine resumed on another thread must not reuse a thread-local address the
// compiler computed before it was suspended.
constexpr std::size_t scratch_size = 64 * 1024;
[[gnu::noinline]] unsigned char* scratch_buffer() {
  thread_local const std::unique_ptr<unsigned char[]> scratch =
      std::make_unique_for_overwrite<unsigned char[]>(scratch_size);
  return scratch.get();
}

tcp::socket& tcp_of(tcp::socket& socket) { return socket; }
tcp::socket& tcp_of(asio::ssl::stream<tcp::socket>& stream) { return stream.next_layer(); }

// The byte path of one connection, for `Stream` (TCP or TLS over TCP) on the peer's side.
template <class Stream>
class Guard {
 public:
  Guard(Stream& peer, LocalSocket& inner, GuardShared& shared, const asio::ip::address& address,
        asio::any_io_executor executor)
      : peer_(peer),
        inner_(inner),
        shared_(shared),
        address_(address.to_string()),
        check_(shared.settings.bounds, Clock::now(), shared.address_streams(address, Clock::now())),
        handed_at_(Clock::now()),
        timer_(executor),
        parked_(executor) {
    // The byte path reads grpc-core's end and writes the plaintext peer without waiting (outbound).
    boost::system::error_code ignored;
    inner_.non_blocking(true, ignored);
    if constexpr (std::is_same_v<Stream, tcp::socket>) peer_.non_blocking(true, ignored);
  }

  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Until the connection ends; then the peer's socket is the caller's to close.
  asio::awaitable<void> run() {
    (void)co_await (inbound() || outbound() || watchdog());
    boost::system::error_code ignored;
    inner_.close(ignored);
    if (peer_gone_) co_return;
    // The GOAWAY (or grpc-core's last frames) go ahead of a FIN; what the peer still sends is read
    // and dropped for a moment, since closing on unread bytes would reset the connection and may
    // take the GOAWAY from the peer before it read it.
    tcp::socket& socket = tcp_of(peer_);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    timer_.expires_after(shared_.settings.closing_time);
    (void)co_await (drain(socket) || timer_.async_wait(asio::as_tuple(asio::use_awaitable)));
  }

 private:
  // The peer's bytes to the server, as far as the frame check lets them.
  asio::awaitable<void> inbound() {
    for (;;) {
      auto [error, count] = co_await peer_.async_read_some(in_.next(), asio::as_tuple(asio::use_awaitable));
      if (error) {
        // Not when the read was cut short because the connection is ending for another reason.
        if (error != asio::error::operation_aborted) peer_gone_ = true;
        co_return;
      }
      if (closing()) break;
      const auto passed = check_.from_peer(in_.bytes(count), Clock::now());
      if (passed.bytes > 0) {
        // The pair takes a child's few frames at once nearly always: written in this turn, only a
        // rest the pair does not take waits in an asynchronous write (the peer's buffer is the
        // connection's own, so nothing is copied for it).
        const auto bytes = in_.bytes(passed.bytes);
        boost::system::error_code write_error;
        const std::size_t written = write_now(bytes, write_error);
        if (!write_error && written < bytes.size()) {
          std::tie(write_error, std::ignore) =
              co_await asio::async_write(inner_, asio::buffer(bytes.data() + written, bytes.size() - written),
                                         asio::as_tuple(asio::use_awaitable));
        }
        if (write_error) {
          if (!closing()) co_return;  // grpc-core let go of its end
          break;
        }
      }
      in_.read(count);
      if (passed.fault != FrameFault::none) {
        report(passed.fault);
        close_with(frame_fault_error_code(passed.fault));
        break;
      }
      if (closing()) break;
    }
    // Nothing more goes to the server; the rest of the connection's end is the others' to make.
    parked_.expires_at(Clock::time_point::max());
    (void)co_await parked_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // The server's bytes to the peer; once closing, up to the end of the frame in progress, then
  // the GOAWAY.
  //
  // Hand-written fast path (it took about a third of the guard's cost in bench/relay-load's storm
  // and upserts): the connection waits for grpc-core's bytes holding no buffer at all (a wait for
  // readiness, not a read); once woken it reads in the same turn, without yielding, into the
  // running thread's scratch buffer until grpc-core's queue is drained, and writes the plaintext
  // peer's socket at once without a coroutine turn. Only what the peer's socket does not take at
  // once is copied (to a buffer freed once written) before the coroutine waits, since the scratch
  // buffer belongs to whichever connection runs on the thread next.
  // Invariant: no pointer into the scratch buffer lives across a co_await.
  asio::awaitable<void> outbound() {
    bool drain = false;  // the last read filled its room: grpc-core's queue may hold more
    bool server_gone = false;
    for (;;) {
      if (closing() && check_.server_boundary_within({}) == std::size_t{0}) break;
      if (!drain) {
        auto [error] = co_await inner_.async_wait(LocalSocket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (error) {
          // Woken to close: look at the boundary again.
          if (error == asio::error::operation_aborted && closing() && !(co_await stopping())) continue;
          co_return;  // the connection is ending
        }
      }
      unsigned char* scratch = scratch_buffer();
      std::span<const unsigned char> bytes{scratch, read_now(scratch, scratch_size, drain, server_gone)};
      if (closing()) {
        if (const auto boundary = check_.server_boundary_within(bytes)) {
          bytes = bytes.first(*boundary);
          drain = false;
        }
      }
      check_.from_server(bytes, Clock::now());
      const std::size_t sent = send_now(bytes);
      if (sent < bytes.size()) {
        auto rest = bytes.subspan(sent);
        unsent_.assign(rest.begin(), rest.end());
        rest = unsent_;
        auto [write_error, ignored] = co_await asio::async_write(peer_, asio::buffer(rest.data(), rest.size()),
                                                                 asio::as_tuple(asio::use_awaitable));
        std::vector<unsigned char>().swap(unsent_);
        if (write_error) co_return;
      }
      if (server_gone) co_return;
    }
    const std::string goaway = goaway_frame(check_.last_peer_stream(), *goaway_code_);
    (void)co_await asio::async_write(peer_, asio::buffer(goaway), asio::as_tuple(asio::use_awaitable));
  }

  // Reads what grpc-core's end holds now, without waiting. `drain` says whether the read filled
  // `room` (a short read means the queue was drained: the next read waits for readiness, which
  // fires again on new bytes); `gone` whether grpc-core closed its end.
  std::size_t read_now(unsigned char* into, std::size_t room, bool& drain, bool& gone) {
    boost::system::error_code error;
    const std::size_t count = inner_.read_some(asio::buffer(into, room), error);
    drain = !error && count == room;
    if (error && error != asio::error::would_block && error != asio::error::try_again) gone = true;
    return count;
  }

  // Writes as much of `bytes` as grpc-core's end of the pair takes now; `error` only for a failure
  // other than a full pair.
  std::size_t write_now(std::span<const unsigned char> bytes, boost::system::error_code& error) {
    std::size_t written = 0;
    while (written < bytes.size()) {
      boost::system::error_code attempt;
      written += inner_.write_some(asio::buffer(bytes.data() + written, bytes.size() - written), attempt);
      if (attempt) {
        if (attempt != asio::error::would_block && attempt != asio::error::try_again) error = attempt;
        break;
      }
    }
    return written;
  }

  // Writes as much of `bytes` as the plaintext peer's socket takes now; with TLS nothing (the TLS
  // stream writes only through its asynchronous operations).
  std::size_t send_now(std::span<const unsigned char> bytes) {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      std::size_t sent = 0;
      while (sent < bytes.size()) {
        boost::system::error_code error;
        sent += peer_.write_some(asio::buffer(bytes.data() + sent, bytes.size() - sent), error);
        if (error) break;
      }
      return sent;
    } else {
      return 0;
    }
  }

  // The first stream's window and the idle time; once closing, the time the GOAWAY gets.
  asio::awaitable<void> watchdog() {
    const auto& settings = shared_.settings;
    while (!closing()) {
      const auto now = Clock::now();
      const Clock::time_point deadline = next_deadline(check_, settings, handed_at_, now);
      if (now >= deadline) {
        close_with(http2_no_error);
        break;
      }
      timer_.expires_at(deadline);
      (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (co_await stopping()) co_return;
    }
    timer_.expires_after(settings.closing_time);
    (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> drain(tcp::socket& socket) {
    std::array<unsigned char, 4096> sink;
    std::size_t drained = 0;
    while (drained < max_drained) {
      auto [error, count] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      drained += count;
    }
  }

  bool closing() const noexcept { return goaway_code_.has_value(); }

  void close_with(std::uint32_t code) {
    if (closing()) return;
    goaway_code_ = code;
    boost::system::error_code ignored;
    inner_.cancel(ignored);
    timer_.cancel();
  }

  void report(FrameFault fault) { report_fault(shared_, address_, fault); }

  static constexpr std::size_t max_drained = 4 << 20;

  Stream& peer_;
  LocalSocket& inner_;
  GuardShared& shared_;
  const std::string address_;
  FrameCheck check_;
  const Clock::time_point handed_at_;
  asio::steady_timer timer_;
  asio::steady_timer parked_;
  ReadBuffer in_;
  std::vector<unsigned char> unsent_;  // what the peer's socket did not take at once
  std::optional<std::uint32_t> goaway_code_;
  bool peer_gone_ = false;
};

}  // namespace

GuardSetup make_guard_shared(const std::optional<startup::RelayTlsIdentity>& identity, GuardSettings settings) {
  GuardSetup setup;
  std::shared_ptr<GuardShared> shared;
  try {
    shared = std::make_shared<GuardShared>(std::move(settings));
  } catch (const std::system_error& error) {
    setup.error = std::string("no threads for the connection guards: ") + error.what();
    return setup;
  }
  if (identity) {
    try {
      auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1);
      context->use_certificate_chain(asio::buffer(identity->certificate_chain_pem));
      context->use_private_key(asio::buffer(identity->private_key_pem), asio::ssl::context::pem);
      SSL_CTX* native = context->native_handle();
      // An idle child holds no TLS record buffers.
      SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
      SSL_CTX_set_alpn_select_cb(native, select_h2, nullptr);
      shared->tls = std::move(context);
    } catch (const boost::system::system_error& error) {
      setup.error = "unusable TLS identity: " + error.code().message();
      return setup;
    }
  }
  setup.shared = std::move(shared);
  return setup;
}

std::string grpc_peer_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v4()) return "ipv4:" + address.to_v4().to_string() + ":" + port;
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return "ipv4:" + asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" + port;
  const unsigned long scope = v6.scope_id();
  v6.scope_id(0);
  std::string text = "ipv6:%5B" + v6.to_string();
  if (scope != 0) {
    char name[IF_NAMESIZE] = {};
    text += "%25";
    text += ::if_indextoname(static_cast<unsigned>(scope), name) ? std::string(name) : std::to_string(scope);
  }
  return text + "%5D:" + port;
}

namespace {

// A plaintext connection whose socket grpc-core was handed itself: its frames are read within
// grpc-core's reads and writes, and the guard keeps the connection's time until it ends. `wake`
// is cancelled (on this thread) after each change the socket reports.
asio::awaitable<void> keep_time(std::shared_ptr<DirectSocket> socket, std::shared_ptr<asio::steady_timer> wake,
                                GuardShared& shared, std::string address) {
  const auto handed_at = Clock::now();
  bool reported = false;
  for (;;) {
    FrameFault fault = FrameFault::none;
    Clock::time_point deadline;
    bool ended = false;
    {
      std::lock_guard lock(socket->mutex);
      const auto now = Clock::now();
      fault = socket->fault;
      ended = socket->server_closed || socket->peer_gone || socket->read_out;
      if (!ended && !socket->goaway) {
        deadline = next_deadline(socket->check, shared.settings, handed_at, now);
        if (now >= deadline) socket->close_with(http2_no_error, now);
      }
      if (!ended && socket->goaway) {
        deadline = socket->closing_since + shared.settings.closing_time;
        if (now >= deadline) {
          socket->cut_off();
          ended = true;
        }
      }
    }
    if (fault != FrameFault::none && !reported) {
      reported = true;
      report_fault(shared, address, fault);
    }
    if (ended) break;
    wake->expires_at(deadline);
    (void)co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  std::lock_guard lock(socket->mutex);
  socket->wake = nullptr;
}

// Hands a plaintext peer's socket to grpc-core itself and keeps its time; false when the socket
// cannot be routed (it is then the caller's still).
asio::awaitable<bool> guard_directly(tcp::socket& peer, const tcp::endpoint& remote,
                                     std::shared_ptr<GuardShared> shared, const HandOver& hand_over) {
  const auto executor = co_await asio::this_coro::executor;
  const auto now = Clock::now();
  auto socket = std::make_shared<DirectSocket>(
      peer.native_handle(), FrameCheck(shared->settings.bounds, now, shared->address_streams(remote.address(), now)));
  auto wake = std::make_shared<asio::steady_timer>(executor);
  // Before grpc-core's first read, which may find a fault at once.
  socket->wake = [executor, wake] { asio::post(executor, [wake] { wake->cancel(); }); };
  if (!route_socket(socket)) co_return false;
  boost::system::error_code error;
  const int fd = peer.release(error);
  if (error) co_return true;  // the socket closes with `peer`, and its route with it
  if (!hand_over(fd, grpc_peer_text(remote))) co_return true;
  co_await keep_time(std::move(socket), std::move(wake), *shared, remote.address().to_string());
  co_return true;
}

// On a guard thread's reactor, which that one thread runs: the guard's turns never overlap.
asio::awaitable<void> guard_on_thread(tcp::socket peer, Clock::time_point handshake_deadline,
                                      std::shared_ptr<GuardShared> shared, HandOver hand_over) {
  const auto executor = co_await asio::this_coro::executor;
  boost::system::error_code endpoint_error;
  const auto remote = peer.remote_endpoint(endpoint_error);
  if (endpoint_error) co_return;
  if (!shared->tls && co_await guard_directly(peer, remote, shared, hand_over)) co_return;

  // The pair first: a connection the relay cannot give an end to is not served, TLS or not.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) co_return;
  LocalSocket inner(executor);
  boost::system::error_code assign_error;
  inner.assign(asio::local::stream_protocol(), ends[0], assign_error);
  if (assign_error || !name_pair_end(ends[0])) {
    if (assign_error) ::close(ends[0]);
    ::close(ends[1]);
    co_return;
  }
  auto serve = [&]() { return hand_over(ends[1], grpc_peer_text(remote)); };

  if (!shared->tls) {
    Guard<tcp::socket> guard(peer, inner, *shared, remote.address(), executor);
    if (!serve()) co_return;
    co_await guard.run();
    co_return;
  }
  asio::ssl::stream<tcp::socket> stream(std::move(peer), *shared->tls);
  asio::steady_timer timer(executor);
  timer.expires_at(handshake_deadline);
  const auto outcome =
      co_await (stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  std::string failure;
  if (outcome.index() == 1) {
    failure = "no handshake in time";
  } else if (const auto error = std::get<0>(std::get<0>(outcome))) {
    failure = error.message();
  }
  if (!failure.empty()) {
    ::close(ends[1]);
    shared->failed_handshakes.say([log = shared->log, address = remote.address(), failure](std::uint64_t count) {
      log->warn("Relay gRPC TLS handshake with {} failed: {}{}", address.to_string(), failure,
                runtime::folded_note(count));
    });
    co_return;
  }
  if (!serve()) co_return;
  Guard<asio::ssl::stream<tcp::socket>> guard(stream, inner, *shared, remote.address(), executor);
  co_await guard.run();
}

}  // namespace

void start_guard(tcp::socket peer, Clock::time_point handshake_deadline, std::shared_ptr<GuardShared> shared,
                 HandOver hand_over, std::function<void()> on_end) {
  // Whatever happens to the connection from here, `on_end` runs once it has ended.
  struct Ending {
    std::function<void()> on_end;
    ~Ending() {
      if (on_end) on_end();
    }
  };
  auto ending = std::make_shared<Ending>();
  ending->on_end = std::move(on_end);
  boost::system::error_code error;
  const auto protocol = peer.local_endpoint(error).protocol();
  if (error) return;
  const int fd = peer.release(error);
  if (error) return;
  auto& context = shared->threads.next();
  tcp::socket moved(context);
  moved.assign(protocol, fd, error);
  if (error) {
    ::close(fd);
    return;
  }
  auto guarded = [](tcp::socket peer, Clock::time_point deadline, std::shared_ptr<GuardShared> shared,
                    HandOver hand_over, std::shared_ptr<Ending> ending) -> asio::awaitable<void> {
    co_await guard_on_thread(std::move(peer), deadline, std::move(shared), std::move(hand_over));
    ending.reset();
  };
  runtime::spawn_detached(
      context.get_executor(),
      guarded(std::move(moved), handshake_deadline, std::move(shared), std::move(hand_over), std::move(ending)),
      "relay connection guard");
}

}  // namespace quennet::relay::detail
