/*
 * Test helpers that speak gRPC over raw HTTP/2 instead of through grpc++. They cover gRPC message
 * framing and gzip, a loopback server on nghttp2 that records each finished request and answers it
 * through a callback, a one-shot client call, a client connection that keeps many streams open,
 * and a peer that writes hand-built frames without reading any. Every nghttp2 session finds its
 * state through the user pointer it was created with. Each is driven by a loop that sends queued
 * frames, polls the socket, and feeds received bytes back into the session.
 */
#include "raw_h2.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nghttp2/nghttp2.h>
#include <zlib.h>

namespace quennet::testing {

// Linear search that returns the first header with this name, or nullptr. The pointer is into
// headers and is valid only while headers is unchanged.
const std::string* find_header(const H2Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

// The gRPC length-prefixed message: one flag byte, then a 4-byte big-endian length, then the
// payload. For example "abc" with flag 0 gives 00 00 00 00 03 'a' 'b' 'c'.
std::string grpc_frame(std::string_view payload, std::uint8_t flag) {
  std::string frame(5, '\0');
  frame[0] = static_cast<char>(flag);
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>((length >> (8 * (3 - i))) & 0xff);
  frame.append(payload);
  return frame;
}

// Splitting stops at the first incomplete frame and drops the bytes from there on. For 8 bytes
// holding a 3-byte payload plus 2 stray bytes, this gives one frame.
std::vector<GrpcFrame> split_grpc_frames(std::string_view body) {
  std::vector<GrpcFrame> frames;
  while (body.size() >= 5) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(body[1 + i]);
    // The loop condition keeps body.size() at 5 or more, so the subtraction cannot wrap.
    if (body.size() - 5 < length) break;
    frames.push_back({static_cast<std::uint8_t>(body[0]), std::string(body.substr(5, length))});
    body.remove_prefix(5 + length);
  }
  return frames;
}

namespace {

// In zlib, window bits 31 (15 plus 16) selects the gzip wrapper, both for deflate and for inflate.
// Output is collected in 16 KiB chunks.
std::string run_zlib(std::string_view input, bool compress) {
  z_stream stream{};
  const int init = compress ? deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY)
                            : inflateInit2(&stream, 31);
  if (init != Z_OK) throw std::runtime_error("zlib init failed");
  std::string output;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  char chunk[16384];
  int result = Z_OK;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    // deflate gets Z_FINISH because the whole input is supplied at once.
    result = compress ? deflate(&stream, Z_FINISH) : inflate(&stream, Z_NO_FLUSH);
    output.append(chunk, sizeof chunk - stream.avail_out);
  } while (result == Z_OK || (result == Z_BUF_ERROR && stream.avail_out == 0));
  compress ? deflateEnd(&stream) : inflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("zlib failed");
  return output;
}

// MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE. Partial sends are
// retried from where they stopped, and a zero or negative result throws.
void write_all(int fd, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
    if (sent <= 0) throw std::runtime_error("send failed");
    data += sent;
    length -= static_cast<std::size_t>(sent);
  }
}

// Each nghttp2_nv points into the strings of headers. The result is usable only while headers
// lives and is not modified.
std::vector<nghttp2_nv> name_values(const H2Headers& headers) {
  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : headers) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  return nva;
}

// A body sent from memory; with trailers, they follow the last DATA frame.
struct OutgoingBody {
  std::string bytes;
  // offset counts how many bytes read_body has already handed to nghttp2.
  std::size_t offset = 0;
  H2Headers trailers;
};

// source->ptr is the OutgoingBody, and each call copies up to length bytes from offset. Once the
// body is used up, EOF is set. With trailers, NO_END_STREAM keeps END_STREAM off the DATA frame
// and the submitted trailer HEADERS ends the stream. An empty body reaches EOF on the first call.
ssize_t read_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                  std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* body = static_cast<OutgoingBody*>(source->ptr);
  const std::size_t count = std::min(length, body->bytes.size() - body->offset);
  std::memcpy(buffer, body->bytes.data() + body->offset, count);
  body->offset += count;
  if (body->offset == body->bytes.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!body->trailers.empty()) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      auto nva = name_values(body->trailers);
      nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size());
    }
  }
  return static_cast<ssize_t>(count);
}

