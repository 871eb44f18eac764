/*
 * Lets a call be traced back to a connection that was handed to the server. A connection key is
 * one family byte followed by raw address bytes. It is built either from a socket's peer address
 * (connection_key_of_socket, connection_key_of_address) or by parsing the peer string grpc++
 * reports for a call (connection_key_of_peer), and both paths must give identical bytes for a
 * lookup to match. HandedConnections maps keys to records under a mutex, and find only parses a
 * call's peer when at least one record is registered. A record runs its first-call and proven
 * callbacks at most once each, until forget drops them.
 */
#include "rpc/detail/handed_connections.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include <grpcpp/server_context.h>

#include "rpc/feature_evaluation_service.hpp"

namespace quennet::rpc {

// A default-constructed connection has no record, so marking it does nothing.
void CallConnection::credentials_proven() const noexcept {
  if (record_) record_->credentials_proven();
}

}  // namespace quennet::rpc

namespace quennet::rpc::detail {

namespace {

// The family byte leads every key, so an abstract name and a filesystem path with the same text
// still give different keys.
constexpr char ipv4_family = '4';
constexpr char ipv6_family = '6';
constexpr char abstract_family = 'a';
constexpr char path_family = 'p';

void append_bytes(ConnectionKey& key, const void* bytes, std::size_t size) {
  key.append(static_cast<const char*>(bytes), size);
}

// `port` in network order, as the socket address holds it.
ConnectionKey ipv4_key(const void* address, std::uint16_t port) {
  // Layout: family byte, 4 address bytes, then 2 port bytes, 7 bytes in all.
  ConnectionKey key(1, ipv4_family);
  append_bytes(key, address, 4);
  append_bytes(key, &port, sizeof port);
  return key;
}

ConnectionKey ipv6_key(const in6_addr& address, std::uint16_t port, std::uint32_t scope) {
  // An IPv4-mapped address (::ffff:a.b.c.d) is keyed by its last four bytes, so it gets the same
  // key as the plain IPv4 address it carries.
  if (IN6_IS_ADDR_V4MAPPED(&address)) return ipv4_key(&address.s6_addr[12], port);
  // Layout: family byte, 16 address bytes, 2 port bytes, then 4 scope bytes in host order.
  ConnectionKey key(1, ipv6_family);
  append_bytes(key, &address, sizeof address);
  append_bytes(key, &port, sizeof port);
  append_bytes(key, &scope, sizeof scope);
  return key;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each "%XY" becomes one byte, so "%5B::1%5D" decodes to "[::1]". A "%" without two hex digits
// after it makes the whole text invalid.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

template <class Number>
std::optional<Number> decimal(std::string_view text) {
  Number value{};
  if (text.empty()) return std::nullopt;
  // from_chars must consume the whole text. Trailing characters, a sign, or a value too large for
  // Number (port 70000 as uint16_t) all give nullopt.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "1.2.3.4:5678" or "[fe80::1%lo]:5678", decoded already.
std::optional<ConnectionKey> ip_key(std::string_view text, bool v6) {
  // The last colon splits off the port, because an IPv6 host holds colons of its own.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = decimal<std::uint16_t>(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string host(text.substr(0, colon));
  if (!v6) {
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return std::nullopt;
    // The port is converted to network order so the key matches one built from a socket address.
    return ipv4_key(&address, htons(*port));
  }
  // An IPv6 host must be bracketed, as in "[::1]"; the brackets are stripped before parsing.
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return std::nullopt;
  host = host.substr(1, host.size() - 2);
  std::uint32_t scope = 0;
  if (const auto percent = host.find('%'); percent != std::string::npos) {
    const std::string name = host.substr(percent + 1);
    host.resize(percent);
    // grpc-core writes the interface's name, or its number when the index has no name.
    scope = ::if_nametoindex(name.c_str());
    // if_nametoindex gives 0 for an unknown name. The name must then be a decimal index, or the
    // whole text is refused.
    if (scope == 0) {
      const auto number = decimal<std::uint32_t>(name);
      if (!number) return std::nullopt;
      scope = *number;
    }
  }
  in6_addr address{};
  if (::inet_pton(AF_INET6, host.c_str(), &address) != 1) return std::nullopt;
  return ipv6_key(address, htons(*port), scope);
}

// Layout: family byte, then the name bytes with no terminator.
ConnectionKey unix_key(char family, std::string_view name) {
  ConnectionKey key(1, family);
  key.append(name);
  return key;
}

}  // namespace

std::optional<ConnectionKey> connection_key_of_socket(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // Fails when the descriptor is not a connected socket.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  return connection_key_of_address(address, length);
}

std::optional<ConnectionKey> connection_key_of_address(const sockaddr_storage& address, socklen_t length) {
  switch (address.ss_family) {
    case AF_INET: {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
      return ipv4_key(&v4->sin_addr, v4->sin_port);
    }
    case AF_INET6: {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
      return ipv6_key(v6->sin6_addr, v6->sin6_port, v6->sin6_scope_id);
    }
    case AF_UNIX: {
      const auto* local = reinterpret_cast<const sockaddr_un*>(&address);
      const std::size_t offset = offsetof(sockaddr_un, sun_path);
      if (length <= offset) return std::nullopt;  // unnamed: every such peer would look alike
      // The reported length may be shorter than sockaddr_un and is clamped to it; the path is what
      // lies after sun_path's offset.
      const std::string_view path(local->sun_path, std::min<std::size_t>(length, sizeof(sockaddr_un)) - offset);
      // A leading NUL marks an abstract name, which may hold further NULs and runs to the reported
      // length. A lone NUL names nothing and is refused.
      if (path.front() == '\0') {
        if (path.size() == 1) return std::nullopt;
        return unix_key(abstract_family, path.substr(1));
      }
      // A filesystem path ends at its first NUL, since the reported length may count the
      // terminator.
      return unix_key(path_family, path.substr(0, path.find('\0')));
    }
    default: return std::nullopt;
  }
}

std::optional<ConnectionKey> connection_key_of_peer(std::string_view grpc_peer) {
  const auto colon = grpc_peer.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = grpc_peer.substr(0, colon);
  auto rest = percent_decoded(grpc_peer.substr(colon + 1));
  if (!rest) return std::nullopt;
  if (scheme == "ipv4") return ip_key(*rest, false);
  if (scheme == "ipv6") return ip_key(*rest, true);
  if (rest->empty()) return std::nullopt;
  if (scheme == "unix-abstract") return unix_key(abstract_family, *rest);
  if (scheme == "unix") return unix_key(path_family, *rest);
  return std::nullopt;
}

void HandedConnectionRecord::call_arrived() noexcept {
  // The exchange lets only the first caller run the callback even when calls race. The mutex keeps
  // the callback from running while forget takes it away.
  if (called_.exchange(true)) return;
  std::lock_guard lock(mutex_);
  if (on_first_call_) on_first_call_();
}

void HandedConnectionRecord::credentials_proven() noexcept {
  if (proven_.exchange(true)) return;
  std::lock_guard lock(mutex_);
  if (on_proven_) on_proven_();
}

void HandedConnectionRecord::forget() noexcept {
  std::function<void()> first_call;
  std::function<void()> proven;
  {
    std::lock_guard lock(mutex_);
    first_call = std::move(on_first_call_);
    proven = std::move(on_proven_);
    // A moved-from std::function is left in a valid but unspecified state, hence the explicit
    // clearing.
    on_first_call_ = nullptr;
    on_proven_ = nullptr;
  }
  // What they hold goes here, outside the lock.
}

void HandedConnections::add(const ConnectionKey& key, const std::shared_ptr<Record>& record) {
  std::lock_guard lock(mutex_);
  // Adding a key again replaces the earlier record.
  records_[key] = record;
  // count_ mirrors the map size so find can skip parsing and locking while nothing is registered.
  count_.store(records_.size(), std::memory_order_relaxed);
}

void HandedConnections::remove(const ConnectionKey& key, const Record* record) {
  std::lock_guard lock(mutex_);
  auto found = records_.find(key);
  // The entry is erased only if the key still maps to this record, so a late remove after a newer
  // add of the same key keeps the newer record.
  if (found == records_.end() || found->second.get() != record) return;
  records_.erase(found);
  count_.store(records_.size(), std::memory_order_relaxed);
}

std::shared_ptr<HandedConnections::Record> HandedConnections::find(const grpc::ServerContextBase& context) const {
  // A relaxed load: the check only gates the lookup, which itself reads the map under the lock.
  if (count_.load(std::memory_order_relaxed) == 0) return nullptr;
  const auto key = connection_key_of_peer(context.peer());
  if (!key) return nullptr;
  std::lock_guard lock(mutex_);
  auto found = records_.find(*key);
  return found == records_.end() ? nullptr : found->second;
}

}  // namespace quennet::rpc::detail
