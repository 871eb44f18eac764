/*
 * Reads a bootstrap snapshot from a local path or over HTTP(S). read_source sends paths to
 * read_file_limited and addresses through check_fetch_url into fetch_url. fetch_url makes one
 * libcurl request per hop through fetch_once, and applies the scheme and host rule again to each
 * redirect target before following it. Within a request, a Transfer object collects headers
 * through libcurl's header callback, decides at the end of each head whether to follow, fail or
 * accept, and only then lets body bytes build up, never past max_bytes. libcurl's URL parser
 * normalises addresses and also yields the credential-free form used in log lines.
 */
#include "bootstrap/source_reader.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "snapshot_file/regular_file.hpp"
#include "text/text.hpp"

namespace quennet::bootstrap {

namespace {

constexpr unsigned url_flags = CURLU_NON_SUPPORT_SCHEME;

struct UrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct EasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// libcurl's global set-up is not safe to race with the first easy handle of another thread.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The shift truncates bytes to whole MiB: the default 64 * 1024 * 1024 reads "larger than 64 MiB",
// and a limit under 1 MiB reads as 0.
std::string too_large_error(std::uint64_t max_bytes) { return fmt::format("larger than {} MiB", max_bytes >> 20); }

// A part the address lacks, such as a query, gives none; the string libcurl allocates is copied
// and then freed.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

// The no-host case uses fixed text so it reads the same as the check in fetch_rule_error.
std::string url_error_text(CURLUcode code) {
  if (code == CURLUE_NO_HOST) return "invalid URL: no host";
  return fmt::format("invalid URL: {}", curl_url_strerror(code));
}

// Reads the parts of a parsed handle; the error when the URL lacks a host.
UrlCheck describe(CURLU* handle) {
  SourceUrl url;
  // A missing scheme or host becomes an empty string; fetch_rule_error then refuses it as an
  // unsupported scheme or as no host.
  url.scheme = text::ascii_lower(url_part(handle, CURLUPART_SCHEME).value_or(std::string()));
  url.host = url_part(handle, CURLUPART_HOST).value_or(std::string());
  url.text = url_part(handle, CURLUPART_URL).value_or(std::string());

  // Credentials are cleared on a duplicate so the handle's own address, which is the one fetched,
  // stays whole. If the duplicate cannot be made, `shown` stays empty and shown_source falls back
  // to redact_unparsed.
  UrlHandle shown(curl_url_dup(handle));
  if (shown) {
    for (CURLUPart part :
         {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
      curl_url_set(shown.get(), part, nullptr, 0);
    }
    url.shown = url_part(shown.get(), CURLUPART_URL).value_or(std::string());
  }
  return UrlCheck{std::move(url), {}};
}

UrlCheck parse_into(CURLU* handle, std::string_view text) {
  const std::string copy(text);
  // The copy supplies the terminating zero a string_view lacks. On a handle that already holds an
  // address, libcurl resolves a relative reference against it, which is how fetch_url resolves a
  // redirect's Location.
  const CURLUcode code = curl_url_set(handle, CURLUPART_URL, copy.c_str(), url_flags);
  if (code != CURLUE_OK) return UrlCheck{std::nullopt, url_error_text(code)};
  return describe(handle);
}

// The fetch rule for one address, the configured one or a redirect's target.
std::optional<std::string> fetch_rule_error(const SourceUrl& url) {
  if (url.scheme != "https" && url.scheme != "http") {
    return fmt::format("unsupported URL scheme '{}'", url.scheme);
  }
  if (url.host.empty()) return std::string("invalid URL: no host");
  if (url.scheme == "http" && !is_loopback_url(url)) return std::string(plain_http_refused_error());
  return std::nullopt;
}

// A source containing "://" that does not parse still must not show credentials: everything up to
// the last "@" of what would be its authority, and any query or fragment, is left out.
std::string redact_unparsed(std::string_view source) {
  std::string shown(source);
  const auto cut = shown.find_first_of("?#");
  if (cut != std::string::npos) shown.erase(cut);
  const auto authority = shown.find("://");
  if (authority == std::string::npos) return shown;
  const auto begin = authority + 3;
  const auto end = std::min(shown.find('/', begin), shown.size());
  const auto at = shown.rfind('@', end == 0 ? 0 : end - 1);
  if (at != std::string::npos && at >= begin && at < end) shown.erase(begin, at + 1 - begin);
  return shown;
}

// 300 and 304 are absent, so they reach head_complete's non-2xx check and fail as HTTP errors.
bool is_redirect_status(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Only tab and printable ASCII count; a Content-Type with other bytes is not compared with
// text/html and so does not block the body.
bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte < 0x7F);
  });
}

