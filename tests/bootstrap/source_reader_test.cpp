// Reading bootstrap sources: the address rule, the shown form, files, and downloads from local test
// servers (TLS with a test CA, and plain http on loopback).

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "bootstrap/source_reader.hpp"
#include "non_regular_files.hpp"
#include "test_certificates.hpp"
#include "test_http_server.hpp"

namespace quennet::bootstrap {
namespace {

namespace fs = std::filesystem;
using testing::TestHttpServer;
using testing::TestResponse;

const testing::TestCertificates& certificates() {
  static const testing::TestCertificates made = testing::make_test_certificates();
  return made;
}

FetchSettings trusting_test_ca() {
  FetchSettings settings;
  settings.ca_pem = certificates().ca_pem;
  return settings;
}

TEST(SourceUrl, AddressRule) {
  struct Case {
    const char* url;
    const char* error;  // empty: accepted
  };
  const std::string plain(plain_http_refused_error());
  const Case cases[] = {
      {"https://example.com/snap.bin", ""},
      {"HTTPS://example.com/snap.bin", ""},
      {"http://127.0.0.1:8080/snap.bin", ""},
      {"http://127.200.3.4/snap.bin", ""},
      {"http://LocalHost/snap.bin", ""},
      {"http://localhost:1/snap.bin", ""},
      {"http://[::1]:8080/snap.bin", ""},
      {"http://example.com/snap.bin", plain.c_str()},
      {"http://10.0.0.1/snap.bin", plain.c_str()},
      {"http://128.0.0.1/snap.bin", plain.c_str()},
      {"http://[::2]/snap.bin", plain.c_str()},
      {"http://[::ffff:127.0.0.1]/snap.bin", plain.c_str()},
      {"http://127.0.0.1.example.com/snap.bin", plain.c_str()},
      {"http://localhost.example.com/snap.bin", plain.c_str()},
      {"ftp://example.com/snap.bin", "unsupported URL scheme 'ftp'"},
      {"file:///tmp/snap.bin", "unsupported URL scheme 'file'"},
      {"https://:443/snap.bin", "invalid URL: no host"},
      {"https://user@/snap.bin", "invalid URL: no host"},
      // The parser normalises numeric hosts the way the download connects to them.
      {"http://127.1/snap.bin", ""},
      {"http://2130706433/snap.bin", ""},
      {"http://", "invalid URL: no host"},
  };
  for (const Case& c : cases) {
    UrlCheck checked = check_fetch_url(c.url);
    if (c.error[0] == '\0') {
      EXPECT_TRUE(checked.url.has_value()) << c.url << ": " << checked.error;
    } else {
      EXPECT_FALSE(checked.url.has_value()) << c.url;
      EXPECT_EQ(checked.error, c.error) << c.url;
    }
  }
  UrlCheck bad = check_fetch_url("https://exa mple.com/snap.bin");
  EXPECT_FALSE(bad.url.has_value());
  EXPECT_TRUE(bad.error.starts_with("invalid URL: ")) << bad.error;
}

TEST(SourceUrl, ShownFormLeavesOutCredentialsQueryAndFragment) {
  struct Case {
    const char* source;
    const char* shown;
  };
  const Case cases[] = {
      {"https://user:secret@example.com:8443/snaps/edge.bin?token=abc#part", "https://example.com:8443/snaps/edge.bin"},
      {"http://user@127.0.0.1/snap.bin?x=1", "http://127.0.0.1/snap.bin"},
      {"https://example.com/snap.bin", "https://example.com/snap.bin"},
      {"/var/lib/edge/snap.bin", "/var/lib/edge/snap.bin"},
      {"relative/path?not=a query", "relative/path?not=a query"},
      // Does not parse, but still must not show the password.
      {"https://user:secret@exa mple.com/snap.bin?token=abc", "https://exa mple.com/snap.bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown_source(c.source), c.shown) << c.source;
}

TEST(SourceUrl, StatusTextCarriesTheReasonPhrase) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(599), "599");
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quennet-source-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A sparse file of that size: no disk blocks, no memory.
  fs::path sized_file(const std::string& name, std::uint64_t size) {
    const fs::path path = dir_ / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    return path;
  }

  fs::path dir_;
};

using FileSource = TempDir;

TEST_F(FileSource, ReadsUpToTheLimitAndRefusesOneByteMore) {
  std::ofstream(dir_ / "small.bin") << "snapshot bytes";
  ReadOutcome small = read_source((dir_ / "small.bin").string(), FetchSettings{});
  ASSERT_FALSE(small.error) << *small.error;
  EXPECT_EQ(small.content, "snapshot bytes");

  ReadOutcome exact = read_source(sized_file("exact.bin", max_snapshot_bytes).string(), FetchSettings{});
  ASSERT_FALSE(exact.error) << *exact.error;
  EXPECT_EQ(exact.content.size(), max_snapshot_bytes);

  ReadOutcome over = read_source(sized_file("over.bin", max_snapshot_bytes + 1).string(), FetchSettings{});
  EXPECT_EQ(over.error, "larger than 64 MiB");
  EXPECT_TRUE(over.content.empty());
}

TEST_F(FileSource, ReportsIoErrors) {
  EXPECT_EQ(read_source((dir_ / "missing.bin").string(), FetchSettings{}).error, "No such file or directory");
  EXPECT_EQ(read_source(dir_.string(), FetchSettings{}).error, "Is a directory");
}

// Anything else that is not a regular file is refused at once; a FIFO without a writer would
// otherwise keep the read waiting for ever.
TEST_F(FileSource, RefusesFilesThatAreNotRegularWithoutWaiting) {
  for (const auto& special : quennet::testing::special_file_cases()) {
    SCOPED_TRACE(special.name);
    const fs::path path = dir_ / "snapshot.bin";
    ASSERT_TRUE(quennet::testing::make_special_file(path, special.kind));
    ReadOutcome read = read_source(path.string(), FetchSettings{});
    EXPECT_EQ(read.error, "not a regular file");
    EXPECT_TRUE(read.content.empty());
    fs::remove(path);
  }
}

TEST(Download, FetchesOverTlsTrustingTheGivenAuthorityOnly) {
  TestHttpServer server(&certificates());
  server.route("/snap.bin", TestResponse{200, "OK", {{"Content-Type", "application/octet-stream"}}, "signed bytes"});

  ReadOutcome fetched = read_source(server.url("/snap.bin"), trusting_test_ca());
  ASSERT_FALSE(fetched.error) << *fetched.error;
  EXPECT_EQ(fetched.content, "signed bytes");

  // Without the test authority the system's roots do not know the server.
  ReadOutcome untrusted = read_source(server.url("/snap.bin"), FetchSettings{});
  ASSERT_TRUE(untrusted.error);
  EXPECT_NE(untrusted.error->find("certificate"), std::string::npos) << *untrusted.error;

  // localhost is in the server certificate as well.
  ReadOutcome by_name =
      read_source("https://localhost:" + std::to_string(server.port()) + "/snap.bin", trusting_test_ca());
  ASSERT_FALSE(by_name.error) << *by_name.error;
}

TEST(Download, PlainHttpOnLoopback) {
  TestHttpServer server;
  server.route("/snap.bin", TestResponse{200, "OK", {}, "plain bytes"});
  ReadOutcome fetched = read_source(server.url("/snap.bin"), FetchSettings{});
  ASSERT_FALSE(fetched.error) << *fetched.error;
  EXPECT_EQ(fetched.content, "plain bytes");
  // User information goes to the server as credentials, never into the shown form.
  ReadOutcome with_user =
      read_source("http://reader:pw@127.0.0.1:" + std::to_string(server.port()) + "/snap.bin", FetchSettings{});
  ASSERT_FALSE(with_user.error) << *with_user.error;
  EXPECT_NE(server.requests().back().find("Authorization: Basic"), std::string::npos);
}

TEST(Download, RefusesAnswersThatAreNotASnapshot) {
  TestHttpServer server;
  server.route("/html", TestResponse{200, "OK", {{"Content-Type", "text/html"}}, "<html></html>"});
  server.route("/html-upper", TestResponse{200, "OK", {{"Content-Type", "TEXT/HTML; charset=utf-8"}}, "<html>"});
  server.route("/octets", TestResponse{200, "OK", {{"Content-Type", "application/octet-stream"}}, "bytes"});
  server.route("/gone", TestResponse{410, "Whatever", {}, "gone"});
  server.route("/moved-nowhere", TestResponse{302, "Found", {}, ""});

  EXPECT_EQ(read_source(server.url("/html"), FetchSettings{}).error, "the server returned text/html, not a snapshot");
  EXPECT_EQ(read_source(server.url("/html-upper"), FetchSettings{}).error,
            "the server returned text/html, not a snapshot");
  EXPECT_FALSE(read_source(server.url("/octets"), FetchSettings{}).error);
  EXPECT_EQ(read_source(server.url("/missing"), FetchSettings{}).error, "HTTP 404 Not Found");
  EXPECT_EQ(read_source(server.url("/gone"), FetchSettings{}).error, "HTTP 410 Gone");
  EXPECT_EQ(read_source(server.url("/moved-nowhere"), FetchSettings{}).error, "HTTP 302 Found");
}

TEST(Download, RefusesBodiesPastTheLimitWithoutReadingThemToTheEnd) {
  TestHttpServer server;
  // Announced too large: refused before the body is read.
  server.route(
      "/announced",
      TestResponse{
          200, "OK", {{"Content-Length", std::to_string(max_snapshot_bytes + 1)}}, "", max_snapshot_bytes + 1});
  EXPECT_EQ(read_source(server.url("/announced"), FetchSettings{}).error, "larger than 64 MiB");
  EXPECT_LT(server.streamed_bytes_sent(), std::uint64_t{16} << 20);

  // Not announced: refused as soon as the bytes received pass the limit, long before the 1 GiB end.
  const std::uint64_t before = server.streamed_bytes_sent();
  server.route("/endless", TestResponse{200, "OK", {}, "", std::uint64_t{1} << 30});
  EXPECT_EQ(read_source(server.url("/endless"), FetchSettings{}).error, "larger than 64 MiB");
  EXPECT_LT(server.streamed_bytes_sent() - before, max_snapshot_bytes + (std::uint64_t{32} << 20));

  // Exactly the limit is accepted.
  server.route("/exact", TestResponse{200, "OK", {}, "", max_snapshot_bytes});
  ReadOutcome exact = read_source(server.url("/exact"), FetchSettings{});
  ASSERT_FALSE(exact.error) << *exact.error;
  EXPECT_EQ(exact.content.size(), max_snapshot_bytes);
}

TEST(Download, FollowsRedirectsUnderTheSameRule) {
  TestHttpServer tls(&certificates());
  TestHttpServer plain;
  plain.route("/final.bin", TestResponse{200, "OK", {}, "from loopback http"});
  tls.route("/final.bin", TestResponse{200, "OK", {}, "from https"});
  tls.route("/relative", TestResponse{302, "Found", {{"Location", "/final.bin"}}, ""});
  tls.route("/to-loopback-http", TestResponse{307, "Temporary Redirect", {{"Location", plain.url("/final.bin")}}, ""});
  tls.route("/to-plain-http",
            TestResponse{301, "Moved Permanently", {{"Location", "http://example.com/final.bin?token=x"}}, ""});
  tls.route("/to-ftp", TestResponse{302, "Found", {{"Location", "ftp://example.com/final.bin"}}, ""});
  tls.route("/loop", TestResponse{302, "Found", {{"Location", "/loop"}}, ""});

  ReadOutcome relative = read_source(tls.url("/relative"), trusting_test_ca());
  ASSERT_FALSE(relative.error) << *relative.error;
  EXPECT_EQ(relative.content, "from https");

  ReadOutcome loopback = read_source(tls.url("/to-loopback-http"), trusting_test_ca());
  ASSERT_FALSE(loopback.error) << *loopback.error;
  EXPECT_EQ(loopback.content, "from loopback http");

  EXPECT_EQ(read_source(tls.url("/to-plain-http"), trusting_test_ca()).error,
            "redirect to http://example.com/final.bin refused: " + std::string(plain_http_refused_error()));
  EXPECT_EQ(read_source(tls.url("/to-ftp"), trusting_test_ca()).error,
            "redirect to ftp://example.com/final.bin refused: unsupported URL scheme 'ftp'");

  const std::size_t before = tls.requests().size();
  EXPECT_EQ(read_source(tls.url("/loop"), trusting_test_ca()).error, "too many redirects (more than 10)");
  EXPECT_EQ(tls.requests().size() - before, 11u);
}

// Restores one environment variable when the test ends.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Download, TakesProxiesFromTheEnvironmentExceptForLoopbackHosts) {
  TestHttpServer proxy;  // answers CONNECT with 404: it records the attempt and forwards nothing
  TestHttpServer target;
  target.route("/snap.bin", TestResponse{200, "OK", {}, "direct"});
  ScopedEnvironment https_proxy("https_proxy", proxy.url(""));
  ScopedEnvironment http_proxy("http_proxy", proxy.url(""));
  ScopedEnvironment no_proxy("no_proxy", "");

  ReadOutcome direct = read_source(target.url("/snap.bin"), FetchSettings{});
  ASSERT_FALSE(direct.error) << *direct.error;
  EXPECT_EQ(direct.content, "direct");
  EXPECT_TRUE(proxy.requests().empty());

  ReadOutcome proxied = read_source("https://snapshots.example.invalid/snap.bin", FetchSettings{});
  EXPECT_TRUE(proxied.error);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests()[0].starts_with("CONNECT snapshots.example.invalid:443 ")) << proxy.requests()[0];
}

}  // namespace
}  // namespace quennet::bootstrap