// user is a pointer to the fd. A send failure becomes NGHTTP2_ERR_CALLBACK_FAILURE, so
// nghttp2_session_send reports it and no exception unwinds through the C library.
ssize_t send_to_socket(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) {
  try {
    write_all(*static_cast<int*>(user), data, length);
  } catch (const std::exception&) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return static_cast<ssize_t>(length);
}

// Runs `session` over `fd` until `done` says so, the peer goes away, or `until` passes.
template <class Done>
void pump(nghttp2_session* session, int fd, Done done, std::chrono::steady_clock::time_point until) {
  // Each round first sends everything queued and checks done again, so final frames go out before
  // returning. It then waits up to 20 ms for input. It returns on a send or poll error, on a
  // protocol error, when the peer closes, or when the session wants neither to read nor to write.
  std::uint8_t buffer[65536];
  while (!done() && std::chrono::steady_clock::now() < until) {
    if (nghttp2_session_send(session) != 0) return;
    if (done()) return;
    if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) return;
    pollfd poll_fd{fd, POLLIN, 0};
    const int ready = ::poll(&poll_fd, 1, 20);
    if (ready < 0) return;
    if (ready == 0) continue;
    const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
    if (received <= 0) return;
    if (nghttp2_session_mem_recv(session, buffer, static_cast<std::size_t>(received)) < 0) return;
  }
}

}  // namespace

std::string gzip(std::string_view bytes) { return run_zlib(bytes, true); }
std::string gunzip(std::string_view bytes) { return run_zlib(bytes, false); }

// Pseudo-headers come first, as HTTP/2 requires, and extra is appended after them. The authority
// is always 127.0.0.1.
H2Headers grpc_request_headers(std::string_view path, const H2Headers& extra) {
  H2Headers headers = {{":method", "POST"},
                       {":scheme", "http"},
                       {":path", std::string(path)},
                       {":authority", "127.0.0.1"},
                       {"content-type", "application/grpc"},
                       {"te", "trailers"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return headers;
}

// answer is called on the connection threads, possibly on several at once. mutex guards requests
// and connections, which the acceptor and the connection threads fill.
struct RawH2Server::Impl {
  std::function<H2Answer(const H2Request&)> answer;
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex mutex;
  std::vector<H2Request> requests;
  std::vector<std::thread> connections;

  // Lives on serve's stack for one socket. streams gathers each request's headers and body by
  // stream id. bodies keeps each response body alive until nghttp2 has read it through read_body.
  // Entries in both maps are only dropped when the connection ends.
  struct Connection {
    Impl* server = nullptr;
    int fd = -1;
    nghttp2_session* session = nullptr;
    std::map<std::int32_t, H2Request> streams;
    std::map<std::int32_t, std::unique_ptr<OutgoingBody>> bodies;
  };

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* connection = static_cast<Connection*>(user);
    // operator[] creates an empty entry, so a request with no header fields or body still exists
    // when its stream ends.
    connection->streams[frame->hd.stream_id];
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                       const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
    auto* connection = static_cast<Connection*>(user);
    connection->streams[frame->hd.stream_id].headers.emplace_back(
        std::string(reinterpret_cast<const char*>(name), name_length),
        std::string(reinterpret_cast<const char*>(value), value_length));
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                     std::size_t length, void* user) {
    auto* connection = static_cast<Connection*>(user);
    connection->streams[stream_id].body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  // A request is complete only when the client ends its stream, on a HEADERS or DATA frame
  // carrying END_STREAM. The request is copied, recorded under the lock, and answered outside it.
  // The response is :status 200 followed by the answer's headers.
  static int on_frame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* connection = static_cast<Connection*>(user);
    if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    const std::int32_t id = frame->hd.stream_id;
    H2Request request = connection->streams[id];
    {
      std::lock_guard lock(connection->server->mutex);
      connection->server->requests.push_back(request);
    }
    H2Answer answer = connection->server->answer(request);
    H2Headers headers = {{":status", "200"}};
    headers.insert(headers.end(), answer.headers.begin(), answer.headers.end());
    auto nva = name_values(headers);
    // With neither body nor trailers, no data provider is given, so END_STREAM rides on the
    // response HEADERS.
    if (answer.body.empty() && answer.trailers.empty()) {
      nghttp2_submit_response(session, id, nva.data(), nva.size(), nullptr);
      return 0;
    }
    auto body = std::make_unique<OutgoingBody>();
    body->bytes = std::move(answer.body);
    body->trailers = std::move(answer.trailers);
    nghttp2_data_provider provider{};
    provider.source.ptr = body.get();
    provider.read_callback = &read_body;
    // source.ptr points at the heap object now owned by bodies, which outlives the stream's DATA
    // frames.
    connection->bodies[id] = std::move(body);
    nghttp2_submit_response(session, id, nva.data(), nva.size(), &provider);
    return 0;
  }

  // nghttp2_session_server_new copies the callbacks, so the set can be deleted right after. One
  // stream setting and the connection-level local window are both raised to 1<<30 (1073741824
  // bytes), so flow control does not stall large bodies. pump has no deadline and returns when
  // stopping is set or the client goes away.
  void serve(int fd) {
    Connection connection;
    connection.server = this;
    connection.fd = fd;
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    // A captureless lambda converts to the C function pointer. It passes the Connection's fd by
    // address, as send_to_socket expects.
    nghttp2_session_callbacks_set_send_callback(
        callbacks, [](nghttp2_session* session, const std::uint8_t* data, std::size_t length, int flags, void* user) {
          return send_to_socket(session, data, length, flags, &static_cast<Connection*>(user)->fd);
        });
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame);
    nghttp2_session_server_new(&connection.session, callbacks, &connection);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, (1 << 30)}};
    nghttp2_submit_settings(connection.session, NGHTTP2_FLAG_NONE, settings, 2);
    nghttp2_session_set_local_window_size(connection.session, NGHTTP2_FLAG_NONE, 0, (1 << 30));
    pump(
        connection.session, fd, [this] { return stopping.load(); }, std::chrono::steady_clock::time_point::max());
    nghttp2_session_del(connection.session);
    ::close(fd);
  }
};