// libcurl hands over each header line with its CR LF, so the blank line that ends a head trims to
// empty.
std::string_view trim_header_value(std::string_view value) {
  while (!value.empty() &&
         (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return value;
}

// What one request saw; filled by libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  std::uint64_t max_bytes = 0;
  // Both are reset at each status line, so only the latest head's values count; a repeated header
  // keeps its last value.
  std::optional<std::string> content_type;
  std::optional<std::string> location;
  bool body_allowed = false;  // the final head was accepted
  std::optional<std::string> redirect;
  std::optional<std::string> failure;
  std::string body;

  // Called at the blank line that ends a head; false stops the transfer.
  bool head_complete() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    // For example 100 Continue: the head is accepted and the next status line resets content_type
    // and location.
    if (code >= 100 && code < 200) return true;  // an interim answer; the real head follows
    // A redirect without Location is not followed; it falls through to the next check and fails,
    // e.g. as "HTTP 302 Found".
    if (is_redirect_status(code) && location) {
      redirect = *location;
      return false;
    }
    if (code < 200 || code > 299) {
      failure = fmt::format("HTTP {}", status_text(code));
      return false;
    }
    if (content_type && visible_ascii(*content_type) && text::ascii_lower(*content_type).starts_with("text/html")) {
      failure = "the server returned text/html, not a snapshot";
      return false;
    }
    curl_off_t length = -1;
    // libcurl reports -1 when no length was declared; then, as for 0, only body_chunk's running
    // check limits the size.
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0 && static_cast<std::uint64_t>(length) > max_bytes) {
      failure = too_large_error(max_bytes);
      return false;
    }
    // The reservation never exceeds max_bytes, since a larger declared length was refused just
    // above.
    if (length > 0) body.reserve(static_cast<std::size_t>(length));
    body_allowed = true;
    return true;
  }

  bool header_line(std::string_view line) {
    // Lines arriving after the body was allowed are trailers and are not parsed.
    if (body_allowed) return true;  // trailers
    if (line.starts_with("HTTP/")) {
      content_type.reset();
      location.reset();
      return true;
    }
    if (trim_header_value(line).empty()) return head_complete();
    const auto colon = line.find(':');
    // A line without a colon, such as a folded continuation, is skipped.
    if (colon == std::string_view::npos) return true;
    // Header names are case-insensitive in HTTP, so they are compared in lower case.
    const std::string name = text::ascii_lower(line.substr(0, colon));
    const std::string_view value = trim_header_value(line.substr(colon + 1));
    if (name == "content-type") content_type = std::string(value);
    if (name == "location") location = std::string(value);
    return true;
  }

  bool body_chunk(std::string_view chunk) {
    if (!body_allowed) return false;
    // Checked before appending, so `body` never exceeds max_bytes, even by part of a chunk.
    if (body.size() + chunk.size() > max_bytes) {
      failure = too_large_error(max_bytes);
      return false;
    }
    body.append(chunk);
    return true;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* context) {
    auto* self = static_cast<Transfer*>(context);
    // Returning any count other than size * count makes libcurl abort the transfer; 0 is used for
    // that.
    return self->header_line(std::string_view(data, size * count)) ? size * count : 0;
  }
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* context) {
    auto* self = static_cast<Transfer*>(context);
    return self->body_chunk(std::string_view(data, size * count)) ? size * count : 0;
  }
};

struct HopResult {
  std::optional<std::string> redirect;  // the Location of a redirect, not yet resolved
  ReadOutcome outcome;
};

HopResult fetch_once(const SourceUrl& url, const FetchSettings& settings) {
  ensure_curl();
  EasyHandle easy(curl_easy_init());
  // Each hop uses a fresh easy handle, freed by EasyDeleter on every return path.
  if (!easy) return HopResult{std::nullopt, ReadOutcome{{}, std::string("could not create an HTTP client")}};
  CURL* handle = easy.get();

  Transfer transfer;
  transfer.easy = handle;
  transfer.max_bytes = settings.max_bytes;
  // libcurl writes its detailed error text here during curl_easy_perform, so the buffer must
  // outlive that call.
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(handle, CURLOPT_URL, url.text.c_str());
  // Only the scheme that the rule allowed for this host, so that libcurl can never be talked into
  // another one.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, url.scheme.c_str());
  // libcurl does not follow redirects, so every hop returns to fetch_url and passes
  // fetch_rule_error.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // Stops libcurl from using signals for its timeouts, which would disturb other threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(settings.total_timeout.count()));
  // With a limit of 1 byte per second over stall_timeout seconds, a transfer that moves nothing
  // for that long fails.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stall_timeout.count()));
  // A proxy's CONNECT response heads are kept from header_line, so only the server's own heads are
  // judged.
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  // Proxies come from the environment, except for loopback hosts, which are never proxied.
  if (is_loopback_url(url)) curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_blob ca{};
  if (!settings.ca_pem.empty()) {
    ca.data = const_cast<char*>(settings.ca_pem.data());
    ca.len = settings.ca_pem.size();
    // With CURL_BLOB_COPY libcurl copies the PEM, so `ca` and ca_pem need not outlive the handle.
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &ca);
  }

  const CURLcode code = curl_easy_perform(handle);
  // Redirect and failure are checked before the result code because stopping in a callback turns
  // that code into a write error; the callback's own text is more exact.
  if (transfer.redirect) return HopResult{std::move(transfer.redirect), {}};
  if (transfer.failure) return HopResult{std::nullopt, ReadOutcome{{}, std::move(transfer.failure)}};
  if (code != CURLE_OK) {
    std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    return HopResult{std::nullopt, ReadOutcome{{}, std::move(text)}};
  }
  // A transfer can end without error yet without an accepted final head, for example when no head
  // at all was received.
  if (!transfer.body_allowed) return HopResult{std::nullopt, ReadOutcome{{}, std::string("no HTTP response")}};
  return HopResult{std::nullopt, ReadOutcome{std::move(transfer.body), std::nullopt}};
}

}  // namespace

