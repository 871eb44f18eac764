/*
 * Replaces a file by writing a temporary beside it, forcing it to stable storage, renaming it over
 * the target and then flushing the directory. A rename within one directory swaps the name in one
 * step, so a reader sees the old or the new file. Each failure up to the rename closes and removes
 * the temporary and returns the operating system's error text; a failure flushing the directory
 * afterwards is ignored.
 */
#include "snapshot_file/atomic_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "crypto/crypto.hpp"

namespace quennet::snapshot_file {

namespace {

std::string os_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// fsync, repeated when a signal interrupts it. macOS needs F_FULLFSYNC to reach the platter.
int full_sync(int fd) {
  for (;;) {
#ifdef F_FULLFSYNC
    // F_FULLFSYNC is used wherever the platform defines it, plain fsync elsewhere.
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#else
    if (::fsync(fd) == 0) return 0;
#endif
    // Returns the errno value itself, not -1, for os_error_text.
    if (errno != EINTR) return errno;
  }
}

std::optional<std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A partial write is not an error: with 10 bytes and 4 written, the loop retries with the 6
    // left.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    // Nothing accepted and no error: retrying would spin for ever.
    if (written == 0) return std::string("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return std::nullopt;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

std::string temp_file_name(std::string_view file_name) {
  std::array<std::uint8_t, 16> uuid{};
  crypto::random_bytes(uuid);
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string name(file_name);
  name += temp_file_infix;
  // The process id together with the random digits keeps concurrent writers, in this process or
  // others, from choosing the same name.
  name += std::to_string(::getpid());
  name += '.';
  name += crypto::to_hex(uuid);
  return name;
}

std::optional<std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return error.message();
  }
  const std::filesystem::path file_name = target.filename();
  // A target such as "dir/", "." or ".." has no file name to place a temporary beside.
  if (file_name.empty() || file_name == "." || file_name == "..") return std::string("snapshot path has no file name");

  std::filesystem::path temp_path = target;
  try {
    temp_path.replace_filename(temp_file_name(file_name.native()));
  } catch (const std::exception& error) {
    return std::string(error.what());  // no random source
  }

  // O_TRUNC and mode 0600: the temporary starts empty and only its owner can read it.
  const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    remove_quietly(temp_path);
    return os_error_text(error);
  }
  auto fail = [&](std::string text) -> std::optional<std::string> {
    ::close(fd);
    remove_quietly(temp_path);
    return text;
  };
  if (auto error = write_all(fd, bytes)) return fail(std::move(*error));
  if (const int error = full_sync(fd); error != 0) return fail(os_error_text(error));
  // The rename happens while the descriptor is still open, so fail can still close it; on success
  // the temporary's name is gone and only the target remains.
  if (::rename(temp_path.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
  ::close(fd);

  if (!parent.empty()) {
    // The rename lives in the directory: flush it too, so that it survives a crash. Best effort.
    const int directory = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
      // Best effort: the result is ignored, and the target already holds the new contents.
      full_sync(directory);
      ::close(directory);
    }
  }
  return std::nullopt;
}

}  // namespace quennet::snapshot_file