// Binding loopback with port 0 lets the kernel choose the port, which getsockname reads back. The
// acceptor polls in 20 ms steps so it notices stopping, and each accepted socket gets its own
// serving thread, recorded under mutex.
RawH2Server::RawH2Server(std::function<H2Answer(const H2Request&)> answer) : impl_(std::make_unique<Impl>()) {
  impl_->answer = std::move(answer);
  impl_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listener, 16) != 0) {
    throw std::runtime_error("cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length);
  impl_->port = ntohs(address.sin_port);
  impl_->acceptor = std::thread([impl = impl_.get()] {
    while (!impl->stopping.load()) {
      pollfd poll_fd{impl->listener, POLLIN, 0};
      if (::poll(&poll_fd, 1, 20) <= 0) continue;
      const int fd = ::accept(impl->listener, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(impl->mutex);
      impl->connections.emplace_back([impl, fd] { impl->serve(fd); });
    }
  });
}

// The acceptor is joined first, so no connection thread can be added while the list is being
// joined. Each connection thread sees stopping within one pump round.
RawH2Server::~RawH2Server() {
  impl_->stopping.store(true);
  impl_->acceptor.join();
  for (auto& connection : impl_->connections) connection.join();
  ::close(impl_->listener);
}

std::uint16_t RawH2Server::port() const noexcept { return impl_->port; }

// Returns a copy taken under the lock, since connection threads may still be appending.
std::vector<H2Request> RawH2Server::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

namespace {

// in_trailers is reset by each HEADERS frame, so later header fields go to either the headers or
// the trailers of the exchange.
struct ClientState {
  int fd = -1;
  H2Exchange exchange;
  bool in_trailers = false;
  bool done = false;
};

}  // namespace

// Makes one request on a fresh connection, then closes it. If connect fails, the exchange comes
// back as default-constructed.
H2Exchange raw_h2_call(std::uint16_t port, const H2Headers& headers, std::string body) {
  ClientState state;
  state.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(state.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(state.fd);
    return state.exchange;
  }
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_send_callback(
      callbacks, [](nghttp2_session* session, const std::uint8_t* data, std::size_t length, int flags, void* user) {
        return send_to_socket(session, data, length, flags, &static_cast<ClientState*>(user)->fd);
      });
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* state = static_cast<ClientState*>(user);
        // nghttp2 gives the first response HEADERS the category NGHTTP2_HCAT_RESPONSE. A later
        // HEADERS frame on the stream gets NGHTTP2_HCAT_HEADERS, which here means trailers.
        state->in_trailers = frame->headers.cat == NGHTTP2_HCAT_HEADERS;
        return 0;
      });
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name, std::size_t name_length,
                    const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
        auto* state = static_cast<ClientState*>(user);
        auto& target = state->in_trailers ? state->exchange.trailers : state->exchange.headers;
        target.emplace_back(std::string(reinterpret_cast<const char*>(name), name_length),
                            std::string(reinterpret_cast<const char*>(value), value_length));
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      callbacks,
      [](nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t* data, std::size_t length, void* user) {
        static_cast<ClientState*>(user)->exchange.body.append(reinterpret_cast<const char*>(data), length);
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      callbacks, [](nghttp2_session*, std::int32_t, std::uint32_t error_code, void* user) {
        auto* state = static_cast<ClientState*>(user);
        // completed holds only when the stream closed with NO_ERROR. A stream reset with an error
        // code leaves it false.
        state->exchange.completed = error_code == NGHTTP2_NO_ERROR;
        state->done = true;
        return 0;
      });
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, callbacks, &state);
  nghttp2_session_callbacks_del(callbacks);
  // An empty SETTINGS frame keeps every setting at nghttp2's defaults.
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);

  // outgoing stays on the stack until pump returns, because the provider points at it. A provider
  // is always given, so an empty body still ends the stream with a DATA frame.
  OutgoingBody outgoing;
  outgoing.bytes = std::move(body);
  nghttp2_data_provider provider{};
  provider.source.ptr = &outgoing;
  provider.read_callback = &read_body;
  auto nva = name_values(headers);
  nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), &provider, nullptr);
  // Waits at most 10 seconds for the stream to close.
  pump(
      session, state.fd, [&] { return state.done; }, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  nghttp2_session_del(session);
  ::close(state.fd);
  return state.exchange;
}