std::string_view plain_http_refused_error() { return "plain http:// is allowed only for loopback hosts; use https://"; }

UrlCheck parse_source_url(std::string_view text) {
  UrlHandle handle(curl_url());
  if (!handle) return UrlCheck{std::nullopt, "invalid URL: out of memory"};
  return parse_into(handle.get(), text);
}

// Parse errors are returned as they are; a rule error also drops the parsed address.
UrlCheck check_fetch_url(std::string_view text) {
  UrlCheck parsed = parse_source_url(text);
  if (!parsed.url) return parsed;
  if (auto error = fetch_rule_error(*parsed.url)) return UrlCheck{std::nullopt, std::move(*error)};
  return parsed;
}

bool is_loopback_url(const SourceUrl& url) {
  std::string_view host = url.host;
  if (host.empty()) return false;
  if (text::ascii_lower(host) == "localhost") return true;
  // libcurl keeps an IPv6 host in brackets, so they are stripped before inet_pton.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string address(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string shown_source(std::string_view trimmed_source) {
  // A path contains no "://" and is shown unchanged; a parsed address with a non-empty
  // credential-free form uses that form.
  if (trimmed_source.find("://") == std::string_view::npos) return std::string(trimmed_source);
  UrlCheck parsed = parse_source_url(trimmed_source);
  if (parsed.url && !parsed.url->shown.empty()) return parsed.url->shown;
  return redact_unparsed(trimmed_source);
}

std::string status_text(long code) {
  struct Phrase {
    long code;
    std::string_view text;
  };
  static constexpr Phrase phrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // A linear search over the table; a code it lacks, such as 299, is returned as its digits alone.
  for (const Phrase& phrase : phrases) {
    if (phrase.code == code) return fmt::format("{} {}", code, phrase.text);
  }
  return std::to_string(code);
}

ReadOutcome fetch_url(const SourceUrl& start, const FetchSettings& settings) {
  ensure_curl();
  UrlHandle handle(curl_url());
  if (!handle) return ReadOutcome{{}, std::string("invalid URL: out of memory")};
  // The start address is parsed again into a handle owned by this loop, so relative redirect
  // targets resolve against the address just fetched.
  UrlCheck current = parse_into(handle.get(), start.text);
  if (!current.url) return ReadOutcome{{}, std::move(current.error)};

  for (int redirects = 0;; ++redirects) {
    HopResult hop = fetch_once(*current.url, settings);
    if (!hop.redirect) return std::move(hop.outcome);
    // Counts redirects already followed: after 10 of them, an 11th request that still redirects
    // ends the loop, so at most 11 requests are made.
    if (redirects == max_redirects) {
      return ReadOutcome{{}, fmt::format("too many redirects (more than {})", max_redirects)};
    }
    // Resolved against the current address, as a browser would.
    UrlCheck next = parse_into(handle.get(), *hop.redirect);
    if (!next.url) return ReadOutcome{{}, fmt::format("redirect refused: {}", next.error)};
    if (auto error = fetch_rule_error(*next.url)) {
      // The refused target appears in its credential-free form, and the same rule as for the
      // configured address applies: https may not be redirected to plain http on a host that is
      // not loopback.
      return ReadOutcome{{}, fmt::format("redirect to {} refused: {}", next.url->shown, *error)};
    }
    // The handle now holds the resolved target, the base for the next relative Location.
    current = std::move(next);
  }
}

ReadOutcome read_file_limited(const std::filesystem::path& path, std::uint64_t max_bytes) {
  snapshot_file::RegularFileRead read = snapshot_file::read_regular_file(path, max_bytes);
  switch (read.outcome) {
    case snapshot_file::RegularFileRead::Outcome::read: return ReadOutcome{std::move(read.bytes), std::nullopt};
    case snapshot_file::RegularFileRead::Outcome::too_large: return ReadOutcome{{}, too_large_error(max_bytes)};
    // A missing file and a failed read both pass on the reader's own error text.
    case snapshot_file::RegularFileRead::Outcome::missing:
    case snapshot_file::RegularFileRead::Outcome::failed: break;
  }
  return ReadOutcome{{}, std::move(read.error)};
}

ReadOutcome read_source(std::string_view trimmed_source, const FetchSettings& settings) {
  if (trimmed_source.find("://") == std::string_view::npos) {
    return read_file_limited(std::filesystem::path(std::string(trimmed_source)), settings.max_bytes);
  }
  UrlCheck checked = check_fetch_url(trimmed_source);
  if (!checked.url) return ReadOutcome{{}, std::move(checked.error)};
  return fetch_url(*checked.url, settings);
}

}  // namespace quennet::bootstrap
