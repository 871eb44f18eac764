/*
 * Tests the OpenAPI document from build_openapi_document and its serialized text from
 * openapi_document_text. The fixture builds the value, serializes it and parses the text back, so
 * tests that read `served` see members in the order the text writes them. One test compares
 * against a golden JSON file named by the QUENNET_OPENAPI_GOLDEN macro and reports each difference
 * as a pointer path. The others check headline fields, member order, compact output, parameters
 * and that every $ref names a defined schema.
 */
#include "handlers/openapi_document.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quennet::handlers {
namespace {

namespace json = boost::json;

// Reads the whole golden file into memory and parses it; json::parse throws on text that is not
// valid JSON, which fails the test.
json::value read_golden() {
  std::ifstream file(QUENNET_OPENAPI_GOLDEN);
  std::stringstream text;
  text << file.rdbuf();
  return json::parse(text.str());
}

// Where two documents differ, as JSON pointers, so that a failure says what to look at.
void collect_differences(const json::value& actual, const json::value& expected, const std::string& pointer,
                         std::vector<std::string>& differences) {
  // A kind mismatch is reported as one whole-value line and not descended into, so a string where
  // an object was expected gives a single entry.
  if (actual.kind() != expected.kind()) {
    differences.push_back(pointer + ": " + json::serialize(actual) + " != " + json::serialize(expected));
    return;
  }
  if (actual.is_object()) {
    // Expected members are looked up by key, so member order never counts as a difference here.
    // Keys are joined unescaped, so the key "/health" under paths gives "/paths//health".
    for (const auto& member : expected.get_object()) {
      const std::string child = pointer + "/" + std::string(member.key());
      if (const json::value* found = actual.get_object().if_contains(member.key())) {
        collect_differences(*found, member.value(), child, differences);
      } else {
        differences.push_back(child + ": missing");
      }
    }
    // A second pass over the actual members reports the ones the golden lacks.
    for (const auto& member : actual.get_object()) {
      if (!expected.get_object().contains(member.key())) {
        differences.push_back(pointer + "/" + std::string(member.key()) + ": unexpected");
      }
    }
  } else if (actual.is_array()) {
    const auto& left = actual.get_array();
    const auto& right = expected.get_array();
    // Arrays of different length are reported whole rather than element by element.
    if (left.size() != right.size()) {
      differences.push_back(pointer + ": " + json::serialize(actual) + " != " + json::serialize(expected));
      return;
    }
    for (std::size_t index = 0; index < left.size(); ++index) {
      collect_differences(left[index], right[index], pointer + "/" + std::to_string(index), differences);
    }
  } else if (actual != expected) {
    differences.push_back(pointer + ": " + json::serialize(actual) + " != " + json::serialize(expected));
  }
}

// Keys come out in the object's iteration order, which for a parsed object is the order of the
// text.
std::vector<std::string> member_names(const json::object& object) {
  std::vector<std::string> names;
  for (const auto& member : object) {
    names.emplace_back(member.key());
  }
  return names;
}

void expect_sorted_names(const json::object& object, const std::string& where) {
  const std::vector<std::string> names = member_names(object);
  // Strings compare character by character, so uppercase names sort before lowercase ones; `where`
  // labels the failure.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << where;
}

class OpenApiDocument : public ::testing::Test {
 protected:
  // Members initialize in declaration order: document, then text from it, then served from text,
  // so these three lines must keep this order.
  const json::value document = build_openapi_document();
  const std::string text = openapi_document_text(document);
  // Parsing keeps the members in the order in which the text has them.
  const json::value served = json::parse(text);
};

TEST_F(OpenApiDocument, MatchesTheGoldenDocument) {
  std::vector<std::string> differences;
  // Each difference becomes its own failure, so one run lists all of them.
  collect_differences(served, read_golden(), "", differences);
  for (const std::string& difference : differences) {
    ADD_FAILURE() << difference;
  }
  EXPECT_EQ(served, document);
}

TEST_F(OpenApiDocument, Headline) {
  EXPECT_EQ(served.at("openapi"), "3.0.3");
  EXPECT_EQ(served.at("info").at("title"), "quennet");
  EXPECT_EQ(served.at("info").at("version"), "2.0.1");
  EXPECT_FALSE(served.as_object().contains("servers"));
  EXPECT_FALSE(served.as_object().contains("security"));
  EXPECT_FALSE(served.at("components").as_object().contains("securitySchemes"));
  const auto& paths = served.at("paths").as_object();
  // Eight paths, each with exactly one operation.
  EXPECT_EQ(paths.size(), 8u);
  for (const auto& path : paths) {
    EXPECT_EQ(path.value().as_object().size(), 1u) << path.key();
  }
  // Both health endpoints must declare identical responses.
  EXPECT_EQ(paths.at("/health").at("get").at("responses"), paths.at("/health/ready").at("get").at("responses"));
}

TEST_F(OpenApiDocument, WrittenOrder) {
  const auto& paths = served.at("paths").as_object();
  expect_sorted_names(paths, "paths");
  for (const auto& path : paths) {
    for (const auto& operation : path.value().as_object()) {
      expect_sorted_names(operation.value().at("responses").as_object(), std::string(path.key()) + " responses");
    }
  }
  const auto& schemas = served.at("components").at("schemas").as_object();
  expect_sorted_names(schemas, "schemas");
  // Twenty schemas, with the first and last names pinned in addition to the sort check.
  EXPECT_EQ(schemas.size(), 20u);
  EXPECT_EQ(schemas.begin()->key(), "EdgeErrorResponse");
  EXPECT_EQ((schemas.end() - 1)->key(), "QueuesDetail");
  for (const auto& schema : schemas) {
    if (const json::value* properties = schema.value().as_object().if_contains("properties")) {
      expect_sorted_names(properties->as_object(), std::string(schema.key()) + " properties");
    }
  }
  // required keeps declaration order while properties are in name order.
  const auto& health = schemas.at("HealthResponse").as_object();
  EXPECT_EQ(health.at("required"), json::parse(R"(["status","streamConnected","snapshotLoaded","configSource"])"));
  EXPECT_EQ(member_names(health.at("properties").as_object()),
            (std::vector<std::string>{"configAgeSecs", "configSource", "lastSnapshotAt", "snapshotAgeSecs",
                                      "snapshotLoaded", "status", "streamConnected"}));
}

TEST_F(OpenApiDocument, OptionalPartsLeftOut) {
  // Optional fields must be left out rather than written as null, and nullable must not appear
  // with its default false.
  EXPECT_EQ(text.find(":null"), std::string::npos);
  EXPECT_EQ(text.find("\"nullable\":false"), std::string::npos);
  // A zero minimum must be written as the integer 0 followed by another member, never as 0.0.
  EXPECT_EQ(text.find("\"minimum\":0.0"), std::string::npos);
  EXPECT_NE(text.find("\"minimum\":0,"), std::string::npos);
  // Compact: no white space outside strings.
  bool in_string = false;
  bool escaped = false;
  for (const char character : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (character == '\\') {
        escaped = true;
      } else if (character == '"') {
        in_string = false;
      }
      continue;
    }
    // A quote outside a string opens one; the quote itself is not white space, so the check below
    // still passes for it.
    in_string = character == '"';
    ASSERT_TRUE(character != ' ' && character != '\n' && character != '\t' && character != '\r');
  }
  // The top level is not in name order: openapi, info and paths must come first in that order.
  EXPECT_TRUE(text.starts_with(R"({"openapi":"3.0.3","info":{"title":"quennet","version":"2.0.1"},"paths":{)"))
      << text.substr(0, 80);
}

