#include "startup/descriptor_limit.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace quennet::startup {

namespace {

std::size_t as_count(rlim_t value) {
  if (value == RLIM_INFINITY || value > std::numeric_limits<std::size_t>::max()) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(value);
}

// The most descriptors one process may have; a hard limit of "unlimited" cannot be set as the soft
// one beyond it.
std::optional<rlim_t> kernel_open_max() {
  std::FILE* file = std::fopen("/proc/sys/fs/nr_open", "r");
  if (!file) return std::nullopt;
  unsigned long long value = 0;
  const bool read = std::fscanf(file, "%llu", &value) == 1;
  std::fclose(file);
  if (!read) return std::nullopt;
  return static_cast<rlim_t>(value);
}

}  // namespace

DescriptorLimitRaise raise_descriptor_limit() {
  DescriptorLimitRaise result;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  result.before = result.after = as_count(limit.rlim_cur);
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY) {
    if (auto most = kernel_open_max()) wanted = *most;
  }
  if (wanted == limit.rlim_cur) return result;
  rlimit raised = limit;
  raised.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  result.after = as_count(wanted);
  return result;
}

std::size_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<std::size_t>::max();
  return as_count(limit.rlim_cur);
}

std::optional<std::size_t> open_descriptor_count() {
  // Linux 6.2 and later give the count as the size of the directory, without a walk.
  struct stat status {};
  if (::stat("/proc/self/fd", &status) == 0 && status.st_size > 0) return static_cast<std::size_t>(status.st_size);
  DIR* directory = ::opendir("/proc/self/fd");
  if (!directory) return std::nullopt;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(directory);
  // The walk's own descriptor is no part of the count.
  return count > 0 ? count - 1 : 0;
}

}  // namespace quennet::startup
