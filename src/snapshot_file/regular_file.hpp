#pragma once

// Reading a whole snapshot file that an operator named. The name may point at anything: a FIFO
// would block an ordinary open for as long as nobody writes to it, and a device or a socket is no
// snapshot either. The file is opened without waiting and refused unless it is a regular file.
// Blocking (it reads): call it on the runtime's blocking pool.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quennet::snapshot_file {

inline constexpr std::string_view not_a_regular_file_error = "not a regular file";

struct RegularFileRead {
  enum class Outcome { read, missing, too_large, failed };
  Outcome outcome = Outcome::read;
  std::string bytes;  // the content when read
  std::string error;  // the system's text when missing or failed ("Is a directory", or not_a_regular_file_error)
};

// Reads the regular file at `path` (symbolic links followed) when it holds at most `max_bytes`; a
// larger one is refused without being read to its end, even when it grows while it is read.
RegularFileRead read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace quennet::snapshot_file
