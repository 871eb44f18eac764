#include "handlers/openapi_document.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "evaluator/json_writer.hpp"
#include "handlers/health_body.hpp"

namespace quennet::handlers {

namespace json = boost::json;

namespace {

// Members collected here come out in ascending byte order of their names.
using SortedMembers = std::map<std::string, json::value, std::less<>>;

json::object to_object(SortedMembers members) {
  json::object object;
  object.reserve(members.size());
  for (auto& [name, member] : members) {
    object.emplace(name, std::move(member));
  }
  return object;
}

json::object reference(std::string_view schema_name) {
  std::string target = "#/components/schemas/";
  target.append(schema_name);
  return json::object{{"$ref", std::move(target)}};
}

// --- property schemas ---------------------------------------------------------------------

struct Property {
  json::object schema;
  bool required = false;
};

json::object with_description(json::object schema, std::string_view description) {
  if (!description.empty()) {
    schema.emplace("description", description);
  }
  return schema;
}

void mark_nullable(json::object& schema, bool nullable) {
  if (nullable) {
    schema.emplace("nullable", true);
  }
}

Property text_property(std::string_view description, bool optional = false) {
  json::object schema{{"type", "string"}};
  schema = with_description(std::move(schema), description);
  mark_nullable(schema, optional);
  return {std::move(schema), !optional};
}

Property flag_property(std::string_view description) {
  return {with_description(json::object{{"type", "boolean"}}, description), true};
}

// A member that holds any JSON value: no type at all.
Property any_value_property(std::string_view description, bool optional = false) {
  json::object schema = with_description(json::object{}, description);
  mark_nullable(schema, optional);
  return {std::move(schema), !optional};
}

// format: "int64" for 64-bit counts and ages, "int32" for 32-bit values, empty for counts kept
// in a machine word.
Property count_property(std::string_view format, std::string_view description, bool optional = false) {
  json::object schema{{"type", "integer"}};
  if (!format.empty()) {
    schema.emplace("format", format);
  }
  schema = with_description(std::move(schema), description);
  schema.emplace("minimum", 0);
  mark_nullable(schema, optional);
  return {std::move(schema), !optional};
}

Property reference_property(std::string_view schema_name) { return {reference(schema_name), true}; }

Property optional_reference_property(std::string_view schema_name) {
  json::object schema{{"allOf", json::array{reference(schema_name)}}};
  mark_nullable(schema, true);
  return {std::move(schema), false};
}

Property list_property(std::string_view item_schema, std::string_view description, bool optional = false) {
  json::object schema{{"type", "array"}, {"items", reference(item_schema)}};
  schema = with_description(std::move(schema), description);
  mark_nullable(schema, optional);
  return {std::move(schema), !optional};
}

Property any_map_property(std::string_view description, bool optional = false) {
  json::object schema{{"type", "object"}, {"additionalProperties", json::object{}}};
  schema = with_description(std::move(schema), description);
  mark_nullable(schema, optional);
  return {std::move(schema), !optional};
}

Property untyped_object_property(std::string_view description, bool optional = false) {
  json::object schema = with_description(json::object{{"type", "object"}}, description);
  mark_nullable(schema, optional);
  return {std::move(schema), !optional};
}

// --- object schemas -----------------------------------------------------------------------

class ObjectSchema {
 public:
  explicit ObjectSchema(std::string_view description = {}) : description_(description) {}

  ObjectSchema& add(std::string_view name, Property property) {
    if (property.required) {
      required_.emplace_back(name);
    }
    properties_.insert_or_assign(std::string(name), std::move(property.schema));
    return *this;
  }

  // The members of a map flattened into this object.
  ObjectSchema& other_members(std::string_view description) {
    other_members_description_ = description;
    return *this;
  }

  json::value build() {
    json::object schema{{"type", "object"}};
    if (!description_.empty()) {
      schema.emplace("description", description_);
    }
    if (!required_.empty()) {
      json::array required;
      for (const auto& name : required_) {
        required.emplace_back(name);
      }
      schema.emplace("required", std::move(required));
    }
    schema.emplace("properties", to_object(std::move(properties_)));
    if (other_members_description_) {
      schema.emplace("additionalProperties", with_description(json::object{}, *other_members_description_));
    }
    return schema;
  }