// streams holds every stream opened or answered on this connection, by id. closed counts distinct
// closed streams. alive turns false after any socket or session failure, and every later
// open_stream returns -1.
struct RawH2Connection::Impl {
  struct Stream {
    H2Exchange exchange;
    bool in_trailers = false;
    bool closed = false;
    std::string body;
    std::size_t offset = 0;
    // zeros is how many zero bytes still follow the body. sent totals the body and zero bytes
    // handed to nghttp2. With end_stream false, the stream stays open after its data.
    std::uint64_t zeros = 0;
    std::uint64_t sent = 0;
    bool end_stream = true;
  };

  int fd = -1;
  bool alive = false;
  bool goaway = false;
  std::size_t closed = 0;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, Stream> streams;

  // The stream is found through the session's user pointer, not the data source. The body is
  // copied first, then zeros fill the rest of the buffer. Example: body 3 bytes, zeros 10, length
  // 8: 3 copied and 5 zeros filled, returning 8 with no EOF. The next call fills the last 5 and
  // sets EOF.
  static ssize_t read_stream_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buffer,
                                  std::size_t length, std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto found = self->streams.find(stream_id);
    if (found == self->streams.end()) return NGHTTP2_ERR_CALLBACK_FAILURE;
    Stream& stream = found->second;
    std::size_t count = std::min(length, stream.body.size() - stream.offset);
    std::memcpy(buffer, stream.body.data() + stream.offset, count);
    stream.offset += count;
    const std::size_t fill = static_cast<std::size_t>(std::min<std::uint64_t>(length - count, stream.zeros));
    std::memset(buffer + count, 0, fill);
    stream.zeros -= fill;
    count += fill;
    stream.sent += count;
    if (stream.offset == stream.body.size() && stream.zeros == 0) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!stream.end_stream) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
    (void)session;
    return static_cast<ssize_t>(count);
  }
};

