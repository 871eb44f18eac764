// Latency of an HTTP server under a fixed request rate, over keep-alive connections on loopback.
//
// A load generator that waits for each answer before it sends the next request (as wrk does)
// measures a slow answer once and then sends less: the requests that would have waited behind it
// never happen. Here every connection has its own schedule (the connections' schedules interleave
// evenly, so together they send at the total rate) and each request's latency counts from the
// moment the schedule said to send it. An answer that is late makes the next requests of its
// connection late too, and that lateness is counted.
//
// The generator's own floor is printed as well: how late it woke up for sends that the schedule
// allowed, i.e. what this machine adds before a request even leaves.
//
// Usage: quennet_http_paced_load HOST PORT REQUEST_FILE RATE CONNECTIONS SECONDS [THREADS]
// REQUEST_FILE holds one complete HTTP/1.1 request (head and body) as it goes on the wire.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/ascii.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Nanoseconds = std::int64_t;

Nanoseconds now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Connection {
  int fd = -1;
  Nanoseconds scheduled = 0;  // when the request in flight (or the next one) was due
  bool in_flight = false;
  bool dead = false;
  std::string received;
};

struct ThreadResult {
  std::vector<std::uint32_t> latencies_ns;      // capped at ~4.29 s
  std::vector<std::uint32_t> send_lateness_ns;  // only sends that the schedule allowed on time
  std::uint64_t bad_status = 0;
  std::uint64_t connection_errors = 0;
};

struct Settings {
  sockaddr_in address{};
  std::string request;
  double rate = 0;
  int connections = 0;
  double seconds = 0;
  int threads = 1;
};

int open_connection(const sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Length of the first complete answer in `data`, 0 while it is incomplete, -1 when it cannot be
// framed (no Content-Length on an answer that has a body). Sets `status`.
long complete_answer(std::string_view data, int& status) {
  const auto head_end = data.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return 0;
  if (data.size() < 12 || data.substr(0, 5) != "HTTP/") return -1;
  status = std::atoi(std::string(data.substr(9, 3)).c_str());
  long body_length = -1;
  std::size_t line_start = data.find("\r\n") + 2;
  while (line_start < head_end) {
    const auto line_end = data.find("\r\n", line_start);
    const auto line = data.substr(line_start, line_end - line_start);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos &&
        quennet::common::equals_ignoring_ascii_case(line.substr(0, colon), "content-length")) {
      body_length = std::atol(std::string(line.substr(colon + 1)).c_str());
    }
    line_start = line_end + 2;
  }
  if (body_length < 0) {
    if (status == 304 || status == 204 || (status >= 100 && status < 200))
      body_length = 0;
    else
      return -1;
  }
  const auto total = static_cast<long>(head_end + 4) + body_length;
  return static_cast<long>(data.size()) >= total ? total : 0;
}

