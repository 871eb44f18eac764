#pragma once

// FeatureEvaluationServer: serves corvel.FeatureEvaluation over gRPC and dispatches each request by
// its exact path to a FeatureEvaluationService. It reads and decodes requests, calls the
// implementation and sends its answer unchanged; it adds no checks and writes no log events.
//   - a path that is no method of the service: UNIMPLEMENTED (12) without a message, body unread;
//   - a unary body without a message: INTERNAL "Missing request message.";
//   - bytes that do not decode: INTERNAL with the DecodeFailure text (unary: before the
//     implementation is called; every further message of a unary body is decoded and dropped);
//   - a request message over `max_request_message_bytes`: OUT_OF_RANGE "Error, decoded message
//     length too large: found {} bytes, the limit is: {} bytes" ("found more than {limit} bytes"
//     for a gzip message, whose inflating stops at the limit);
//   - a message flagged as compressed on a request without grpc-encoding: INTERNAL "protocol error:
//     received message with compressed-flag but no grpc-encoding was specified";
//   - grpc-core itself answers an encoding it has switched off (deflate; gzip unless
//     `accept_gzip_requests`) with UNIMPLEMENTED, and drops one it does not know from the headers;
//   - gzip messages are inflated by the layer itself, never past the request limit: one that would
//     pass it is refused as too large once inflating reaches it, one that does not inflate gets
//     INTERNAL "Error decompressing: {}, while sending request". Answers are never compressed.
// A server that faces strangers bounds what a peer can make it hold (all unset by default):
// handshake and idle time of a connection, streams and calls per connection, calls waiting for
// their request (in all, per connection and per address), the time a request may take to arrive
// and the bytes held for requests in flight.
// Metadata of answers and statuses that grpc++ cannot carry (invalid keys or values, "te",
// "user-agent", "content-type", "grpc-" names) is left out rather than sent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rpc/feature_evaluation_service.hpp"
#include "runtime/time_source.hpp"

namespace quennet::rpc {

struct ServerSettings {
  bool accept_gzip_requests = true;
  // Unset: 4194304 bytes.
  std::optional<std::size_t> max_request_message_bytes;
  // A streaming call whose first request message has not arrived within this time is ended with
  // `first_message_timeout_status` (whatever the implementation answers later). Unset: no limit.
  std::optional<std::chrono::seconds> first_message_timeout;
  CallStatus first_message_timeout_status;
  // A unary call whose request has not arrived whole within this time, and a PushUserAssignments
  // call whose next message (or end) has not arrived within it once the implementation asked for
  // it, end with DEADLINE_EXCEEDED "request not received within {} seconds". StreamUpdates uses it
  // for its first message when `first_message_timeout` is unset. Unset: no limit.
  std::optional<std::chrono::seconds> request_receive_timeout;
  // Calls that wait for their request (unary: its end; streaming: the first message) beyond this
  // many are answered at once with UNAVAILABLE "too many calls are waiting for their requests". A
  // call waits from the moment grpc++ starts it, when its first read is started, however long the
  // executor takes to give it a turn; the receive limits run from then too.
  std::optional<std::size_t> max_waiting_calls;
  // The same, counted per connection and per peer address (the connection's address without its
  // port). When `max_waiting_calls` is reached, a call from an address that holds fewer waiting
  // calls than the address holding most ends that address's oldest waiting call (with the same
  // status) and takes its place; a call from the address holding most is refused.
  std::optional<std::size_t> max_waiting_calls_per_connection;
  std::optional<std::size_t> max_waiting_calls_per_address;
  // Calls held at once on one connection, counted here whatever the peer made of the HTTP/2
  // stream limit: past it a new call gets RESOURCE_EXHAUSTED "too many calls on one connection".
  std::optional<std::size_t> max_calls_per_connection;
  // What the server may hold for request messages at once, all calls together: each message as it
  // came, what inflating it may make (reserved before inflating: the size a gzip message declares,
  // or the request limit when it declares more or holds more), a bound on its decoded form (from
  // the number of elements of its repeated fields) and, for a unary call, the copy that goes on to
  // the implementation's own calls, held until the call is answered. A message that finds no room waits up to
  // `request_bytes_wait`, then gets RESOURCE_EXHAUSTED "too many request bytes are in flight";
  // one that could never fit gets it at once. An eighth of the budget is kept for messages of at
  // most 64 KiB. Unset: no budget.
  std::optional<std::size_t> max_request_bytes_in_flight;
  std::chrono::milliseconds request_bytes_wait = std::chrono::seconds(1);
  // Per connection, in grpc-core's own time: the HTTP/2 preface and settings must arrive within
  // `handshake_timeout` (the TLS handshake too); a connection without calls for `idle_timeout` is
  // closed; at most `max_concurrent_streams` calls at once.
  std::optional<std::chrono::milliseconds> handshake_timeout;
  std::optional<std::chrono::milliseconds> idle_timeout;
  std::optional<int> max_concurrent_streams;
  // What grpc-core may hold in buffers for all connections together; over it, it cancels calls.
  std::optional<std::size_t> transport_memory_bytes;
  // What the request limits are measured on; null: the process's clocks.
  std::shared_ptr<const runtime::TimeSource> time_source;
};

// What a server holds at one moment.
struct ServerActivity {
  std::size_t calls = 0;          // admitted calls whose state is still held (not those refused on arrival)
  std::size_t waiting_calls = 0;  // of those, calls whose request has not arrived yet
  std::size_t request_bytes = 0;  // charged to the request byte budget
};

struct ServerTlsIdentity {
  std::string certificate_chain_pem;
  std::string private_key_pem;
};

namespace detail {
class HandedConnections;
struct HandedConnectionRecord;
}

// What the one who hands a connection to the server learns of it, each at most once, on a thread of
// grpc++ or of the executor, which the callback must not block (nor throw); never once the
// HandedConnection record is gone.
struct HandedConnectionEvents {
  // The first call arrives on the connection, also one the server refuses.
  std::function<void()> on_first_call;
  // The implementation marks a call on the connection as one with proven credentials
  // (RequestHead::connection).
  std::function<void()> on_proven;
};

// The server's record of a connection handed to it, kept while this lives: requests on the
// connection report the peer it was handed with, and whether a call has arrived on it, or proven
// credentials, is known. Moving only; an empty one (the connection could not be served) knows of
// nothing.
class HandedConnection {
 public:
  HandedConnection() = default;
  HandedConnection(HandedConnection&& other) noexcept;
  HandedConnection& operator=(HandedConnection&& other) noexcept;
  ~HandedConnection();

