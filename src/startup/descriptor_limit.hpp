#pragma once

// The process's file descriptors: its limit, how many are open, and raising the soft limit to the
// hard one at start, so that connections do not run out of descriptors at a default of 1,024.

#include <cstddef>
#include <optional>
#include <string>

namespace quennet::startup {

struct DescriptorLimitRaise {
  std::size_t before = 0;            // the soft limit found
  std::size_t after = 0;             // the soft limit in force now
  std::optional<std::string> error;  // why it could not be raised
};

// Raises the soft RLIMIT_NOFILE to the hard limit (capped at what the kernel allows one process).
DescriptorLimitRaise raise_descriptor_limit();

// The soft RLIMIT_NOFILE in force; a very large number when unlimited.
std::size_t descriptor_limit();

// How many descriptors the process holds open now, or nullopt when the system does not tell.
std::optional<std::size_t> open_descriptor_count();

}  // namespace quennet::startup
