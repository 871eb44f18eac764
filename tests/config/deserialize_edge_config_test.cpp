/*
 * Feeds hand-built configuration trees to deserialize_edge_config and checks either the accepted
 * result or the exact error text, which describes the value it found in the manner of a typed
 * deserializer. It also checks how parse_integer_text assigns an integer's text the narrowest of
 * four integer kinds.
 */
#include <gtest/gtest.h>

#include "config/detail/config_value.hpp"
#include "config/detail/deserialize_edge_config.hpp"

namespace quennet::config {
namespace {

// Shorthand for a text node, the form most fields take.
ConfigValue text(const char* value) { return ConfigValue::make_text(value); }

// The root handed over by the loader is always a table; the sequence form is reachable only
// through the tree reader itself.
TEST(DeserializeEdgeConfig, SequenceFormNeedsTheFourRequiredElements) {
  // Two elements are refused, and the message names the full arity of 12. With four elements the
  // record is complete, and every field not given takes its default.
  ConfigValue root = ConfigValue::make_list();
  root.list = {text("http://127.0.0.1:50051"), text("127.0.0.1:8080")};
  EXPECT_EQ(deserialize_edge_config(root).error, "invalid length 2, expected struct EdgeConfig with 12 elements");

  root.list.push_back(text("id"));
  root.list.push_back(text("secret"));
  const auto result = deserialize_edge_config(root);
  ASSERT_TRUE(result.config) << result.error;
  EXPECT_EQ(result.config->client_secret, "secret");
  EXPECT_FALSE(result.config->node_id);
  EXPECT_EQ(result.config->relay, default_relay_config());
}

// An empty table is a record of the right shape, so the refusal moves on to the first missing
// required field.
TEST(DeserializeEdgeConfig, RootThatIsNoRecordIsRefused) {
  EXPECT_EQ(deserialize_edge_config(ConfigValue::make_boolean(true)).error,
            "invalid type: boolean `true`, expected struct EdgeConfig");
  EXPECT_EQ(deserialize_edge_config(ConfigValue::make_nil()).error,
            "invalid type: unit value, expected struct EdgeConfig");
  EXPECT_EQ(deserialize_edge_config(ConfigValue::make_table()).error, "missing field `backend_grpc`");
}

TEST(DeserializeEdgeConfig, RecordErrorsDescribeTheFoundValue) {
  struct Case {
    ConfigValue grpc;
    std::string error;
  };
  // A 128-bit value is built by setting the kind and field directly on a node; −2^100 prints as
  // −1267650600228229401496703205376 with an `as i128` marker.
  ConfigValue wide = ConfigValue::make_nil();
  wide.kind = ConfigValue::Kind::signed_128;
  wide.signed_number = -(static_cast<__int128>(1) << 100);
  const std::vector<Case> cases = {
      {ConfigValue::make_signed(5), "invalid type: integer `5`, expected struct GrpcConfig"},
      {ConfigValue::make_unsigned(18446744073709551615ULL),
       "invalid type: integer `18446744073709551615`, expected struct GrpcConfig"},
      {wide, "invalid type: integer `-1267650600228229401496703205376` as i128, expected struct GrpcConfig"},
      {ConfigValue::make_floating(2.0), "invalid type: floating point `2.0`, expected struct GrpcConfig"},
      {ConfigValue::make_floating(1.5), "invalid type: floating point `1.5`, expected struct GrpcConfig"},
      {text("a\"b\n"), "invalid type: string \"a\\\"b\\n\", expected struct GrpcConfig"},
  };
  // Each root carries all four required fields, so the only error left comes from the scalar
  // placed where the grpc record belongs. The expected texts show that floats keep a decimal point
  // (2.0) and that strings are quoted with escapes.
  for (const auto& test_case : cases) {
    ConfigValue root = ConfigValue::make_table();
    root.table["backend_grpc"] = text("b");
    root.table["http_addr"] = text("h");
    root.table["client_id"] = text("i");
    root.table["client_secret"] = text("s");
    root.table["grpc"] = test_case.grpc;
    EXPECT_EQ(deserialize_edge_config(root).error, test_case.error);
  }
}

// Signed 64 is chosen whenever the value fits. Above int64_max comes unsigned 64, below int64_min
// signed 128, and above uint64_max unsigned 128 up to 2^128 − 1; one past that is refused. Texts
// with separators, leading blanks or no digits are refused outright.
TEST(ParseIntegerText, PicksTheNarrowestKind) {
  using Kind = ConfigValue::Kind;
  struct Case {
    const char* text;
    std::optional<Kind> kind;
  };
  const std::vector<Case> cases = {
      {"0", Kind::signed_64},
      {"+7", Kind::signed_64},
      {"-9223372036854775808", Kind::signed_64},
      {"9223372036854775807", Kind::signed_64},
      {"9223372036854775808", Kind::unsigned_64},
      {"18446744073709551615", Kind::unsigned_64},
      {"18446744073709551616", Kind::unsigned_128},
      {"-9223372036854775809", Kind::signed_128},
      {"340282366920938463463374607431768211455", Kind::unsigned_128},
      {"340282366920938463463374607431768211456", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1_000", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& test_case : cases) {
    const auto value = parse_integer_text(test_case.text, "");
    // For refused texts only the absence of a value is compared; the kind is checked when both
    // sides have one.
    EXPECT_EQ(value.has_value(), test_case.kind.has_value()) << test_case.text;
    if (value && test_case.kind) {
      EXPECT_EQ(value->kind, *test_case.kind) << test_case.text;
    }
  }
}

}  // namespace
}  // namespace quennet::config
