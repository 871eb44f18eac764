#pragma once
// Replacing a file so that a reader, or the next process after a crash, sees either the old
// complete file or the new complete file, never a part of one. Blocking: call it on the
// runtime's blocking pool only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quennet::snapshot_file {

// Every temporary file of `target` is named `target`'s file name followed by this, then the
// process id, "." and 32 hexadecimal digits; the orphan removal at start relies on the prefix.
inline constexpr std::string_view temp_file_infix = ".tmp.";

// A fresh temporary name for the file name: "{name}.tmp.{pid}.{random v4 UUID as 32 lower-case hex}".
std::string temp_file_name(std::string_view file_name);

// Writes `bytes` to a fresh temporary file beside `target` (mode 0600, created with the missing
// parent directories), flushes it to stable storage, renames it over `target` and flushes the
// directory. Returns the error text on failure; the temporary file is then gone and `target`
// untouched.
std::optional<std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace quennet::snapshot_file
