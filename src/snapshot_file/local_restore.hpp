#pragma once
// Loading the local snapshot at start, before anything is served: the orphan temporary files of
// an interrupted write are removed, the file is read, its seal and contents checked, and its
// flags, credentials, relay status and times loaded. Nothing is half-loaded: every refusal comes
// before the first change to the state.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"

namespace quennet::snapshot_file {

// The largest local snapshot file read at start: 64 MiB, or 16 KiB per flag of a full feature
// store when that is more. A larger file is refused unread, so a damaged or foreign file cannot
// exhaust memory.
std::uint64_t local_snapshot_size_limit(std::uint64_t feature_capacity);

// Removes the temporary files that interrupted writes of `target` left in `dir`; other files,
// those of other clients included, are never touched. Returns how many were removed.
std::size_t remove_orphan_temp_files(const std::filesystem::path& dir, const std::filesystem::path& target);

// Restores the local snapshot of `dir` into the state; true when one was loaded. Every failure is
// logged and leaves the state as it was.
boost::asio::awaitable<bool> restore_local_snapshot(std::shared_ptr<state::AppState> state, std::string dir,
                                                    std::uint64_t feature_capacity);

}  // namespace quennet::snapshot_file
