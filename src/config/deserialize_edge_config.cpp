/*
 * Converts the merged value tree into an EdgeConfig, starting from a default-constructed one so
 * that every key left out keeps its default. Each section reader owns a static table of Field
 * entries, each pairing a key name with a reader bound to a member pointer. read_record matches a
 * table's keys by name, or a list's elements by position, against that table and calls the scalar
 * readers or the nested section readers. Errors travel back as optional text, the first one ends
 * the walk, and keys that no field names are skipped. Key paths such as "grpc.timeout_secs" or
 * "snapshot.trusted_keys[2]" are built on the way for the messages.
 */
#include "config/detail/deserialize_edge_config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/detail/value_text.hpp"
#include "text/text.hpp"

namespace quennet::config {
namespace {

using Error = std::optional<std::string>;

// At the root the path is empty, so "grpc" stays "grpc"; below it, "grpc" and "timeout_secs" give
// "grpc.timeout_secs".
std::string child_path(const std::string& path, std::string_view name) {
  if (path.empty()) return std::string(name);
  std::string child = path;
  child += '.';
  child += name;
  return child;
}

// Index 2 under "snapshot.trusted_keys" gives "snapshot.trusted_keys[2]"; at the root, with an
// empty path, it gives "[2]".
std::string element_path(const std::string& path, std::size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

std::string conversion_error(const ConfigValue& value, std::string_view expected, const std::string& key) {
  std::string error = "invalid type: " + describe_found_value(value) + ", expected ";
  error += expected;
  error += " for key `" + key + "`";
  if (!value.origin.empty()) error += " in " + value.origin;
  return error;
}

// Accepts integer kinds that fit in 64 unsigned bits, and decimal text, the form that flat sources
// such as the environment deliver.
Error read_unsigned(std::uint64_t& target, const ConfigValue& value, const std::string& key) {
  using Kind = ConfigValue::Kind;
  switch (value.kind) {
    case Kind::unsigned_64: target = static_cast<std::uint64_t>(value.unsigned_number); return std::nullopt;
    // A non-negative signed_64 such as 42 is taken as is; -1 is refused with the unsigned wording.
    case Kind::signed_64:
      if (value.signed_number >= 0) {
        target = static_cast<std::uint64_t>(value.signed_number);
        return std::nullopt;
      }
      return conversion_error(value, "an unsigned 64 bit or less integer", key);
    // Values that make_integer puts in these kinds lie below -2^63 or above 2^64 - 1, so they are
    // refused without a range check.
    case Kind::signed_128:
    case Kind::unsigned_128: return conversion_error(value, "an unsigned 64 bit or less integer", key);
    case Kind::text: {
      std::string_view digits = value.text;
      // One leading "+" is dropped because from_chars takes none: "+7" reads as 7, while "++7",
      // "-7", an empty text and "18446744073709551616" all fail.
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      std::uint64_t number = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      if (!digits.empty() && digits.front() != '-' && error == std::errc() && end == digits.data() + digits.size()) {
        target = number;
        return std::nullopt;
      }
      return conversion_error(value, "an integer", key);
    }
    default:
      // Fractions and booleans are refused rather than rounded or counted as 0 and 1.
      return conversion_error(value, "an integer", key);
  }
}

// Text is matched against "true" and "false" in any letter case, so "TRUE" passes while "1" or
// "yes" is refused.
Error read_boolean(bool& target, const ConfigValue& value, const std::string& key) {
  if (value.kind == ConfigValue::Kind::boolean) {
    target = value.boolean;
    return std::nullopt;
  }
  if (value.kind == ConfigValue::Kind::text) {
    if (text::equals_ignoring_ascii_case(value.text, "true")) {
      target = true;
      return std::nullopt;
    }
    if (text::equals_ignoring_ascii_case(value.text, "false")) {
      target = false;
      return std::nullopt;
    }
  }
  return conversion_error(value, "a boolean", key);
}

Error read_text(std::string& target, const ConfigValue& value, const std::string& key) {
  using Kind = ConfigValue::Kind;
  switch (value.kind) {
    case Kind::nil:
    case Kind::table:
    case Kind::list: return conversion_error(value, "a string", key);
    case Kind::text: target = value.text; return std::nullopt;
    // Numbers and booleans become text, using the text as written when the source kept it, so
    // "007" stays "007" rather than "7".
    default: target = value.raw_text ? *value.raw_text : scalar_text(value); return std::nullopt;
  }
}

// A nil value clears the optional instead of failing, which is how node_id can be left unset.
Error read_optional_text(std::optional<std::string>& target, const ConfigValue& value, const std::string& key) {
  if (value.kind == ConfigValue::Kind::nil) {
    target.reset();
    return std::nullopt;
  }
  std::string text;
  if (auto error = read_text(text, value, key)) return error;
  target = std::move(text);
  return std::nullopt;
}

// Only a list is accepted; each element is read as text under a key like
// "snapshot.trusted_keys[1]", and the target is replaced only after every element has succeeded.
Error read_text_list(std::vector<std::string>& target, const ConfigValue& value, const std::string& key) {
  if (value.kind != ConfigValue::Kind::list) return conversion_error(value, "a sequence", key);
  std::vector<std::string> texts;
  texts.reserve(value.list.size());
  for (std::size_t index = 0; index < value.list.size(); ++index) {
    std::string text;
    if (auto error = read_text(text, value.list[index], element_path(key, index))) return error;
    texts.push_back(std::move(text));
  }
  target = std::move(texts);
  return std::nullopt;
}

// Takes the name from a text, or from the single key of a one-entry table whose value is then
// ignored, and matches it in any letter case; unlike the other readers, its errors carry neither
// key nor origin.
Error read_compression(GrpcCompression& target, const ConfigValue& value, const std::string& /*key*/) {
  const std::string* name = nullptr;
  if (value.kind == ConfigValue::Kind::text) {
    name = &value.text;
  } else if (value.kind == ConfigValue::Kind::table && value.table.size() == 1) {
    name = &value.table.begin()->first;
  } else {
    return std::string(
        "value of enum GrpcCompression should be represented by either string or table with exactly one key");
  }
  for (const GrpcCompression candidate : {GrpcCompression::none, GrpcCompression::gzip}) {
    if (text::equals_ignoring_ascii_case(*name, to_text(candidate))) {
      target = candidate;
      return std::nullopt;
    }
  }
  return "enum GrpcCompression does not have variant constructor " + *name;
}

// One key of a record: its name and a type-erased reader that receives the record, the child value
// and the child's full key path for messages.
template <class Record>
struct Field {
  std::string_view name;
  std::function<Error(Record&, const ConfigValue&, const std::string&)> read;
};

// Binds a member pointer, so the field tables need no lambda per key; boolean_field and text_field
// below do the same.
template <class Record>
Field<Record> unsigned_field(std::string_view name, std::uint64_t Record::*member) {
  return {name, [member](Record& record, const ConfigValue& value, const std::string& key) {
            return read_unsigned(record.*member, value, key);
          }};
}

template <class Record>
Field<Record> boolean_field(std::string_view name, bool Record::*member) {
  return {name, [member](Record& record, const ConfigValue& value, const std::string& key) {
            return read_boolean(record.*member, value, key);
          }};
}

template <class Record>
Field<Record> text_field(std::string_view name, std::string Record::*member) {
  return {name, [member](Record& record, const ConfigValue& value, const std::string& key) {
            return read_text(record.*member, value, key);
          }};
}

// Describes a record for error texts: expecting names it when the value is of a wrong kind, and
// sequence_expecting when a list is too short.
struct RecordShape {
  std::string_view expecting;
  // Leading fields that have no default.
  std::size_t required = 0;
  std::string_view sequence_expecting;
};

template <class Record>
Error read_record(Record& record, const ConfigValue& value, const std::string& path, const RecordShape& shape,
                  const std::vector<Field<Record>>& fields) {
  // Table form: each key is matched by a linear scan of fields. std::map visits keys in sorted
  // order, so if both "http_addr" and "backend_grpc" are wrong, the error names "backend_grpc".
  if (value.kind == ConfigValue::Kind::table) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [name, child] : value.table) {
      for (std::size_t index = 0; index < fields.size(); ++index) {
        if (fields[index].name != name) continue;
        if (auto error = fields[index].read(record, child, child_path(path, name))) return error;
        seen[index] = true;
        break;
      }
    }
    // Only the first required entries must appear, so the field order matters; the error names the
    // field without its path.
    for (std::size_t index = 0; index < shape.required; ++index) {
      if (!seen[index]) return "missing field `" + std::string(fields[index].name) + "`";
    }
    return std::nullopt;
  }
  // List form: elements fill fields by position. With 12 fields and 4 required, a list of 3 fails
  // the length check, and a list of 14 reads 12 elements and ignores 2.
  if (value.kind == ConfigValue::Kind::list) {
    if (value.list.size() < shape.required) {
      return "invalid length " + std::to_string(value.list.size()) + ", expected " +
             std::string(shape.sequence_expecting);
    }
    const std::size_t count = std::min(value.list.size(), fields.size());
    for (std::size_t index = 0; index < count; ++index) {
      if (auto error = fields[index].read(record, value.list[index], element_path(path, index))) return error;
    }
    return std::nullopt;
  }
  // Any other kind, nil included, is refused, so a section written as null fails rather than
  // keeping its defaults.
  return "invalid type: " + describe_found_value_for_record(value) + ", expected " + std::string(shape.expecting);
}

// Binds a nested section's member to its reader, so the section is read into the already defaulted
// member and its unset keys keep their defaults.
template <class Record, class Section>
Field<Record> section_field(std::string_view name, Section Record::*member,
                            Error (*read_section)(Section&, const ConfigValue&, const std::string&)) {
  return {name, [member, read_section](Record& record, const ConfigValue& value, const std::string& key) {
            return read_section(record.*member, value, key);
          }};
}

Error read_grpc(GrpcConfig& section, const ConfigValue& value, const std::string& path) {
  using R = GrpcConfig;
  // Built once on the first call (function-local statics are initialised once, even under
  // concurrent calls); the entry order is the position order of the list form.
  static const std::vector<Field<R>> fields = {
      unsigned_field("connect_timeout_secs", &R::connect_timeout_secs),
      unsigned_field("timeout_secs", &R::timeout_secs),
      unsigned_field("tcp_keepalive_secs", &R::tcp_keepalive_secs),
      unsigned_field("http2_keepalive_secs", &R::http2_keepalive_secs),
      boolean_field("keep_alive_while_idle", &R::keep_alive_while_idle),
      unsigned_field("concurrency_limit", &R::concurrency_limit),
      boolean_field("tcp_nodelay", &R::tcp_nodelay),
      Field<R>{"compression", [](R& record, const ConfigValue& child,
                                 const std::string& key) { return read_compression(record.compression, child, key); }},
      text_field("tls_ca_file", &R::tls_ca_file),
  };
  // With required 0, every key is optional and the length check never fires, so the empty
  // sequence_expecting is never shown; the other sections use the same shape.
  return read_record(section, value, path, {"struct GrpcConfig", 0, {}}, fields);
}

Error read_flush(FlushConfig& section, const ConfigValue& value, const std::string& path) {
  using R = FlushConfig;
  static const std::vector<Field<R>> fields = {
      unsigned_field("assignment_flush_secs", &R::assignment_flush_secs),
      unsigned_field("evaluation_flush_secs", &R::evaluation_flush_secs),
      unsigned_field("evaluation_event_queue_capacity", &R::evaluation_event_queue_capacity),
      unsigned_field("assignment_flush_batch_size", &R::assignment_flush_batch_size),
      unsigned_field("assignment_queue_capacity", &R::assignment_queue_capacity),
      unsigned_field("evaluation_flush_batch_size", &R::evaluation_flush_batch_size),
      unsigned_field("assignment_queue_max_bytes", &R::assignment_queue_max_bytes),
      unsigned_field("evaluation_event_queue_max_bytes", &R::evaluation_event_queue_max_bytes),
  };
  return read_record(section, value, path, {"struct FlushConfig", 0, {}}, fields);
}

Error read_retry(RetryConfig& section, const ConfigValue& value, const std::string& path) {
  using R = RetryConfig;
  static const std::vector<Field<R>> fields = {
      unsigned_field("base_delay_ms", &R::base_delay_ms),
      unsigned_field("max_attempts", &R::max_attempts),
      unsigned_field("stream_initial_delay_secs", &R::stream_initial_delay_secs),
      unsigned_field("stream_max_delay_secs", &R::stream_max_delay_secs),
  };
  return read_record(section, value, path, {"struct RetryConfig", 0, {}}, fields);
}

Error read_cache(CacheConfig& section, const ConfigValue& value, const std::string& path) {
  using R = CacheConfig;
  static const std::vector<Field<R>> fields = {
      unsigned_field("max_capacity", &R::max_capacity),
      unsigned_field("client_ttl_secs", &R::client_ttl_secs),
      unsigned_field("client_max_capacity", &R::client_max_capacity),
      unsigned_field("assignment_max_capacity", &R::assignment_max_capacity),
      unsigned_field("assignment_time_to_idle_secs", &R::assignment_time_to_idle_secs),
      unsigned_field("assignment_max_bytes", &R::assignment_max_bytes),
  };
  return read_record(section, value, path, {"struct CacheConfig", 0, {}}, fields);
}

Error read_resilience(ResilienceConfig& section, const ConfigValue& value, const std::string& path) {
  using R = ResilienceConfig;
  static const std::vector<Field<R>> fields = {
      unsigned_field("client_stale_if_error_secs", &R::client_stale_if_error_secs),
      unsigned_field("ready_max_age_secs", &R::ready_max_age_secs),
  };
  return read_record(section, value, path, {"struct ResilienceConfig", 0, {}}, fields);
}

Error read_snapshot(SnapshotConfig& section, const ConfigValue& value, const std::string& path) {
  using R = SnapshotConfig;
  static const std::vector<Field<R>> fields = {
      text_field("dir", &R::dir),
      unsigned_field("write_interval_secs", &R::write_interval_secs),
      text_field("bootstrap", &R::bootstrap),
      Field<R>{"trusted_keys", [](R& record, const ConfigValue& child,
                                  const std::string& key) { return read_text_list(record.trusted_keys, child, key); }},
      unsigned_field("startup_wait_secs", &R::startup_wait_secs),
      unsigned_field("max_age_secs", &R::max_age_secs),
  };
  return read_record(section, value, path, {"struct SnapshotConfig", 0, {}}, fields);
}

Error read_relay(RelayConfig& section, const ConfigValue& value, const std::string& path) {
  using R = RelayConfig;
  static const std::vector<Field<R>> fields = {
      boolean_field("enabled", &R::enabled),
      text_field("grpc_addr", &R::grpc_addr),
      boolean_field("serve_http", &R::serve_http),
      text_field("tls_cert_file", &R::tls_cert_file),
      text_field("tls_key_file", &R::tls_key_file),
      boolean_field("allow_insecure", &R::allow_insecure),
      unsigned_field("max_children", &R::max_children),
  };
  return read_record(section, value, path, {"struct RelayConfig", 0, {}}, fields);
}

Error read_edge(EdgeConfig& config, const ConfigValue& value) {
  using R = EdgeConfig;
  // The first four entries are the required ones counted by the shape below, so they must stay
  // first; node_id uses the optional reader.
  static const std::vector<Field<R>> fields = {
      text_field("backend_grpc", &R::backend_grpc),
      text_field("http_addr", &R::http_addr),
      text_field("client_id", &R::client_id),
      text_field("client_secret", &R::client_secret),
      Field<R>{"node_id", [](R& record, const ConfigValue& child,
                             const std::string& key) { return read_optional_text(record.node_id, child, key); }},
      section_field("grpc", &R::grpc, &read_grpc),
      section_field("flush", &R::flush, &read_flush),
      section_field("retry", &R::retry, &read_retry),
      section_field("cache", &R::cache, &read_cache),
      section_field("resilience", &R::resilience, &read_resilience),
      section_field("snapshot", &R::snapshot, &read_snapshot),
      section_field("relay", &R::relay, &read_relay),
  };
  // The root has an empty path, so top-level keys are named bare in messages.
  return read_record(config, value, std::string(), {"struct EdgeConfig", 4, "struct EdgeConfig with 12 elements"},
                     fields);
}

}  // namespace

// On failure the partly filled config is dropped and only the first error's text is returned; on
// success the error text is empty.
DeserializeResult deserialize_edge_config(const ConfigValue& root) {
  EdgeConfig config;
  if (auto error = read_edge(config, root)) return {std::nullopt, std::move(*error)};
  return {std::move(config), {}};
}

}  // namespace quennet::config
