#pragma once

// The real edge binary run by a test: started in a directory of its own with the given
// environment, its standard output and error kept in files there, killed when the test ends. With
// an HTTP address of port 0 the test reads the port the edge bound from its log.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "logging_files.hpp"

namespace quennet::testing {

// A loopback TCP port that refuses every connection for as long as this object lives: the port is
// bound but never listened on, so no other test running beside this one can take it. A port that
// was merely free a moment ago can become another test's fake backend before the edge dials it.
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort();
  ~RefusingLoopbackPort();
  RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
  RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;

  unsigned short port() const { return port_; }

 private:
  int socket_ = -1;
  unsigned short port_ = 0;
};

std::string read_text_file(const std::filesystem::path& path);

class EdgeProcess {
 public:
  // Starts `binary` in `directory` with exactly `environment` (NAME=VALUE entries), the sanitizers'
  // option variables of this process, and `arguments`.
  EdgeProcess(const std::string& binary, const std::filesystem::path& directory, std::vector<std::string> environment,
              std::vector<std::string> arguments = {});
  ~EdgeProcess();
  EdgeProcess(const EdgeProcess&) = delete;
  EdgeProcess& operator=(const EdgeProcess&) = delete;

  // The exit status (128 + the signal for a process ended by one), or -1 when the process is still
  // running after the timeout.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Waits until standard output or standard error holds the text.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // The port of "HTTP listener bound to 127.0.0.1:PORT" once that line is logged; nullopt when it
  // is not within the timeout.
  std::optional<unsigned short> wait_for_http_port(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  void signal(int number) const;
  std::string stdout_text() const;
  std::string stderr_text() const;
  // Both, standard output first: what a failure message shows.
  std::string output() const { return stdout_text() + stderr_text(); }

 private:
  std::filesystem::path directory_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace quennet::testing