// A non-empty source binds that IPv4 address with port 0 before connecting, so the server sees a
// chosen peer address. Any failure returns before start_session, leaving alive false.
RawH2Connection::RawH2Connection(std::uint16_t port, const std::string& source) : impl_(std::make_unique<Impl>()) {
  impl_->fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        ::bind(impl_->fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (impl_->fd < 0 || ::connect(impl_->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
  start_session();
}

// Binds the given IPv6 source, port and scope included, before connecting. Any failure leaves the
// connection not alive.
RawH2Connection::RawH2Connection(const sockaddr_in6& server, const sockaddr_in6& source)
    : impl_(std::make_unique<Impl>()) {
  impl_->fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (impl_->fd < 0 || ::bind(impl_->fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(impl_->fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    return;
  }
  start_session();
}

// Sends the preface and SETTINGS at once. The stream window and the connection-level window are
// both raised to 1<<30, and a send failure marks the connection dead.
void RawH2Connection::start_session() {
  impl_->alive = true;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_send_callback(
      callbacks, [](nghttp2_session* session, const std::uint8_t* data, std::size_t length, int flags, void* user) {
        return send_to_socket(session, data, length, flags, &static_cast<Impl*>(user)->fd);
      });
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
        // Creates the stream's entry if it is missing, so header fields always land somewhere.
        auto& stream = static_cast<Impl*>(user)->streams[frame->hd.stream_id];
        stream.in_trailers = frame->headers.cat == NGHTTP2_HCAT_HEADERS;
        return 0;
      });
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                    const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
        auto& stream = static_cast<Impl*>(user)->streams[frame->hd.stream_id];
        auto& target = stream.in_trailers ? stream.exchange.trailers : stream.exchange.headers;
        target.emplace_back(std::string(reinterpret_cast<const char*>(name), name_length),
                            std::string(reinterpret_cast<const char*>(value), value_length));
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                    std::size_t length, void* user) {
        static_cast<Impl*>(user)->streams[stream_id].exchange.body.append(reinterpret_cast<const char*>(data), length);
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks,
                                                       [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
                                                         // Only the fact of a GOAWAY is kept; once set,
                                                         // got_goaway stays true.
                                                         if (frame->hd.type == NGHTTP2_GOAWAY)
                                                           static_cast<Impl*>(user)->goaway = true;
                                                         return 0;
                                                       });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      callbacks, [](nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
        auto* self = static_cast<Impl*>(user);
        auto& stream = self->streams[stream_id];
        stream.exchange.completed = error_code == NGHTTP2_NO_ERROR;
        // The closed flag makes closed_streams count each stream once, even if this callback runs
        // again for it.
        if (!stream.closed) ++self->closed;
        stream.closed = true;
        return 0;
      });
  nghttp2_session_client_new(&impl_->session, callbacks, impl_.get());
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, (1 << 30)}};
  nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, settings, 1);
  nghttp2_session_set_local_window_size(impl_->session, NGHTTP2_FLAG_NONE, 0, (1 << 30));
  if (nghttp2_session_send(impl_->session) != 0) impl_->alive = false;
}

RawH2Connection::~RawH2Connection() {
  if (impl_->session) nghttp2_session_del(impl_->session);
  if (impl_->fd >= 0) ::close(impl_->fd);
}

// Returns the new stream id, or -1. A provider is needed when there is a body or zeros, or when
// the stream must stay open. Without one, END_STREAM goes on the HEADERS frame.
std::int32_t RawH2Connection::open_stream(const H2Headers& headers, std::string body, std::uint64_t zeros,
                                          bool end_stream) {
  if (!impl_->alive) return -1;
  nghttp2_data_provider provider{};
  provider.read_callback = &Impl::read_stream_body;
  auto nva = name_values(headers);
  const bool has_body = !body.empty() || zeros > 0 || !end_stream;
  const std::int32_t id =
      nghttp2_submit_request(impl_->session, nullptr, nva.data(), nva.size(), has_body ? &provider : nullptr, nullptr);
  if (id < 0) return -1;
  // Filling the entry after submit is in time: read_stream_body only runs during the send below.
  auto& stream = impl_->streams[id];
  stream.body = std::move(body);
  stream.zeros = zeros;
  stream.end_stream = end_stream;
  if (nghttp2_session_send(impl_->session) != 0) impl_->alive = false;
  return id;
}

// Each round sends queued frames, then waits up to 10 ms for input and feeds it in. It returns
// false on the deadline or once the connection is dead. A send failure returns done() at once. A
// receive failure marks the connection dead, and the next round returns false unless done already
// holds.
bool RawH2Connection::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::uint8_t buffer[65536];
  while (!done()) {
    if (!impl_->alive || std::chrono::steady_clock::now() >= until) return false;
    if (nghttp2_session_send(impl_->session) != 0) {
      impl_->alive = false;
      return done();
    }
    pollfd poll_fd{impl_->fd, POLLIN, 0};
    const int ready = ::poll(&poll_fd, 1, 10);
    if (ready < 0) {
      impl_->alive = false;
      break;
    }
    if (ready == 0) continue;
    const ssize_t received = ::recv(impl_->fd, buffer, sizeof buffer, 0);
    if (received <= 0 || nghttp2_session_mem_recv(impl_->session, buffer, static_cast<std::size_t>(received)) < 0) {
      impl_->alive = false;
    }
  }
  return done();
}

