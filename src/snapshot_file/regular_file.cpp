#include "snapshot_file/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace quennet::snapshot_file {

namespace {

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Why a file of this type is no snapshot. A directory keeps the system's own wording.
std::string refusal_for(mode_t mode) {
  if (S_ISDIR(mode)) return system_text(EISDIR);
  return std::string(not_a_regular_file_error);
}

RegularFileRead failed(std::string error) {
  return RegularFileRead{RegularFileRead::Outcome::failed, {}, std::move(error)};
}

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

RegularFileRead read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, for ever. It changes
  // nothing for a regular file. O_NOCTTY: a terminal named here must not become ours.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) {
    const int error = errno;
    if (error == ENOENT) return RegularFileRead{RegularFileRead::Outcome::missing, {}, system_text(error)};
    // A socket cannot be opened at all (ENXIO): say what it is rather than what open() met.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) return failed(refusal_for(status.st_mode));
    return failed(system_text(error));
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return failed(system_text(errno));
  if (!S_ISREG(status.st_mode)) return failed(refusal_for(status.st_mode));
  if (status.st_size > 0 && static_cast<std::uint64_t>(status.st_size) > max_bytes) {
    return RegularFileRead{RegularFileRead::Outcome::too_large, {}, {}};
  }

  RegularFileRead result;
  result.bytes.reserve(static_cast<std::size_t>(std::max<off_t>(status.st_size, 0)));
  // The size may change under us: one byte past the limit tells a file of exactly the limit from a
  // larger one.
  const std::uint64_t budget = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
  char chunk[64 * 1024];
  while (result.bytes.size() < budget) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, budget - result.bytes.size()));
    const ssize_t got = ::read(file.get(), chunk, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failed(system_text(errno));
    }
    if (got == 0) break;
    if (result.bytes.size() + static_cast<std::size_t>(got) > max_bytes) {
      return RegularFileRead{RegularFileRead::Outcome::too_large, {}, {}};
    }
    result.bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return result;
}

}  // namespace quennet::snapshot_file
