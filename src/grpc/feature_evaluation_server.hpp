#pragma once

// FeatureEvaluationServer: serves corvel.FeatureEvaluation over gRPC and dispatches each request by
// its exact path to a FeatureEvaluationService. It reads and decodes requests, calls the
// implementation and sends its answer unchanged; it adds no checks and writes no log events.
//   - a path that is no method of the service: UNIMPLEMENTED (12) without a message, body unread;
//   - a unary body without a message: INTERNAL "Missing request message.";
//   - bytes that do not decode: INTERNAL with the DecodeFailure text (unary: before the
//     implementation is called; every further message of a unary body is decoded and dropped);
//   - a request message over `max_request_message_bytes`: OUT_OF_RANGE "Error, decoded message
//     length too large: found {} bytes, the limit is: {} bytes";
//   - a message flagged as compressed on a request without a known grpc-encoding: INTERNAL
//     "protocol error: received message with compressed-flag but no grpc-encoding was specified"
//     (grpc-core itself answers an encoding it has switched off with UNIMPLEMENTED);
//   - gzip-compressed requests are accepted when `accept_gzip_requests`; answers are never
//     compressed.
// Metadata of answers and statuses that grpc++ cannot carry (invalid keys or values, "te",
// "user-agent", "content-type", "grpc-" names) is left out rather than sent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "grpc/feature_evaluation_service.hpp"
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
  // What the first-message limit is measured on; null: the process's clocks.
  std::shared_ptr<const runtime::TimeSource> time_source;
};

struct ServerTlsIdentity {
  std::string certificate_chain_pem;
  std::string private_key_pem;
};

class FeatureEvaluationServer {
 public:
  // The implementation's operations and the server's own request work run on `executor`.
  FeatureEvaluationServer(std::shared_ptr<FeatureEvaluationService> service, boost::asio::any_io_executor executor,
                          ServerSettings settings = {});
  // Shuts down at once: calls in flight end with CANCELLED.
  ~FeatureEvaluationServer();

  FeatureEvaluationServer(const FeatureEvaluationServer&) = delete;
  FeatureEvaluationServer& operator=(const FeatureEvaluationServer&) = delete;

  struct StartResult {
    std::uint16_t port = 0;  // the bound port when the server listens on an address
    std::optional<std::string> error;
  };

  // Starts serving. With `listen_address` ("127.0.0.1:0", "0.0.0.0:50061", "[::1]:0") the server
  // binds and listens itself; without one it serves only the connections handed to
  // serve_connection. Either way with TLS when `tls` is given. Called once.
  StartResult start(std::optional<std::string> listen_address, std::optional<ServerTlsIdentity> tls = std::nullopt);

  // Serves one accepted TCP connection (TLS when the server was started with an identity); takes
  // ownership of `fd`. `peer` is what requests on it report as their peer; empty: grpc++'s own
  // name of the connection's address ("ipv4:127.0.0.1:51934"), which costs no bookkeeping. Only
  // after a successful start() without a listen address.
  void serve_connection(int fd, std::string peer);

  // Stops accepting; calls in flight get until `grace` to finish and are then cancelled. Blocks.
  void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quennet::rpc
