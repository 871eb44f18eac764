#pragma once

// Files that are not regular files, made at a path for the tests of readers that must refuse them
// without waiting: a FIFO (whose ordinary open waits for a writer), a character device (a symbolic
// link to /dev/null) and a Unix socket (which cannot be opened at all).

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace quennet::testing {

enum class SpecialFile { fifo, character_device, socket };

struct SpecialFileCase {
  const char* name;
  SpecialFile kind;
};

inline const std::vector<SpecialFileCase>& special_file_cases() {
  static const std::vector<SpecialFileCase> cases = {
      {"FIFO", SpecialFile::fifo},
      {"character device", SpecialFile::character_device},
      {"Unix socket", SpecialFile::socket},
  };
  return cases;
}

// Makes the file at `path`, which must not exist; false when this machine does not allow it.
inline bool make_special_file(const std::filesystem::path& path, SpecialFile kind) {
  switch (kind) {
    case SpecialFile::fifo: return ::mkfifo(path.c_str(), 0600) == 0;
    case SpecialFile::character_device: {
      std::error_code error;
      std::filesystem::create_symlink("/dev/null", path, error);
      return !error;
    }
    case SpecialFile::socket: {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (path.native().size() >= sizeof address.sun_path) return false;
      std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0) return false;
      // The socket's file stays once the descriptor is closed.
      const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      return bound;
    }
  }
  return false;
}

}  // namespace quennet::testing
