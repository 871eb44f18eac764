#include "state/local_snapshot_key.hpp"

#include <string>

#include "crypto/crypto.hpp"

namespace quennet::state {

namespace {

bool is_kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Length of the UTF-8 sequence that starts with `lead`; 1 for a byte that starts none, so that
// every byte of text that is not UTF-8 counts as one character.
std::size_t sequence_length(std::string_view text, std::size_t position) {
  const auto lead = static_cast<unsigned char>(text[position]);
  std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 1;
  if (position + length > text.size()) return 1;
  for (std::size_t index = 1; index < length; ++index) {
    if ((static_cast<unsigned char>(text[position + index]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

}  // namespace

std::filesystem::path local_snapshot_path(std::string_view dir, std::string_view client_id) {
  std::string name = "local-";
  for (std::size_t position = 0; position < client_id.size();) {
    const auto c = static_cast<unsigned char>(client_id[position]);
    if (is_kept(c)) {
      name.push_back(static_cast<char>(c));
      ++position;
    } else {
      name.push_back('_');
      position += sequence_length(client_id, position);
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