  // True once a call has arrived on the connection, also one the server refused.
  bool opened_call() const noexcept;
  // True once a call on the connection has proven credentials.
  bool proven() const noexcept;

 private:
  friend class FeatureEvaluationServer;
  HandedConnection(std::shared_ptr<detail::HandedConnections> connections, std::string key,
                   std::shared_ptr<detail::HandedConnectionRecord> record);
  void let_go() noexcept;

  std::shared_ptr<detail::HandedConnections> connections_;
  std::string key_;
  std::shared_ptr<detail::HandedConnectionRecord> record_;
};

class FeatureEvaluationServer {
 public:
  // The implementation's operations and the server's own request work run on `executor`.
  FeatureEvaluationServer(std::shared_ptr<FeatureEvaluationService> service, boost::asio::any_io_executor executor,
                          ServerSettings settings = {});
  // Shuts down at once unless stopped already: calls in flight end with CANCELLED, and it waits for
  // them to end, which takes their tasks running on the executor. So on a thread of the executor
  // destroy it only once stop() has completed.
  ~FeatureEvaluationServer();

  FeatureEvaluationServer(const FeatureEvaluationServer&) = delete;
  FeatureEvaluationServer& operator=(const FeatureEvaluationServer&) = delete;

  struct StartResult {
    std::uint16_t port = 0;  // the bound port when the server listens on an address
    std::optional<std::string> error;
  };

  // Starts serving. With `listen_address` ("127.0.0.1:0", "0.0.0.0:50061", "[::1]:0") the server
  // binds and listens itself; without one it serves only the connections handed to
  // serve_connection. Either way with TLS when `tls` is given. Called once, and not after a stop.
  StartResult start(std::optional<std::string> listen_address, std::optional<ServerTlsIdentity> tls = std::nullopt);

  // Serves one accepted connection (TLS when the server was started with an identity): a TCP
  // socket, or one end of a unix socket pair whose other end, bound to a name of its own, carries
  // the peer's bytes. Takes ownership of `fd`. While the record returned is kept, requests on the
  // connection report `peer` as their peer (empty: grpc++'s own name of the connection's address,
  // "ipv4:127.0.0.1:51934") and `events` are reported. A call is matched to its connection by the
  // address the socket's peer has (getpeername), compared as a structure with the one grpc++ gives
  // the call, never as text: an unnamed unix peer is matched by nothing. Only after a successful
  // start() without a listen address.
  HandedConnection serve_connection(int fd, std::string peer, HandedConnectionEvents events = {});

  ServerActivity activity() const;

  // Stops accepting; calls in flight get until `grace` to finish and are then cancelled. Completes
  // once every call has ended and grpc++ has let go of the server, without holding up the
  // executor's threads meanwhile: the cancelled calls end through their tasks on the executor,
  // also when it has a single thread. A coroutine that was cancelled must reset its cancellation
  // state before it awaits this (boost::asio::this_coro::reset_cancellation_state); the wait itself
  // is not cut short by a cancellation. A later stop completes once the first has (its grace is not
  // used); a server that was never started stops at once.
  boost::asio::awaitable<void> stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

  // As stop(), blocking the calling thread, which must not be one the executor needs.
  void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quennet::rpc
