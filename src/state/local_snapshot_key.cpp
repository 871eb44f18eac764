/*
 * Turns the configured client into the local snapshot's file path and its sealing key; neither
 * depends on anything but the client id (and, for the key, the secret), so a later process of the
 * same client reaches the same file and key.
 */
#include "state/local_snapshot_key.hpp"

#include <string>

#include "crypto/crypto.hpp"
#include "text/text.hpp"

namespace quennet::state {

namespace {

bool is_kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::filesystem::path local_snapshot_path(std::string_view dir, std::string_view client_id) {
  std::string name = "local-";
  // Example: client id "a b" gives "local-a_b.ksn", and a two-byte character also gives a single
  // "_", since `position` moves past the whole step.
  for (std::size_t position = 0; position < client_id.size();) {
    const auto c = static_cast<unsigned char>(client_id[position]);
    if (is_kept(c)) {
      name.push_back(static_cast<char>(c));
      ++position;
    } else {
      name.push_back('_');
      // One replacement per character; an ill-formed sequence counts as the one character a
      // reader would replace it by.
      const int step = text::utf8_step(client_id, position);
      position += static_cast<std::size_t>(step > 0 ? step : -step);
    }
  }
  name += ".ksn";
  return std::filesystem::path(dir) / name;
}

LocalKey derive_local_snapshot_key(std::string_view client_id, std::string_view client_secret) {
  return crypto::hkdf_sha256(crypto::as_bytes(client_secret), crypto::as_bytes(client_id),
                             crypto::as_bytes(local_snapshot_key_label));
}

}  // namespace quennet::state
