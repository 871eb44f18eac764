#pragma once

// Internal to the gRPC layer: included by its .cpp files only.
//
// The connections handed to the server from outside, for as long as whoever handed one over keeps
// its record: the peer that requests on it report, whether a call has arrived on it yet, and
// whether a call on it has proven credentials. A call finds its connection's record by the
// connection's peer address as a structure (ConnectionKey): grpc-core's text of the address and
// ours may differ (a scope id by name or number, an IPv4-mapped address), so two texts are never
// compared.

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace grpc {
class ServerContextBase;
}

namespace quennet::rpc::detail {

// A peer address as bytes that are equal exactly when the addresses are: a family byte, then for
// IP the address (an IPv4-mapped IPv6 address as IPv4), the port and, for IPv6, the scope id; for
// a unix socket its name (abstract or a path). Unnamed unix sockets have none.
using ConnectionKey = std::string;

// The key of a socket address of `length` bytes; nullopt when it names nothing.
std::optional<ConnectionKey> connection_key_of_address(const sockaddr_storage& address, socklen_t length);
// The key of the peer of a connected socket (getpeername); nullopt when it has none.
std::optional<ConnectionKey> connection_key_of_socket(int fd);

// The key of a peer as grpc++ renders it: "ipv4:127.0.0.1:51934", "ipv6:%5B::1%5D:48352",
// "ipv6:%5Bfe80::1%25lo%5D:5678" (the scope by interface name or number),
// "unix-abstract:name", "unix:/path". nullopt for any other text.
std::optional<ConnectionKey> connection_key_of_peer(std::string_view grpc_peer);

class HandedConnectionRecord {
 public:
  HandedConnectionRecord(std::string peer, std::function<void()> on_first_call, std::function<void()> on_proven)
      : peer_(std::move(peer)), on_first_call_(std::move(on_first_call)), on_proven_(std::move(on_proven)) {}

  // Reported instead of grpc++'s name; empty: grpc++'s name.
  const std::string& peer() const noexcept { return peer_; }

  // The first of each runs its callback, under the lock that forget() takes, so that none runs
  // once the record is forgotten.
  void call_arrived() noexcept;
  void credentials_proven() noexcept;

  bool called() const noexcept { return called_.load(); }
  bool proven() const noexcept { return proven_.load(); }

  // When its holder lets go of it: the callbacks, and what they hold, go at once, although calls
  // on the connection may still hold the record.
  void forget() noexcept;

 private:
  const std::string peer_;
  std::mutex mutex_;
  std::function<void()> on_first_call_;
  std::function<void()> on_proven_;
  std::atomic<bool> called_{false};
  std::atomic<bool> proven_{false};
};

class HandedConnections {
 public:
  using Record = HandedConnectionRecord;

  // From here until remove(), unless a later connection with the same key replaces it: the
  // kernel names no two live connections alike, so the earlier one has ended.
  void add(const ConnectionKey& key, const std::shared_ptr<Record>& record);
  // Only while `record` is still the one under `key`.
  void remove(const ConnectionKey& key, const Record* record);

  // The record of the connection a call arrived on; null when it was not handed over (or its
  // record is gone).
  std::shared_ptr<Record> find(const grpc::ServerContextBase& context) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<ConnectionKey, std::shared_ptr<Record>> records_;
  // Lets a server with no handed connection in sight pass without the lock and the peer's name.
  std::atomic<std::size_t> count_{0};
};

}  // namespace quennet::rpc::detail
