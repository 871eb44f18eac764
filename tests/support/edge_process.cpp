/*
 * Reserves loopback ports that refuse connections, and runs the edge binary as a child process for
 * a test. The constructor forks and execs the binary in its directory with stdout and stderr
 * redirected to files there. The other methods poll those files for log text and the HTTP port,
 * and poll waitpid for the exit status. wait caches the status once the child is reaped, and the
 * destructor kills and reaps only a child whose status was never taken.
 */
#include "edge_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>


namespace quennet::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

RefusingLoopbackPort::RefusingLoopbackPort() {
  // Without SO_REUSEADDR no other socket can bind the port while this one holds it.
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, so bind lets the kernel choose one, and getsockname
  // reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot reserve a loopback port");
  }
  port_ = ntohs(address.sin_port);
}

RefusingLoopbackPort::~RefusingLoopbackPort() {
  if (socket_ >= 0) ::close(socket_);
}

std::string read_text_file(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

EdgeProcess::EdgeProcess(const std::string& binary, const fs::path& directory, std::vector<std::string> environment,
                         std::vector<std::string> arguments)
    : directory_(directory) {
  // The sanitizers' settings belong to the run, not to the test: a ThreadSanitizer edge without its
  // suppressions reports every lock inside gRPC.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    // The sanitizer variables are appended after the caller's entries.
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  // Emptied before the fork: a process started again in the same directory is never read with
  // the lines of the one before.
  const int out = ::open((directory / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open((directory / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Exit code 126 means the child could not enter the directory or open its output files. Exit
    // code 127, below, means execve failed. wait reports either code as-is.
    if (::chdir(directory.c_str()) != 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The pointers refer to the child's own copies of the strings, which stay alive until execve
    // replaces the process.
    std::vector<char*> env;
    for (auto& entry : environment) env.push_back(entry.data());
    env.push_back(nullptr);
    // binary is copied because execve needs non-const char pointers.
    std::string program = binary;
    std::vector<char*> argv = {program.data()};
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), env.data());
    ::_exit(127);
  }
  // The parent closes its copies of the descriptors. The child already holds them as stdout and
  // stderr.
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
}

EdgeProcess::~EdgeProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Polls every 20 ms without blocking. A child ended by a signal yields 128 + signal, so SIGKILL
// (9) gives 137.
int EdgeProcess::wait(std::chrono::milliseconds timeout) {
  // The status is cached because a reaped child cannot be waited for again.
  if (status_) return *status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return *status_;
    }
    std::this_thread::sleep_for(20ms);
  }
  // On timeout, -1 leaves status_ unset, so a later wait keeps polling and the destructor still
  // kills the child.
  return -1;
}

bool EdgeProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each poll reads both files again from the start.
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::optional<unsigned short> EdgeProcess::wait_for_http_port(std::chrono::milliseconds timeout) const {
  constexpr std::string_view marker = "HTTP listener bound to 127.0.0.1:";
  if (!wait_for_output(std::string(marker), timeout)) return std::nullopt;
  const std::string text = output();
  // The marker was just found in the output, so this find locates it.
  const std::size_t start = text.find(marker) + marker.size();
  unsigned port = 0;
  std::size_t at = start;
  // Digits are read until the first non-digit. The bound stops accumulation once the value exceeds
  // 65535, so "70000" reads as 70000 and is then rejected.
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && port <= 65535; ++at) {
    port = port * 10 + static_cast<unsigned>(text[at] - '0');
  }
  // This rejects a marker followed by no digits, port 0, and any value above 65535.
  if (at == start || port == 0 || port > 65535) return std::nullopt;
  return static_cast<unsigned short>(port);
}

void EdgeProcess::signal(int number) const { ::kill(pid_, number); }

std::string EdgeProcess::stdout_text() const { return read_text_file(directory_ / "stdout.txt"); }

std::string EdgeProcess::stderr_text() const { return read_text_file(directory_ / "stderr.txt"); }

}  // namespace quennet::testing
