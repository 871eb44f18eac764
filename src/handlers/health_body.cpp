/*
 * Builds the JSON bodies of the health endpoints by appending text directly, with no JSON library.
 * readiness_status turns raw HealthFigures into a HealthResponse: the edge is ready when it has
 * configuration from an open stream or a loaded snapshot, and that configuration is not older than
 * the configured limit. health_response_json and health_detail_json share the helpers that write
 * the status and config members. The detail body adds sync times, the feature count, the team,
 * queue figures, the relay and the version. health_status_code maps readiness to 200 or 503.
 */
#include "handlers/detail/health_body.hpp"

#include "evaluator/json_writer.hpp"
#include "handlers/detail/time_format.hpp"
#include "text/text.hpp"

namespace quennet::handlers {

namespace {

void append_bool(std::string& out, bool value) { out.append(value ? "true" : "false"); }

// An absent value is written as JSON null rather than being omitted, so every member is always
// present.
void append_optional_unsigned(std::string& out, const std::optional<std::uint64_t>& value) {
  if (value) {
    text::append_unsigned(out, *value);
  } else {
    out.append("null");
  }
}

// The time is written as an RFC 3339 text between quotes, or as null.
void append_optional_time(std::string& out, const std::optional<WallTime>& time) {
  if (time) {
    out.push_back('"');
    append_rfc3339(out, *time);
    out.push_back('"');
  } else {
    out.append("null");
  }
}

// `{"status":…,"streamConnected":…`: how both bodies begin.
void append_readiness_members(std::string& out, const HealthResponse& readiness) {
  out.append("{\"status\":");
  out.append(readiness.ready ? "\"ready\"" : "\"not_ready\"");
  out.append(",\"streamConnected\":");
  append_bool(out, readiness.stream_connected);
}

// `,"configSource":…,"configAgeSecs":…`, which both bodies write.
void append_config_members(std::string& out, const HealthResponse& readiness) {
  out.append(",\"configSource\":\"");
  out.append(state::to_text(readiness.config_source));
  out.append("\",\"configAgeSecs\":");
  append_optional_unsigned(out, readiness.config_age_secs);
}

void write_queue_detail_field(std::string& out, std::string_view name, const QueueFigures& queue) {
  out.push_back('"');
  out.append(name);
  out.append("\":{\"depth\":");
  text::append_unsigned(out, queue.depth);
  out.append(",\"dropped\":");
  text::append_unsigned(out, queue.dropped);
  out.push_back('}');
}

// Members in ascending byte order of their names.
void append_relay(std::string& out, const RelayFigures& relay) {
  // "enabled" is written as true without condition, because this is only called when relay figures
  // exist. "reason" is left out when it is empty.
  out.append("{\"children\":");
  text::append_unsigned(out, relay.children);
  out.append(",\"enabled\":true,\"listen\":");
  evaluator::write_json_string(out, relay.listen);
  if (!relay.reason.empty()) {
    out.append(",\"reason\":");
    evaluator::write_json_string(out, relay.reason);
  }
  out.append(",\"registered\":");
  append_bool(out, relay.registered);
  out.append(",\"servesHttp\":");
  append_bool(out, relay.serves_http);
  out.push_back('}');
}

// Zero or negative durations give 0, so a clock that moves backwards cannot wrap into a huge
// unsigned value. Other durations are truncated, for example 2.9 s gives 2.
std::uint64_t whole_seconds(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

}  // namespace

HealthResponse readiness_status(const HealthFigures& figures) {
  HealthResponse response;
  response.stream_connected = figures.stream_connected;
  response.snapshot_loaded = figures.synced_at.has_value();
  response.config_source = figures.config_source;

  // Ready needs some configuration to serve: either a live stream or a snapshot that was synced at
  // some point.
  const bool has_configuration = figures.stream_connected || response.snapshot_loaded;
  // A missing limit or an unknown age counts as fresh. For example, an age of 45 s with a limit of
  // 30 s is not ready, even while the stream is connected.
  const bool fresh_enough =
      !figures.ready_max_age || !figures.config_age || *figures.config_age <= *figures.ready_max_age;
  response.ready = has_configuration && fresh_enough;

  // The snapshot age stays unset (written as null) when no snapshot was synced. It is 0 while the
  // stream has not been lost; otherwise it is the whole seconds since the loss.
  if (figures.synced_at) {
    if (!figures.stream_lost_at) {
      response.snapshot_age_secs = 0;
    } else {
      response.snapshot_age_secs = whole_seconds(figures.now - *figures.stream_lost_at);
    }
  }
  response.last_snapshot_at = figures.synced_at;
  if (figures.config_age) {
    response.config_age_secs = whole_seconds(*figures.config_age);
  }
  return response;
}

// 503 tells a load balancer not to route to an edge that is not ready.
unsigned health_status_code(const HealthResponse& response) { return response.ready ? 200 : 503; }

std::string health_response_json(const HealthResponse& response) {
  std::string out;
  out.reserve(192);
  append_readiness_members(out, response);
  out.append(",\"snapshotLoaded\":");
  append_bool(out, response.snapshot_loaded);
  out.append(",\"snapshotAgeSecs\":");
  append_optional_unsigned(out, response.snapshot_age_secs);
  out.append(",\"lastSnapshotAt\":");
  append_optional_time(out, response.last_snapshot_at);
  append_config_members(out, response);
  out.push_back('}');
  return out;
}

std::string health_detail_json(const HealthResponse& readiness, const HealthDetailFigures& figures) {
  std::string out;
  out.reserve(384);
  append_readiness_members(out, readiness);
  append_config_members(out, readiness);
  out.append(",\"lastSyncedAt\":");
  // A value of 0 means the edge never synced, and it is written as null.
  if (figures.last_synced_at_ms >= 1) {
    out.push_back('"');
    append_rfc3339_unix_millis(out, figures.last_synced_at_ms);
    out.push_back('"');
  } else {
    out.append("null");
  }
  out.append(",\"snapshotGeneratedAt\":");
  // Uses the snapshot's generation time when known, and the time of the last sync otherwise.
  append_optional_time(out, figures.snapshot_generated_at ? figures.snapshot_generated_at : readiness.last_snapshot_at);
  out.append(",\"featureCount\":");
  text::append_unsigned(out, figures.feature_count);
  out.append(",\"team\":");
  if (figures.team) {
    evaluator::write_json_string(out, *figures.team);
  } else {
    out.append("null");
  }
  // Each queue is written as an object with depth and dropped. The two queue names are fixed, and
  // the queues object is always present.
  out.append(",\"queues\":{");
  write_queue_detail_field(out, "evaluationEvents", figures.evaluation_events);
  out.push_back(',');
  write_queue_detail_field(out, "assignments", figures.assignments);
  out.append("},\"relay\":");
  if (figures.relay) {
    append_relay(out, *figures.relay);
  } else {
    out.append("null");
  }
  out.append(",\"version\":");
  evaluator::write_json_string(out, edge_version);
  out.push_back('}');
  return out;
}

}  // namespace quennet::handlers