 private:
  std::string_view description_;
  std::vector<std::string> required_;
  SortedMembers properties_;
  std::optional<std::string_view> other_members_description_;
};

constexpr std::string_view dynamic_attributes = "Dynamic attributes (flattened into the context object)";
constexpr std::string_view status_description = "`ready` when the edge can evaluate flags, else `not_ready`";
constexpr std::string_view stream_connected_description = "Whether the update stream to the backend is open";
constexpr std::string_view config_source_description =
    "Where the served configuration came from: `stream`, `local`,\n`bootstrap` or `none`";

SortedMembers schemas() {
  SortedMembers all;

  all["EvaluateHttpRequest"] = ObjectSchema()
                                   .add("flagKey", text_property("The feature key to evaluate"))
                                   .add("context", reference_property("EvaluateRequestContext"))
                                   .build();

  all["EvaluateHttpResponse"] =
      ObjectSchema()
          .add("flagKey", text_property("The feature key that was evaluated"))
          .add("value", any_value_property("The resolved value (can be boolean, string, number, or JSON object)"))
          .add("variant", text_property("The variant name that was served (if any)", true))
          .add("reason", text_property("The reason for the evaluation result"))
          .add("errorCode", text_property("Error code if evaluation failed", true))
          .add("metadata", any_value_property("Optional metadata about the evaluation", true))
          .build();

  all["EvaluateRequestContext"] =
      ObjectSchema()
          .add("bucketingKey", text_property("Bucketing key for consistent user experience"))
          .other_members(dynamic_attributes)
          .build();

  all["OFREPContext"] =
      ObjectSchema("OFREP-compliant evaluation context")
          .add("targetingKey", text_property("Targeting key for user identification (OFREP standard field)"))
          .other_members(dynamic_attributes)
          .build();

  all["OFREPEvaluationRequest"] =
      ObjectSchema("OFREP single flag evaluation request").add("context", reference_property("OFREPContext")).build();

  all["OFREPBulkEvaluationRequest"] =
      ObjectSchema("OFREP bulk flag evaluation request.").add("context", reference_property("OFREPContext")).build();

  all["OFREPBulkEvaluationQuery"] =
      ObjectSchema("Optional OFREP bulk re-fetch metadata query parameters.")
          .add("flagConfigEtag",
               text_property("ETag metadata from a change event. This is not an HTTP conditional header.", true))
          .add("flagConfigLastModified",
               text_property("Last-modified metadata from a change event, accepted as epoch seconds or ISO 8601 text.",
                             true))
          .build();

  all["OFREPSuccessResponse"] =
      ObjectSchema("OFREP successful evaluation response")
          .add("key", text_property("Flag key"))
          .add("value", any_value_property("The resolved value (omitted for code defaults)", true))
          .add("reason", text_property("The reason for the evaluation result"))
          .add("variant", text_property("The variant name that was served (if any)", true))
          .add("metadata", any_map_property("Optional metadata about the evaluation", true))
          .build();

  all["OFREPErrorResponse"] = ObjectSchema("OFREP error response")
                                  .add("key", text_property("Flag key"))
                                  .add("errorCode", text_property("Error code"))
                                  .add("errorDetails", text_property("Optional error details", true))
                                  .add("metadata", any_map_property("Optional metadata about the failure", true))
                                  .build();

  all["OFREPFlagEvaluation"] = json::object{
      {"oneOf", json::array{reference("OFREPSuccessResponse"), reference("OFREPErrorResponse")}},
      {"description", "OFREP flag evaluation item for bulk responses."},
  };

  all["OFREPBulkEvaluationSuccess"] =
      ObjectSchema("OFREP successful bulk evaluation response.")
          .add("flags", list_property("OFREPFlagEvaluation", "Array of successful evaluations and per-flag failures."))
          .add("metadata", any_map_property("Optional flag-set metadata.", true))
          .add("eventStreams",
               list_property("OFREPEventStream", "Optional real-time change notification streams.", true))
          .build();

  all["OFREPBulkEvaluationFailure"] = ObjectSchema("OFREP failure response for request-level bulk failures.")
                                          .add("errorCode", text_property("OpenFeature-compatible error code."))
                                          .add("errorDetails", text_property("Optional error details.", true))
                                          .build();

  all["OFREPAuthErrorResponse"] = ObjectSchema("OFREP authentication or authorization failure (401 / 403).")
                                      .add("errorCode", text_property("`UNAUTHORIZED` (401) or `FORBIDDEN` (403)."))
                                      .add("errorDetails", text_property("Human-readable reason."))
                                      .build();

  all["EdgeErrorResponse"] = ObjectSchema("Error body of the edge's own (non-OFREP) endpoints.")
                                 .add("error", text_property("Error code, for example `FORBIDDEN`."))
                                 .add("message", text_property("Human-readable reason."))
                                 .build();

  all["HealthResponse"] =
      ObjectSchema(
          "Body of the health endpoints: readiness, backend stream state and how\ncurrent the cached flags are.")
          .add("status", text_property(status_description))
          .add("streamConnected", flag_property(stream_connected_description))
          .add("snapshotLoaded", flag_property("Whether the cache holds a full snapshot of the team's flags"))
          .add("snapshotAgeSecs",
               count_property("int64",
                              "Seconds the cached flags may lag the backend: 0 while the stream that\n"
                              "delivered the snapshot is open, else the time since it ended. For a\n"
                              "snapshot loaded from a file, the time since the file was generated.\n"
                              "Null before the first snapshot",
                              true))
          .add("lastSnapshotAt", text_property("When the last full snapshot completed (RFC 3339); for a snapshot\n"
                                               "loaded from a file, when the file was generated. Null before the\n"
                                               "first snapshot",
                                               true))
          .add("configSource", text_property(config_source_description))
          .add("configAgeSecs", count_property("int64",
                                               "Seconds old the served configuration is. For `stream`, the same as\n"
                                               "`snapshotAgeSecs`. Null while nothing is loaded",
                                               true))
          .build();

  all["HealthDetail"] =
      ObjectSchema(
          "Body of `GET /health/detail`: everything an operator wants to know about\n"
          "where the served configuration comes from and how current it is.")
          .add("status", text_property(status_description))
          .add("streamConnected", flag_property(stream_connected_description))
          .add("configSource", text_property(config_source_description))
          .add("configAgeSecs",
               count_property("int64", "Seconds old the served configuration is. Null while nothing is loaded", true))
          .add("lastSyncedAt", text_property("When the stream last delivered a complete snapshot or an update\n"
                                             "(RFC 3339). Null until it has",
                                             true))
          .add("snapshotGeneratedAt",
               text_property("When the served snapshot was generated (RFC 3339): the file's time\n"
                             "for `local` and `bootstrap`, the time the snapshot completed for\n"
                             "`stream`. Null while nothing is loaded",
                             true))
          .add("featureCount", count_property("", "Cached features of the edge's team"))
          .add("team", text_property("Team the edge serves. Null until it is known", true))
          .add("queues", reference_property("QueuesDetail"))
          .add("relay", untyped_object_property("Relay status: `{enabled, registered, reason?, children, listen,\n"
                                                "servesHttp}`. Null: this edge runs no relay",
                                                true))
          .add("version", text_property("Version of the edge server"))
          .build();

  all["QueuesDetail"] = ObjectSchema("Queues that carry data back to the backend.")
                            .add("evaluationEvents", reference_property("QueueDetail"))
                            .add("assignments", reference_property("QueueDetail"))
                            .build();

  all["QueueDetail"] =
      ObjectSchema("One bounded queue of the edge: what waits in it and what it dropped.")
          .add("depth", count_property("", "Entries waiting now"))
          .add("dropped", count_property("int64", "Entries dropped because the queue was full, since the edge started"))
          .build();

  all["OFREPEventStream"] =
      ObjectSchema("OFREP event stream descriptor.")
          .add("type", text_property("Push mechanism type. OFREP currently defines `sse`."))
          .add("url", text_property("Opaque event stream URL.", true))
          .add("endpoint", optional_reference_property("OFREPEventStreamEndpoint"))
          .add("inactivityDelaySec", count_property("int32", "Client inactivity timeout in seconds.", true))
          .build();

  all["OFREPEventStreamEndpoint"] =
      ObjectSchema("OFREP event stream endpoint descriptor.")
          .add("origin",
               text_property(
                   "Optional endpoint origin. If absent, providers use their configured OFREP base URL origin.", true))
          .add("requestUri", text_property("Path and query component for the event stream endpoint."))
          .build();

  return all;
}

// --- operations ---------------------------------------------------------------------------

json::object json_content(json::value schema) {
  return json::object{{"application/json", json::object{{"schema", std::move(schema)}}}};
}

// A response with a JSON body of the named schema, or none when the name is empty.
json::object response(std::string_view description, std::string_view schema_name = {}) {
  json::object answer{{"description", description}};
  if (!schema_name.empty()) {
    answer.emplace("content", json_content(reference(schema_name)));
  }
  return answer;
}

json::object parameter(std::string_view name, std::string_view location, std::string_view description, bool required,
                       bool nullable) {
  json::object schema{{"type", "string"}};
  mark_nullable(schema, nullable);
  return json::object{
      {"name", name},
      {"in", location},
      {"description", description},
      {"required", required},
      {"schema", std::move(schema)},
  };
}

struct Operation {
  std::string_view tag;
  std::string_view summary;
  std::string_view description;  // empty: a one-line text
  std::string_view operation_id;
  json::array parameters;
  std::string_view request_schema;  // empty: no request body
  SortedMembers responses;
};

json::object build_operation(Operation operation) {
  json::object built{{"tags", json::array{operation.tag}}, {"summary", operation.summary}};
  if (!operation.description.empty()) {
    built.emplace("description", operation.description);
  }
  built.emplace("operationId", operation.operation_id);
  if (!operation.parameters.empty()) {
    built.emplace("parameters", std::move(operation.parameters));
  }
  if (!operation.request_schema.empty()) {
    built.emplace("requestBody",
                  json::object{{"content", json_content(reference(operation.request_schema))}, {"required", true}});
  }
  built.emplace("responses", to_object(std::move(operation.responses)));
  return built;
}

SortedMembers readiness_responses() {
  SortedMembers responses;
  responses["200"] =
      response("Ready: the edge can evaluate flags, from its snapshot during a backend outage", "HealthResponse");
  responses["503"] = response("Not ready: no snapshot loaded and no backend stream", "HealthResponse");
  return responses;
}

SortedMembers paths() {
  SortedMembers all;

  {
    SortedMembers responses;
    responses["200"] = response("Evaluation result", "EvaluateHttpResponse");
    responses["400"] = response("Invalid request");
    responses["403"] = response("Origin not allowed for the edge's web client", "EdgeErrorResponse");
    responses["502"] = response("Backend unavailable");
    all["/evaluate"] = json::object{{"post", build_operation({"edge",
                                                              "HTTP handler for feature evaluation",
                                                              {},
                                                              "evaluate_handler",
                                                              {},
                                                              "EvaluateHttpRequest",
                                                              std::move(responses)})}};
  }

  all["/health"] =
      json::object{{"get", build_operation({"edge",
                                            "Readiness, kept at `/health` for existing probes and load balancers.",
                                            {},
                                            "health_handler",
                                            {},
                                            {},
                                            readiness_responses()})}};

  all["/health/ready"] =
      json::object{{"get", build_operation({"edge",
                                            "Readiness probe: whether to send evaluation traffic to this edge.",
                                            {},
                                            "readiness_handler",
                                            {},
                                            {},
                                            readiness_responses()})}};

  {
    SortedMembers responses;
    responses["200"] = response("The process is running", "HealthResponse");
    all["/health/live"] =
        json::object{{"get", build_operation({"edge",
                                              "Liveness probe: `200` while the process serves HTTP, whatever the",
                                              "backend's state, so an outage never restarts edges.",
                                              "liveness_handler",
                                              {},
                                              {},
                                              std::move(responses)})}};
  }

  {
    SortedMembers responses;
    responses["200"] = response("Config source and age, sync time, cached features, queues", "HealthDetail");
    all["/health/detail"] =
        json::object{{"get", build_operation({"edge",
                                              "Operator view of the edge: always `200`, whatever the readiness. Not",
                                              "authenticated, like `/health`: it holds no secrets and no flag data.",
                                              "health_detail_handler",
                                              {},
                                              {},
                                              std::move(responses)})}};
  }

  {
    SortedMembers responses;
    json::object text_answer{{"description", "Prometheus text format 0.0.4"}};
    text_answer.emplace("content",
                        json::object{{"text/plain", json::object{{"schema", json::object{{"type", "string"}}}}}});
    responses["200"] = std::move(text_answer);
    all["/metrics"] = json::object{
        {"get", build_operation({"edge",
                                 "Prometheus metrics of the edge. Not authenticated: no secrets, no flag data.",
                                 {},
                                 "metrics_handler",
                                 {},
                                 {},
                                 std::move(responses)})}};
  }

  {
    SortedMembers responses;
    responses["200"] = response("Successful evaluation", "OFREPSuccessResponse");
    responses["400"] = response("Invalid request", "OFREPErrorResponse");
    responses["401"] = response("Missing, malformed or invalid SDK key", "OFREPAuthErrorResponse");
    responses["403"] = response("Client disabled or origin not allowed", "OFREPAuthErrorResponse");
    responses["404"] = response("Flag not found", "OFREPErrorResponse");
    responses["500"] = response("Server error", "OFREPErrorResponse");
    responses["502"] = response("Backend unavailable");
    all["/ofrep/v1/evaluate/flags/{key}"] =
        json::object{{"post", build_operation({"ofrep", "OFREP handler for single flag evaluation",
                                               "Spec: POST /ofrep/v1/evaluate/flags/{key}", "ofrep_evaluate_flag",
                                               json::array{parameter("key", "path", "Feature flag key", true, false)},
                                               "OFREPEvaluationRequest", std::move(responses)})}};
  }

  {
    SortedMembers responses;
    responses["200"] = response("Successful bulk evaluation", "OFREPBulkEvaluationSuccess");
    responses["304"] = response("Not modified");
    responses["400"] = response("Invalid request", "OFREPBulkEvaluationFailure");
    responses["401"] = response("Missing, malformed or invalid SDK key", "OFREPAuthErrorResponse");
    responses["403"] = response("Client disabled or origin not allowed", "OFREPAuthErrorResponse");
    responses["500"] = response("Server error", "OFREPBulkEvaluationFailure");
    responses["502"] = response("Backend unavailable");
    all["/ofrep/v1/evaluate/flags"] = json::object{
        {"post",
         build_operation(
             {"ofrep", "OFREP handler for bulk flag evaluation", "Spec: POST /ofrep/v1/evaluate/flags",
              "ofrep_evaluate_flags_bulk",
              json::array{
                  parameter("If-None-Match", "header", "ETag from a previous bulk evaluation response", false, true),
                  parameter("flagConfigEtag", "query", "ETag metadata from an OFREP change event", false, true),
                  parameter("flagConfigLastModified", "query", "Last-modified metadata from an OFREP change event",
                            false, true),
              },
              "OFREPBulkEvaluationRequest", std::move(responses)})}};
  }

  return all;
}

// --- writing ------------------------------------------------------------------------------

void write_in_stored_order(std::string& out, const json::value& value) {
  switch (value.kind()) {
    case json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        evaluator::write_json_string(out, member.key());
        out.push_back(':');
        write_in_stored_order(out, member.value());
      }
      out.push_back('}');
      return;
    }
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        write_in_stored_order(out, element);
      }
      out.push_back(']');
      return;
    }
    default:
      evaluator::write_json_value(out, value);
      return;
  }
}

}  // namespace

json::value build_openapi_document() {
  json::object document;
  document.emplace("openapi", "3.0.3");
  document.emplace("info", json::object{{"title", "quennet"}, {"version", edge_version}});
  document.emplace("paths", to_object(paths()));
  document.emplace("components", json::object{{"schemas", to_object(schemas())}});
  document.emplace(
      "tags",
      json::array{
          json::object{{"name", "edge"}, {"description", "Edge evaluation API"}},
          json::object{{"name", "ofrep"}, {"description", "OpenFeature Remote Evaluation Protocol (OFREP) endpoints"}},
      });
  return document;
}

std::string openapi_document_text(const json::value& document) {
  std::string out;
  out.reserve(16 * 1024);
  write_in_stored_order(out, document);
  return out;
}

}  // namespace quennet::handlers
