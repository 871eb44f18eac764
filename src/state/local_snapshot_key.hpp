#pragma once

// The identity of the edge's local snapshot: where its file lives and the key that its
// credentials are sealed under. Both derive from the configured client only, so that the next
// process of the same client finds and opens what this one wrote.

#include <filesystem>
#include <string_view>

#include "state/client_cache.hpp"

namespace quennet::state {

// The info label of the local key derivation (22 bytes). It must never change: a new label gives a
// new key, and every local snapshot written before could no longer be read.
inline constexpr std::string_view local_snapshot_key_label = "quennet-local-snapshot";
static_assert(local_snapshot_key_label.size() == 22);

// `dir` joined with "local-", the client id with every character (not byte) other than an ASCII
// letter or digit, "-", "." or "_" replaced by one "_", and ".ksn". Touches no file.
std::filesystem::path local_snapshot_path(std::string_view dir, std::string_view client_id);

// HKDF-SHA256 with the secret as input keying material, the client id as salt and the label above
// as info. Built at run time only; never written or shown.
LocalKey derive_local_snapshot_key(std::string_view client_id, std::string_view client_secret);

}  // namespace quennet::state
