#pragma once

// Reading a bootstrap snapshot from its source: a file path, or an address fetched with libcurl
// (https, or http to a loopback host only; redirects followed here, hop by hop, under the same
// rule). Whatever the source, at most 64 MiB are ever held: a larger file or body is refused while
// it is read. Everything here blocks; callers run it on the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quennet::bootstrap {

inline constexpr std::uint64_t max_snapshot_bytes = 64ull * 1024 * 1024;
inline constexpr int max_redirects = 10;

std::string_view plain_http_refused_error();

// An address as libcurl parsed it (the host normalised: 127.1 reads as 127.0.0.1, an IPv6 host
// keeps its brackets).
struct SourceUrl {
  std::string text;    // the address that is fetched
  std::string scheme;  // lower-case
  std::string host;
  std::string shown;  // without user name, password, query and fragment
};

struct UrlCheck {
  std::optional<SourceUrl> url;
  std::string error;  // when `url` is none
};

// Parses an address; the error is "invalid URL: {}" with the parser's text.
UrlCheck parse_source_url(std::string_view text);
// Parses an address and applies the fetch rule: https, or http to a loopback host.
UrlCheck check_fetch_url(std::string_view text);

// The host is "localhost" in any letter case, an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1.
bool is_loopback_url(const SourceUrl& url);

// How a source appears in log lines: an address without its user name, password, query and
// fragment; a file path unchanged.
std::string shown_source(std::string_view trimmed_source);

// "404 Not Found"; the code alone for a code without a registered phrase.
std::string status_text(long code);

struct FetchSettings {
  std::uint64_t max_bytes = max_snapshot_bytes;
  // PEM certificates trusted instead of the system's roots when not empty (tests).
  std::string ca_pem;
  std::chrono::seconds connect_timeout{10};
  // A transfer that moves no byte for this long is given up.
  std::chrono::seconds stall_timeout{30};
  std::chrono::seconds total_timeout{300};
};

struct ReadOutcome {
  std::string content;
  std::optional<std::string> error;  // the failure text; `content` is then empty
};

// Reads a trimmed source: an address when it contains "://", a file path otherwise.
ReadOutcome read_source(std::string_view trimmed_source, const FetchSettings& settings);
ReadOutcome fetch_url(const SourceUrl& url, const FetchSettings& settings);
ReadOutcome read_file_limited(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace quennet::bootstrap