void RawH2Connection::pump_for(std::chrono::milliseconds duration) {
  // done never holds, so this runs for the whole duration unless the connection dies first; the
  // result is not needed.
  pump_until([] { return false; }, duration);
}

bool RawH2Connection::open() const noexcept { return impl_->alive; }
bool RawH2Connection::got_goaway() const noexcept { return impl_->goaway; }
std::size_t RawH2Connection::closed_streams() const noexcept { return impl_->closed; }

// The pointer is into a std::map node, which stays put as other streams are added. Its contents
// keep changing as the connection is pumped.
const H2Exchange* RawH2Connection::exchange(std::int32_t stream_id) const {
  auto found = impl_->streams.find(stream_id);
  return found == impl_->streams.end() ? nullptr : &found->second.exchange;
}

// An unknown stream id counts as 0 bytes sent.
std::uint64_t RawH2Connection::sent(std::int32_t stream_id) const {
  auto found = impl_->streams.find(stream_id);
  return found == impl_->streams.end() ? 0 : found->second.sent;
}

namespace {

// The 9-byte HTTP/2 frame header: 24-bit big-endian payload length, type, flags, then a 32-bit
// big-endian stream id, followed by the payload.
void append_frame(std::string& out, std::uint8_t type, std::uint8_t flags, std::int32_t stream_id,
                  std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>((length >> 16) & 0xff));
  out.push_back(static_cast<char>((length >> 8) & 0xff));
  out.push_back(static_cast<char>(length & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((stream_id >> (8 * i)) & 0xff));
  out.append(payload);
}

}  // namespace

// The whole conversation is built up front: the client preface, an empty SETTINGS, then a HEADERS
// frame with END_HEADERS for each request on odd ids 1, 3, 5 and so on. A non-empty body follows
// as one DATA frame with END_STREAM; an empty one leaves the stream open. Nothing read back is
// parsed, so the server's SETTINGS are never acknowledged.
SettingsIgnoringPeer::SettingsIgnoringPeer(std::uint16_t port, const H2Headers& headers,
                                           const std::vector<std::string>& requests) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
  constexpr std::uint8_t data = 0x0, headers_frame = 0x1, settings = 0x4;
  constexpr std::uint8_t end_stream = 0x1, end_headers = 0x4;
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  append_frame(out, settings, 0, 0, {});
  nghttp2_hd_deflater* deflater = nullptr;
  nghttp2_hd_deflate_new(&deflater, 4096);
  auto nva = name_values(headers);
  // A single deflater encodes every block, and its HPACK dynamic table carries over. The blocks
  // must therefore reach the server in the order they were encoded, which one ordered write
  // ensures.
  std::int32_t id = 1;
  for (const auto& body : requests) {
    std::string block(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()), '\0');
    const ssize_t length = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<std::uint8_t*>(block.data()),
                                                 block.size(), nva.data(), nva.size());
    // A negative result from the deflater leaves an empty header block.
    block.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    append_frame(out, headers_frame, end_headers, id, block);
    if (!body.empty()) append_frame(out, data, end_stream, id, body);
    id += 2;
  }
  nghttp2_hd_deflate_del(deflater);
  // The server reads while this writes: what it sends back is read and dropped meanwhile.
  std::size_t sent = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Sends without blocking. On EAGAIN it spends 5 ms reading and dropping the server's output, so
  // neither side blocks on a full buffer. It stops after 20 seconds, on a hard send error, or when
  // the drain finds the socket closed or failing.
  while (sent < out.size() && std::chrono::steady_clock::now() < until) {
    const ssize_t count = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count > 0) {
      sent += static_cast<std::size_t>(count);
    } else if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      break;
    } else if (!drain_for(std::chrono::milliseconds(5))) {
      break;
    }
  }
}

SettingsIgnoringPeer::~SettingsIgnoringPeer() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads and discards until duration passes. It returns true if time ran out with the socket open,
// and false on a poll error, end of stream or receive error. The remaining time is clamped at 0,
// since a negative poll timeout would wait forever.
bool SettingsIgnoringPeer::drain_for(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd poll_fd{fd_, POLLIN, 0};
    const int ready = ::poll(&poll_fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready <= 0) return ready == 0;
    if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return false;
  }
}

}  // namespace quennet::testing
