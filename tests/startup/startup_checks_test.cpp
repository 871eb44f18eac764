/*
 * Tests the start-up checks that turn configuration into either a value or a refusal message. They
 * cover node id resolution, HTTP address parsing, trusted key parsing, the bootstrap rule, the
 * gRPC concurrency floor, the state limits and the relay configuration. Most tests are tables of
 * cases that feed one input to one function and compare its whole result, so the exact message
 * text, including the config key it names, is part of what is checked. RelayCheckTest runs the
 * openssl command line in SetUp to make a throwaway self-signed certificate and key, and removes
 * them in TearDown.
 */
#include "startup/startup_checks.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

namespace quennet::startup {
namespace {

// A well-formed key_id:base64 entry that parse_trusted_keys accepts. Several bad cases below
// change one part of it to break a single rule.
constexpr const char* valid_key = "esk_f956d58b03c8f29c:BrhsEE/48Yr2Re142eJqGjYDd4iyuU1tFg93QUGBklM=";

TEST(ResolveNodeId, TakesTheFirstNonBlankSource) {
  struct Case {
    // Each source is optional, so a case can tell an unset source apart from a blank one.
    std::optional<std::string> configured, hostname_variable, hostname_file;
    std::string expected_id;
    NodeIdSource expected_source;
  };
  // In case two the configured value is only whitespace, so it is skipped and the trimmed hostname
  // variable wins. Case four shows that trimming also removes non-ASCII spaces such as the
  // no-break space and the ideographic space.
  const Case cases[] = {
      {"edge-1", "host-a", "host-b\n", "edge-1", NodeIdSource::config},
      {"  \t ", "  host-a  ", "host-b\n", "host-a", NodeIdSource::hostname},
      {std::nullopt, "", " host-b\n", "host-b", NodeIdSource::hostname},
      {"\u00a0edge\u3000", std::nullopt, std::nullopt, "edge", NodeIdSource::config},
  };
  for (const auto& c : cases) {
    // Precedence is the configured id, then the hostname variable, then the hostname file. A
    // source that is blank after trimming counts as unset.
    auto node_id = resolve_node_id(c.configured, c.hostname_variable, c.hostname_file);
    EXPECT_EQ(node_id.id, c.expected_id);
    EXPECT_EQ(node_id.source, c.expected_source);
  }
}

TEST(ResolveNodeId, FallsBackToOneRandomVersion4UuidPerProcess) {
  // All three sources are absent or blank, so resolution falls through to the random id.
  auto node_id = resolve_node_id(std::nullopt, std::nullopt, "  \n");
  EXPECT_EQ(node_id.source, NodeIdSource::random);
  // 36 characters is the hyphenated UUID form. Index 14 holds the version digit and index 19 the
  // variant digit, which for RFC 4122 UUIDs is one of 8, 9, a or b.
  ASSERT_EQ(node_id.id.size(), 36u);
  EXPECT_EQ(node_id.id[14], '4');
  EXPECT_NE(std::string("89ab").find(node_id.id[19]), std::string::npos);
  // Only lowercase hex and hyphens are allowed, so an uppercase digit fails here.
  EXPECT_EQ(node_id.id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  // random_node_id yields the same value on every call within the process, so the resolved id and
  // this later call agree.
  EXPECT_EQ(random_node_id(), node_id.id);
}

TEST(ParseHttpAddress, AcceptsOnlyIpLiteralsWithAPort) {
  struct Case {
    const char* text;
    std::optional<std::string> rendered;
  };
  // Only a numeric IPv4 address or a bracketed IPv6 address with a decimal port of 0 to 65535
  // passes. Host names, a missing host or port, surrounding spaces, unbracketed IPv6, a zone id
  // and a signed port are all refused. Every accepted case renders back to its own input.
  const Case cases[] = {
      {"0.0.0.0:80", "0.0.0.0:80"},
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"[::1]:80", "[::1]:80"},
      {"[::]:0", "[::]:0"},
      {"localhost:80", std::nullopt},
      {":80", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {" 127.0.0.1:80", std::nullopt},
      {"127.0.0.1:80 ", std::nullopt},
      {"::1:80", std::nullopt},
      {"[fe80::1%eth0]:80", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_http_address(c.text);
    // ASSERT stops the loop before *c.rendered would be read for an input that parsed but should
    // not have.
    ASSERT_EQ(parsed.has_value(), c.rendered.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(to_text(*parsed), *c.rendered);
    }
  }
}

TEST(ParseTrustedKeys, ReportsTheFirstBadEntry) {
  // Every error starts with this prefix, which names the config key.
  const std::string prefix = "snapshot.trusted_keys: ";
  struct Case {
    std::vector<std::string> entries;
    std::optional<std::string> error;
  };
  // Each bad case breaks one rule and expects that rule's message. Spaces around the entry and
  // after the colon are accepted, but a space before the colon becomes part of the key id. The id
  // comparison is case-sensitive, so the upper-case copy of the id is refused as not matching.
  const Case cases[] = {
      {{}, std::nullopt},
      {{valid_key}, std::nullopt},
      {{std::string("  ") + "esk_f956d58b03c8f29c: BrhsEE/48Yr2Re142eJqGjYDd4iyuU1tFg93QUGBklM=  "}, std::nullopt},
      {{"no-colon"}, "invalid trusted key 'no-colon': expected <key_id>:<base64 Ed25519 public key>"},
      {{":abc"}, "invalid trusted key ':abc': the key ID is empty"},
      {{"esk_f956d58b03c8f29c:BrhsEE/48Yr2Re142eJqGjYDd4iyuU1tFg93QUGBklM"},
       "invalid trusted key 'esk_f956d58b03c8f29c:BrhsEE/48Yr2Re142eJqGjYDd4iyuU1tFg93QUGBklM': the public key is not "
       "base64"},
      {{"esk_23c3ac767ae2eec4:BrhsEE/48Yr2Re142eJqGjYDd4iyuU1tFg93QUGBklMB"},
       "invalid trusted key 'esk_23c3ac767ae2eec4:BrhsEE/48Yr2Re142eJqGjYDd4iyuU1tFg93QUGBklMB': the public key is not "
       "32 bytes"},
      {{"esk_f956d58b03c8f29c :BrhsEE/48Yr2Re142eJqGjYDd4iyuU1tFg93QUGBklM="},
       "invalid trusted key 'esk_f956d58b03c8f29c :BrhsEE/48Yr2Re142eJqGjYDd4iyuU1tFg93QUGBklM=': the key ID does not "
       "match the public key"},
      {{"esk_F956D58B03C8F29C:BrhsEE/48Yr2Re142eJqGjYDd4iyuU1tFg93QUGBklM="},
       "invalid trusted key 'esk_F956D58B03C8F29C:BrhsEE/48Yr2Re142eJqGjYDd4iyuU1tFg93QUGBklM=': the key ID does not "
       "match the public key"},
      {{"esk_01d0fabd251fcbbe:AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
       "invalid trusted key 'esk_01d0fabd251fcbbe:AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=': the public key is not "
       "a "
       "valid Ed25519 key"},
      {{valid_key, valid_key}, "duplicate trusted key 'esk_f956d58b03c8f29c'"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_trusted_keys(c.entries);
    if (!c.error) {
      EXPECT_FALSE(parsed.error) << *parsed.error;
      ASSERT_TRUE(parsed.keys);
      // An accepted list gives one key per entry, and an empty list gives a present but empty key
      // set.
      EXPECT_EQ(parsed.keys->size(), c.entries.size());
      continue;
    }
    ASSERT_TRUE(parsed.error);
    // The whole message is compared, so the quoted entry in it must match the bad entry exactly.
    EXPECT_EQ(*parsed.error, prefix + *c.error);
  }
}

TEST(BootstrapRule, NeedsAKeyOnlyWhenABootstrapSourceIsSet) {
  TrustedKeys none;
  auto keys = parse_trusted_keys({valid_key}).keys;
  // An empty or whitespace-only bootstrap path counts as unset and needs no key.
  EXPECT_FALSE(check_bootstrap_rule("", none));
  EXPECT_FALSE(check_bootstrap_rule(" \t", none));
  // valid_key parses, as the table above shows, so keys holds one key.
  EXPECT_FALSE(check_bootstrap_rule("/tmp/snapshot.ksn", *keys));
  EXPECT_EQ(check_bootstrap_rule("/tmp/snapshot.ksn", none),
            "snapshot.bootstrap is set but snapshot.trusted_keys is empty: no bootstrap snapshot could be verified");
}

TEST(GrpcConcurrencyLimit, ZeroIsRefusedWithTheKeyNamed) {
  config::GrpcConfig grpc;
  // Zero is refused here and one, the smallest accepted value, passes.
  grpc.concurrency_limit = 0;
  EXPECT_EQ(check_grpc_concurrency_limit(grpc),
            "[grpc] concurrency_limit = 0 would make every backend call wait forever; set at least 1");
  grpc.concurrency_limit = 1;
  EXPECT_EQ(check_grpc_concurrency_limit(grpc), std::nullopt);
}

TEST(StateLimits, RefusesWhatTheStateCannotRepresentAndNamesTheKey) {
  // 365 days × 86,400 s × 1000 = 31,536,000,000 s, the cap shown for the three duration settings.
  constexpr std::uint64_t thousand_years = 31'536'000'000;
  constexpr std::uint64_t two_to_61 = std::uint64_t{1} << 61;
  // 2^61 − 1 is the largest event queue capacity and 2^62 − 1 the largest cache capacity in relay
  // mode. The cases below set values on a limit or just past it.
  constexpr std::uint64_t two_to_62 = std::uint64_t{1} << 62;
  struct Case {
    std::function<void(config::EdgeConfig&)> change;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {[](auto&) {}, std::nullopt},
      {[](auto& c) {
         // Every limit at its maximum at once, relay mode included, must still pass.
         c.cache.client_ttl_secs = thousand_years;
         c.resilience.client_stale_if_error_secs = thousand_years;
         c.cache.assignment_time_to_idle_secs = thousand_years;
         c.flush.evaluation_event_queue_capacity = two_to_61 - 1;
         c.relay.enabled = true;
         c.cache.max_capacity = two_to_62 - 1;
       },
       std::nullopt},
      {[](auto& c) { c.cache.client_ttl_secs = thousand_years + 1; },
       "[cache] client_ttl_secs = 31536000001 is above the maximum of 31536000000 (1000 years)"},
      {[](auto& c) { c.resilience.client_stale_if_error_secs = UINT64_MAX; },
       "[resilience] client_stale_if_error_secs = 18446744073709551615 is above the maximum of 31536000000 (1000 "
       "years)"},
      {[](auto& c) { c.cache.assignment_time_to_idle_secs = thousand_years + 1; },
       "[cache] assignment_time_to_idle_secs = 31536000001 is above the maximum of 31536000000 (1000 years)"},
      {[](auto& c) { c.flush.evaluation_event_queue_capacity = two_to_61; },
       "[flush] evaluation_event_queue_capacity = 2305843009213693952 is above the maximum of 2305843009213693951"},
      {[](auto& c) { c.cache.max_capacity = UINT64_MAX; }, std::nullopt},
      {[](auto& c) {
         // A byte budget of one is accepted and UINT64_MAX is not capped. Only zero is refused, as
         // the three cases after this one show.
         c.cache.assignment_max_bytes = 1;
         c.flush.assignment_queue_max_bytes = 1;
         c.flush.evaluation_event_queue_max_bytes = UINT64_MAX;
       },
       std::nullopt},
      {[](auto& c) { c.cache.assignment_max_bytes = 0; },
       "[cache] assignment_max_bytes = 0 would refuse every sticky assignment; set at least 1"},
      {[](auto& c) { c.flush.assignment_queue_max_bytes = 0; },
       "[flush] assignment_queue_max_bytes = 0 would refuse every assignment; set at least 1"},
      {[](auto& c) { c.flush.evaluation_event_queue_max_bytes = 0; },
       "[flush] evaluation_event_queue_max_bytes = 0 would refuse every evaluation event; set at least 1"},
      {[](auto& c) {
         // Without relay, max_capacity is not capped (the UINT64_MAX case passes). With relay on,
         // 2^62 is refused, matching relay_broadcast_capacity, which gives no capacity from 2^62
         // on.
         c.relay.enabled = true;
         c.cache.max_capacity = two_to_62;
       },
       "[cache] max_capacity = 4611686018427387904 is above the maximum of 4611686018427387903 in relay mode: the "
       "relay broadcast holds twice as many updates"},
  };
  int index = 0;
  for (const auto& c : cases) {
    config::EdgeConfig edge;
    c.change(edge);
    // check_state_limits returns one error or nullopt. The index identifies the failing case,
    // since the lambdas print nothing useful.
    EXPECT_EQ(check_state_limits(edge), c.error) << "case " << index;
    ++index;
  }
}

class RelayCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named by process id, so parallel test processes do not share the directory.
    directory_ = std::filesystem::temp_directory_path() / ("relay-check-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory_);
    certificate_ = (directory_ / "cert.pem").string();
    key_ = (directory_ / "key.pem").string();
    // Creates a one-day self-signed P-256 certificate with an unencrypted key (-nodes). Output is
    // discarded and only the exit status is checked.
    auto command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=relay "
        "-keyout " +
        key_ + " -out " + certificate_ + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Each case starts from the defaults with only enabled set, then its change adjusts the config.
  config::RelayConfig enabled() const {
    config::RelayConfig relay;
    relay.enabled = true;
    return relay;
  }

  std::filesystem::path directory_;
  std::string certificate_, key_;
};

TEST_F(RelayCheckTest, ChecksConditionsInOrder) {
  struct Case {
    std::function<void(config::RelayConfig&)> change;
    NodeIdSource source;
    std::optional<std::string> error;
    bool tls;
  };
  const std::string missing = (directory_ / "missing.pem").string();
  // The expected messages show the checks running in this order: a disabled relay ignores its
  // other fields, and serve_http = false needs a relay. Then come max_children of 1 to 50000, the
  // certificate and key pairing, TLS or allow_insecure, readable files and a certificate that
  // holds, with the stable node id checked last.
  const Case cases[] = {
      {[](auto& r) {
         r.enabled = false;
         r.max_children = 0;
         // The relay is disabled, so zero children, a lone certificate path and a random node id
         // are all ignored.
         r.tls_cert_file = "x";
       },
       NodeIdSource::random, std::nullopt, false},
      {[](auto& r) {
         r.enabled = false;
         r.serve_http = false;
       },
       NodeIdSource::config,
       "[relay] serve_http = false needs enabled = true: without a relay nothing would serve evaluations", false},
      {[](auto& r) { r.max_children = 0; }, NodeIdSource::config,
       "[relay] max_children = 0 would refuse every child; set at least 1", false},
      {[](auto& r) {
         r.max_children = 50'001;
         // allow_insecure keeps the TLS rule out of the way, so only the child limit can fail.
         r.allow_insecure = true;
       },
       NodeIdSource::config, "[relay] max_children = 50001 is above the maximum of 50000; run more relays", false},
      {[](auto& r) {
         r.max_children = 50'000;
         r.allow_insecure = true;
       },
       NodeIdSource::config, std::nullopt, false},
      {[&](auto& r) {
         r.tls_key_file = key_;
         // A path of only spaces counts as unset.
         r.tls_cert_file = "   ";
       },
       NodeIdSource::config, "[relay] tls_key_file is set but tls_cert_file is not; set both or neither", false},
      {[&](auto& r) { r.tls_cert_file = certificate_; }, NodeIdSource::config,
       "[relay] tls_cert_file is set but tls_key_file is not; set both or neither", false},
      {[](auto&) {}, NodeIdSource::config,
       "[relay] enabled without TLS: set tls_cert_file and tls_key_file, or allow_insecure = true", false},
      {[&](auto& r) {
         // Paths are trimmed before reading. With a valid pair the identity is built even though
         // allow_insecure is also true, and a hostname-derived id counts as stable.
         r.tls_cert_file = " " + certificate_ + " ";
         r.tls_key_file = key_;
         r.allow_insecure = true;
       },
       NodeIdSource::hostname, std::nullopt, true},
      {[&](auto& r) {
         // File errors end with the operating system's error text for the path.
         r.tls_cert_file = missing;
         r.tls_key_file = key_;
       },
       NodeIdSource::config, "cannot read [relay] tls_cert_file " + missing + ": No such file or directory", false},
      {[&](auto& r) {
         r.tls_cert_file = directory_.string();
         r.tls_key_file = key_;
       },
       NodeIdSource::config, "cannot read [relay] tls_cert_file " + directory_.string() + ": Is a directory", false},
      {[&](auto& r) {
         r.tls_cert_file = certificate_;
         r.tls_key_file = directory_.string();
       },
       NodeIdSource::config, "cannot read [relay] tls_key_file " + directory_.string() + ": Is a directory", false},
      {[&](auto& r) {
         // The key file is readable but holds no certificate. That is reported as an invalid
         // certificate or key.
         r.tls_cert_file = key_;
         r.tls_key_file = key_;
       },
       NodeIdSource::config,
       "invalid TLS certificate or key ([relay] tls_cert_file " + key_ + ", tls_key_file " + key_ +
           "): no certificate found in tls_cert_file",
       false},
      {[&](auto& r) {
         r.tls_cert_file = certificate_;
         // A valid TLS identity is still refused with a random node id. The next case shows that
         // allow_insecure does not lift that rule either.
         r.tls_key_file = key_;
       },
       NodeIdSource::random,
       "[relay] enabled with a random node id: registration needs a stable node id; set node_id, EDGE_NODE_ID or a "
       "stable hostname",
       false},
      {[](auto& r) { r.allow_insecure = true; }, NodeIdSource::random,
       "[relay] enabled with a random node id: registration needs a stable node id; set node_id, EDGE_NODE_ID or a "
       "stable hostname",
       false},
  };
  int index = 0;
  for (const auto& c : cases) {
    auto relay = enabled();
    c.change(relay);
    auto check = validate_relay_config(relay, c.source);
    EXPECT_EQ(check.error, c.error) << "case " << index;
    // An identity is present only when the whole check passes with a certificate and key. An error
    // leaves it empty even after TLS loaded.
    EXPECT_EQ(check.identity.has_value(), c.tls) << "case " << index;
    ++index;
  }
}

TEST_F(RelayCheckTest, RefusesAKeyThatDoesNotMatchTheCertificate) {
  auto other_key = (directory_ / "other.pem").string();
  // Makes a fresh P-256 key unrelated to the certificate made in SetUp.
  ASSERT_EQ(std::system(("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out " + other_key +
                         " >/dev/null 2>&1")
                            .c_str()),
            0);
  auto relay = enabled();
  relay.tls_cert_file = certificate_;
  relay.tls_key_file = other_key;
  auto check = validate_relay_config(relay, NodeIdSource::config);
  ASSERT_TRUE(check.error);
  // rfind at 0 checks only that the message starts with this prefix. The rest is the TLS library's
  // own text and is not pinned.
  EXPECT_EQ(check.error->rfind("invalid TLS certificate or key ([relay] tls_cert_file " + certificate_ +
                                   ", tls_key_file " + other_key + "): ",
                               0),
            0u)
      << *check.error;
}

}  // namespace
}  // namespace quennet::startup