TEST_F(OpenApiDocument, Parameters) {
  // The single-flag path has exactly one parameter, the required path key.
  const auto& single = served.at("paths").at("/ofrep/v1/evaluate/flags/{key}").at("post").at("parameters").as_array();
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].at("in"), "path");
  EXPECT_EQ(single[0].at("required"), true);
  const auto& bulk = served.at("paths").at("/ofrep/v1/evaluate/flags").at("post").at("parameters").as_array();
  // The bulk path has three parameters, and the first is an optional If-None-Match header.
  ASSERT_EQ(bulk.size(), 3u);
  EXPECT_EQ(bulk[0].at("name"), "If-None-Match");
  EXPECT_EQ(bulk[0].at("in"), "header");
  EXPECT_EQ(bulk[0].at("required"), false);
}

TEST_F(OpenApiDocument, EveryReferenceResolves) {
  const auto& schemas = served.at("components").at("schemas").as_object();
  std::vector<const json::value*> pending{&served};
  std::size_t references = 0;
  // Depth-first walk with an explicit stack over every object member and array element.
  while (!pending.empty()) {
    const json::value* value = pending.back();
    pending.pop_back();
    if (value->is_object()) {
      for (const auto& member : value->get_object()) {
        if (member.key() == "$ref") {
          ++references;
          const std::string target(member.value().as_string());
          ASSERT_TRUE(target.starts_with("#/components/schemas/")) << target;
          // The 21 characters stripped are the prefix "#/components/schemas/", leaving the schema
          // name.
          EXPECT_TRUE(schemas.contains(target.substr(21))) << target;
        }
        pending.push_back(&member.value());
      }
    } else if (value->is_array()) {
      for (const auto& element : value->get_array()) {
        pending.push_back(&element);
      }
    }
  }
  // A lower bound on the count shows the walk really reached the references.
  EXPECT_GT(references, 30u);
}

}  // namespace
}  // namespace quennet::handlers
