#pragma once

// What a failed accept says about the listener's next try, shared by the HTTP and relay listeners.

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace quennet::runtime {

// The process or the system has run out of descriptors, buffers or memory: the accept fails again
// at once until some are freed elsewhere, so retrying without a pause would only spin.
inline bool is_exhaustion(const boost::system::error_code& error) {
  if (error.category() != boost::asio::error::get_system_category()) return false;
  const int value = error.value();
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

}  // namespace quennet::runtime