void run_thread(const Settings& settings, Nanoseconds end, std::vector<int> fds, std::vector<Nanoseconds> first_sends,
                ThreadResult& result) {
  // Wake-ups as exact as the kernel allows: the default slack of 50 µs would be our own lateness.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  const auto period = static_cast<Nanoseconds>(1e9 * settings.connections / settings.rate);
  const int poller = ::epoll_create1(0);
  std::vector<Connection> connections(fds.size());
  using Due = std::pair<Nanoseconds, std::size_t>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
  for (std::size_t index = 0; index < fds.size(); ++index) {
    connections[index].fd = fds[index];
    connections[index].scheduled = first_sends[index];
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = index;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, fds[index], &event);
    due.push({first_sends[index], index});
  }
  result.latencies_ns.reserve(static_cast<std::size_t>(settings.rate / settings.threads * settings.seconds * 1.1));
  std::size_t open = fds.size();
  std::size_t waiting_for_answers = 0;
  const Nanoseconds drain_until = end + 2'000'000'000;

  auto fail = [&](Connection& connection) {
    if (connection.dead) return;
    connection.dead = true;
    ++result.connection_errors;
    if (connection.in_flight) --waiting_for_answers;
    ::epoll_ctl(poller, EPOLL_CTL_DEL, connection.fd, nullptr);
    ::close(connection.fd);
    --open;
  };
  auto send_request = [&](Connection& connection, Nanoseconds now, bool on_schedule) {
    if (on_schedule) {
      const auto late = now - connection.scheduled;
      result.send_lateness_ns.push_back(static_cast<std::uint32_t>(std::clamp<Nanoseconds>(late, 0, UINT32_MAX)));
    }
    std::size_t sent = 0;
    while (sent < settings.request.size()) {
      const auto written =
          ::send(connection.fd, settings.request.data() + sent, settings.request.size() - sent, MSG_NOSIGNAL);
      if (written < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;  // a small request on loopback: rare and short
        fail(connection);
        return;
      }
      sent += static_cast<std::size_t>(written);
    }
    connection.in_flight = true;
    ++waiting_for_answers;
  };

  std::vector<epoll_event> events(connections.size() + 1);
  char buffer[65536];
  while (open > 0) {
    Nanoseconds now = now_ns();
    if (now >= drain_until) break;
    // Sends that are due, for connections that are not waiting on an answer.
    while (!due.empty() && due.top().first <= now) {
      const auto index = due.top().second;
      due.pop();
      auto& connection = connections[index];
      if (connection.dead) continue;
      send_request(connection, now, true);
      now = now_ns();
    }
    const bool sending = !due.empty() && due.top().first < end;
    if (!sending && waiting_for_answers == 0) break;
    const auto wait = std::max<Nanoseconds>(0, (due.empty() ? drain_until : due.top().first) - now);
    timespec timeout{wait / 1'000'000'000, wait % 1'000'000'000};
    const int ready = ::epoll_pwait2(poller, events.data(), static_cast<int>(events.size()), &timeout, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::perror("epoll_pwait2");
      break;
    }
    for (int event_index = 0; event_index < ready; ++event_index) {
      const std::size_t index = events[event_index].data.u64;
      auto& connection = connections[index];
      if (connection.dead) continue;
      const auto got = ::recv(connection.fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        fail(connection);
        continue;
      }
      connection.received.append(buffer, static_cast<std::size_t>(got));
      int status = 0;
      const long length = complete_answer(connection.received, status);
      if (length < 0 || (length > 0 && !connection.in_flight)) {
        fail(connection);
        continue;
      }
      if (length == 0) continue;
      const Nanoseconds answered = now_ns();
      connection.received.erase(0, static_cast<std::size_t>(length));
      connection.in_flight = false;
      --waiting_for_answers;
      if (connection.scheduled < end) {
        const auto latency = answered - connection.scheduled;
        result.latencies_ns.push_back(static_cast<std::uint32_t>(std::clamp<Nanoseconds>(latency, 0, UINT32_MAX)));
        if (status < 200 || status >= 400) ++result.bad_status;
      }
      connection.scheduled += period;
      if (connection.scheduled >= end) continue;
      if (connection.scheduled <= answered) {
        send_request(connection, answered,
                     false);  // behind schedule: the answer held it up
      } else {
        due.push({connection.scheduled, index});
      }
    }
  }
  for (auto& connection : connections) {
    if (!connection.dead) ::close(connection.fd);
    if (connection.in_flight && !connection.dead && connection.scheduled < end) ++result.connection_errors;
  }
  ::close(poller);
}

std::string milliseconds(std::uint32_t nanoseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3fms", nanoseconds / 1e6);
  return text;
}

std::string microseconds(std::uint32_t nanoseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0fus", nanoseconds / 1e3);
  return text;
}

std::uint32_t percentile(const std::vector<std::uint32_t>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s HOST PORT REQUEST_FILE RATE CONNECTIONS SECONDS [THREADS]\n", argv[0]);
    return 2;
  }
  Settings settings;
  settings.address.sin_family = AF_INET;
  settings.address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (::inet_pton(AF_INET, argv[1], &settings.address.sin_addr) != 1) {
    std::fprintf(stderr, "not an IPv4 address: %s\n", argv[1]);
    return 2;
  }
  std::ifstream request_file(argv[3], std::ios::binary);
  settings.request.assign(std::istreambuf_iterator<char>(request_file), std::istreambuf_iterator<char>());
  settings.rate = std::atof(argv[4]);
  settings.connections = std::atoi(argv[5]);
  settings.seconds = std::atof(argv[6]);
  settings.threads = argc > 7 ? std::atoi(argv[7]) : 2;
  if (settings.request.empty() || settings.rate <= 0 || settings.connections <= 0 || settings.seconds <= 0 ||
      settings.threads <= 0) {
    std::fprintf(stderr, "the request file is empty or a figure is not positive\n");
    return 2;
  }
  settings.threads = std::min(settings.threads, settings.connections);
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::vector<int>> fds(static_cast<std::size_t>(settings.threads));
  std::uint64_t refused = 0;
  for (int index = 0; index < settings.connections; ++index) {
    const int fd = open_connection(settings.address);
    if (fd < 0) {
      ++refused;
      continue;
    }
    fds[static_cast<std::size_t>(index % settings.threads)].push_back(fd);
  }
  // Connection k first sends at start + k / rate, then every connections / rate seconds.
  const Nanoseconds start = now_ns() + 100'000'000;
  const Nanoseconds end = start + static_cast<Nanoseconds>(settings.seconds * 1e9);
  const double spacing = 1e9 / settings.rate;
  std::vector<std::vector<Nanoseconds>> first_sends(fds.size());
  for (std::size_t thread = 0; thread < fds.size(); ++thread) {
    for (std::size_t position = 0; position < fds[thread].size(); ++position) {
      const auto connection_number = position * fds.size() + thread;
      first_sends[thread].push_back(start + static_cast<Nanoseconds>(spacing * static_cast<double>(connection_number)));
    }
  }
  std::vector<ThreadResult> results(fds.size());
  std::vector<std::thread> workers;
  for (std::size_t thread = 0; thread < fds.size(); ++thread) {
    workers.emplace_back(run_thread, std::cref(settings), end, fds[thread], first_sends[thread],
                         std::ref(results[thread]));
  }
  for (auto& worker : workers) worker.join();

  std::vector<std::uint32_t> latencies;
  std::vector<std::uint32_t> lateness;
  std::uint64_t bad_status = 0;
  std::uint64_t errors = refused;
  for (auto& result : results) {
    latencies.insert(latencies.end(), result.latencies_ns.begin(), result.latencies_ns.end());
    lateness.insert(lateness.end(), result.send_lateness_ns.begin(), result.send_lateness_ns.end());
    bad_status += result.bad_status;
    errors += result.connection_errors;
  }
  std::sort(latencies.begin(), latencies.end());
  std::sort(lateness.begin(), lateness.end());
  std::printf("%d connections, %d threads, %.0f requests/s scheduled for %.1fs\n", settings.connections,
              settings.threads, settings.rate, settings.seconds);
  std::printf("Requests/sec: %.2f\n", static_cast<double>(latencies.size()) / settings.seconds);
  std::printf("Latency from the scheduled send:\n");
  for (const auto& [label, fraction] : {std::pair{"50%", 0.5}, std::pair{"75%", 0.75}, std::pair{"90%", 0.9},
                                        std::pair{"99%", 0.99}, std::pair{"99.9%", 0.999}}) {
    std::printf("  %-6s %s\n", label, milliseconds(percentile(latencies, fraction)).c_str());
  }
  std::printf("  %-6s %s\n", "max", milliseconds(latencies.empty() ? 0 : latencies.back()).c_str());
  std::printf("Sends late by: p50 %s p99 %s max %s\n", microseconds(percentile(lateness, 0.5)).c_str(),
              microseconds(percentile(lateness, 0.99)).c_str(),
              microseconds(lateness.empty() ? 0 : lateness.back()).c_str());
  std::printf("Non-2xx or 3xx responses: %llu\n", static_cast<unsigned long long>(bad_status));
  std::printf("Connection errors: %llu\n", static_cast<unsigned long long>(errors));
  return errors == 0 ? 0 : 1;
}
