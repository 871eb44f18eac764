#include "state/evaluation_event_encoding.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#include "evaluator/json_writer.hpp"
#include "proto/wire.hpp"
#include "state/detail/event_encoding_scratch.hpp"

namespace quennet::state {

namespace {

// A node's share besides its texts: what a boost::json value or an object member costs in memory,
// roughly, so that a context of many tiny values still weighs what it holds.
constexpr std::uint64_t json_node_bytes = 24;

}  // namespace

std::uint64_t estimated_json_bytes(const boost::json::value& root) {
  // Attributes are mostly scalars: weigh those without building a stack (this runs per request).
  if (root.is_string()) return json_node_bytes + root.get_string().size();
  if (!root.is_array() && !root.is_object()) return json_node_bytes;
  std::uint64_t total = 0;
  // An explicit stack: a deeply nested attribute must not cost stack depth here.
  boost::container::small_vector<const boost::json::value*, 16> pending{&root};
  while (!pending.empty()) {
    const boost::json::value* value = pending.back();
    pending.pop_back();
    total += json_node_bytes;
    switch (value->kind()) {
      case boost::json::kind::string: total += value->get_string().size(); break;
      case boost::json::kind::array:
        for (const auto& element : value->get_array()) pending.push_back(&element);
        break;
      case boost::json::kind::object:
        for (const auto& member : value->get_object()) {
          total += member.key().size();
          pending.push_back(&member.value());
        }
        break;
      default: break;
    }
  }
  return total;
}
EvaluationEventView view_of(const QueuedEvaluationEvent& event) noexcept {
  EvaluationEventView view;
  view.feature_key = event.feature_key;
  view.environment_id = event.environment_id;
  view.targeting_key = event.context.targeting_key;
  view.attributes = &event.context.attributes;
  if (event.user_context) view.user_context = *event.user_context;
  if (event.variant) view.variant = *event.variant;
  if (event.variant_value) view.variant_value = &*event.variant_value;
  view.evaluated_at = event.evaluated_at;
  view.evaluation_result = event.evaluation_result;
  view.prior_assignment = event.prior_assignment;
  view.origin = event.origin;
  return view;
}

namespace {

// Field numbers of the backend's FeatureEvaluationEvent and Context; empty texts, false and 0 are
// left out as the codec leaves them out.
enum EventField : std::uint32_t {
  feature_key_field = 1,
  environment_id_field = 2,
  client_id_field = 3,
  client_secret_field = 4,
  evaluation_result_field = 5,
  evaluation_context_field = 6,
  user_context_field = 7,
  evaluated_at_field = 8,
  prior_assignment_field = 9,
  variant_field = 10,
  variant_value_field = 11,
  source_field = 12,
};
constexpr std::uint32_t context_key_field = 1;
constexpr std::uint32_t context_value_field = 2;

bool is_scalar(const boost::json::value& value) noexcept { return !value.is_array() && !value.is_object(); }

// The engine's compact JSON text of the value. Flat arrays and small flat objects, the usual
// variant values, are written here without the engine writer's working storage; what they give is
// the same text.
void write_value_text(std::string& out, const boost::json::value& value) {
  constexpr std::size_t flat_members = 16;
  if (value.is_array()) {
    const auto& array = value.get_array();
    if (std::all_of(array.begin(), array.end(), is_scalar)) {
      out += '[';
      for (std::size_t index = 0; index < array.size(); ++index) {
        if (index > 0) out += ',';
        evaluator::write_json_value(out, array[index]);
      }
      out += ']';
      return;
    }
  } else if (value.is_object()) {
    const auto& object = value.get_object();
    if (object.size() <= flat_members &&
        std::all_of(object.begin(), object.end(), [](const auto& member) { return is_scalar(member.value()); })) {
      std::array<const boost::json::key_value_pair*, flat_members> members{};
      std::size_t count = 0;
      for (const auto& member : object) members[count++] = &member;
      // Names in ascending byte order, as the engine's writer orders them.
      std::sort(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(count),
                [](const boost::json::key_value_pair* left, const boost::json::key_value_pair* right) {
                  return std::string_view(left->key().data(), left->key().size()) <
                         std::string_view(right->key().data(), right->key().size());
                });
      out += '{';
      for (std::size_t index = 0; index < count; ++index) {
        if (index > 0) out += ',';
        evaluator::write_json_string(out, std::string_view(members[index]->key().data(), members[index]->key().size()));
        out += ':';
        evaluator::write_json_value(out, members[index]->value());
      }
      out += '}';
      return;
    }
  }
  evaluator::write_json_value(out, value);
}

// The bytes that Writer writes for the same steps, counted.
class Counter {
 public:
  void key(std::uint32_t field, proto::WireType) noexcept { size_ += proto::key_len(field); }
  void varint(std::uint64_t value) noexcept { size_ += proto::varint_len(value); }
  void bytes(std::string_view text) noexcept { size_ += text.size(); }
  std::size_t size() const noexcept { return size_; }

 private:
  std::size_t size_ = 0;
};

// An event is written in one pass into a buffer that surely holds it, then copied into the event: no
// field is counted beforehand.
class Writer {
 public:
  explicit Writer(char* out) noexcept : out_(reinterpret_cast<std::uint8_t*>(out)) {}
  void key(std::uint32_t field, proto::WireType type) noexcept { varint(proto::make_key(field, type)); }
  void varint(std::uint64_t value) noexcept { out_ = proto::write_varint(out_, value); }
  void bytes(std::string_view text) noexcept {
    if (!text.empty()) std::memcpy(out_, text.data(), text.size());
    out_ += text.size();
  }
  std::size_t written(const char* start) const noexcept {
    return static_cast<std::size_t>(out_ - reinterpret_cast<const std::uint8_t*>(start));
  }
  // A message field of two text fields whose keys are one byte each, both texts not empty and
  // shorter than 124 bytes together, so that each of the three lengths is one byte: the usual
  // attribute of a context, written without the steps of the general case.
  void short_text_pair(std::uint8_t key, std::uint8_t first_key, std::string_view first, std::uint8_t second_key,
                       std::string_view second) noexcept {
    std::uint8_t* out = out_;
    out[0] = key;
    out[1] = static_cast<std::uint8_t>(4 + first.size() + second.size());
    out[2] = first_key;
    out[3] = static_cast<std::uint8_t>(first.size());
    std::memcpy(out + 4, first.data(), first.size());
    out += 4 + first.size();
    out[0] = second_key;
    out[1] = static_cast<std::uint8_t>(second.size());
    std::memcpy(out + 2, second.data(), second.size());
    out_ = out + 2 + second.size();
  }

 private:
  std::uint8_t* out_;
};

template <class Out>
void text_field(Out& out, std::uint32_t field, std::string_view text) noexcept {
  if (text.empty()) return;
  out.key(field, proto::WireType::LengthDelimited);
  out.varint(text.size());
  out.bytes(text);
}

template <class Out>
void number_field(Out& out, std::uint32_t field, std::uint64_t value) noexcept {
  if (value == 0) return;
  out.key(field, proto::WireType::Varint);
  out.varint(value);
}

std::size_t text_field_len(std::uint32_t field, std::string_view text) noexcept {
  return text.empty() ? 0 : proto::key_len(field) + proto::varint_len(text.size()) + text.size();
}

constexpr std::uint8_t one_byte_key(std::uint32_t field, proto::WireType type) noexcept {
  static_assert(proto::key_len(evaluation_context_field) == 1 && proto::key_len(context_key_field) == 1 &&
                proto::key_len(context_value_field) == 1);
  return static_cast<std::uint8_t>(proto::make_key(field, type));
}

template <class Out>
[[gnu::noinline]] void general_context_field(Out& out, std::string_view name, std::string_view text) noexcept {
  out.key(evaluation_context_field, proto::WireType::LengthDelimited);
  out.varint(text_field_len(context_key_field, name) + text_field_len(context_value_field, text));
  text_field(out, context_key_field, name);
  text_field(out, context_value_field, text);
}

// Inlined where it is written: an event has several attributes, and the short ones cost little
// more than a call's own steps.
template <class Out>
[[gnu::always_inline]] inline void context_field(Out& out, std::string_view name, std::string_view text) noexcept {
  if constexpr (std::is_same_v<Out, Writer>) {
    if (!name.empty() && !text.empty() && name.size() + text.size() < 124) {
      constexpr auto delimited = proto::WireType::LengthDelimited;
      out.short_text_pair(one_byte_key(evaluation_context_field, delimited), one_byte_key(context_key_field, delimited),
                          name, one_byte_key(context_value_field, delimited), text);
      return;
    }
  }
  general_context_field(out, name, text);
}

// The texts of the values that are neither strings nor booleans: written once before both passes,
// one after the other, in the order the passes meet them.
struct ValueTexts {
  std::string& texts;
  boost::container::small_vector<std::size_t, 8> lengths;

  void add(const boost::json::value& value) {
    const std::size_t before = texts.size();
    write_value_text(texts, value);
    lengths.push_back(texts.size() - before);
  }
};

class ValueTextReader {
 public:
  explicit ValueTextReader(const ValueTexts& texts) noexcept : texts_(texts) {}
  std::string_view next() noexcept {
    const std::size_t length = texts_.lengths[index_++];
    const std::string_view text(texts_.texts.data() + offset_, length);
    offset_ += length;
    return text;
  }

 private:
  const ValueTexts& texts_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
};

template <class Out>
void tail_fields(Out& out, const EvaluationEventView& event, const ValueTexts& texts) noexcept {
  ValueTextReader rendered(texts);
  number_field(out, evaluation_result_field, event.evaluation_result ? 1 : 0);
  context_field(out, "bucketingKey", event.targeting_key);
  if (event.attributes) {
    for (const auto& member : *event.attributes) {
      const std::string_view name(member.key().data(), member.key().size());
      const boost::json::value& value = member.value();
      switch (value.kind()) {
        case boost::json::kind::bool_: context_field(out, name, value.get_bool() ? "true" : "false"); break;
        case boost::json::kind::string:
          context_field(out, name, std::string_view(value.get_string().data(), value.get_string().size()));
          break;
        default: context_field(out, name, rendered.next()); break;
      }
    }
  }
  text_field(out, user_context_field, event.user_context);
  number_field(out, evaluated_at_field, static_cast<std::uint64_t>(unix_now_ms(event.evaluated_at)));
  number_field(out, prior_assignment_field, event.prior_assignment ? 1 : 0);
  text_field(out, variant_field, event.variant);
  if (event.variant_value) {
    text_field(out, variant_value_field,
               event.variant_value_text.empty() ? rendered.next() : event.variant_value_text);
  }
  number_field(out, source_field, event.origin == 0 ? 1 : 2);
}

}  // namespace

// Every answered evaluation is encoded here, on the HTTP worker. One pass into a buffer that surely
// holds the event, no field counted beforehand, and a stored assignment's value text reused instead
// of writing the value again: 772 instructions instead of 1958 for an event with an object variant
// (callgrind). It relies on `bound` covering every byte the writer writes: a field added to
// tail_fields adds its share to `bound` too.
detail::ScratchEncoding detail::encode_in_scratch(const EvaluationEventView& event) {
  // Numbers in their usual decimal form; null, arrays and objects as compact JSON text; the variant
  // value as JSON text. Written into the thread's scratch buffers, kept between events.
  thread_local std::string value_scratch;
  thread_local std::string encoded_scratch;
  // One huge event must not keep its buffers on the thread for good: what it grew goes at the next.
  constexpr std::size_t kept_capacity = 64 * 1024;
  if (value_scratch.capacity() > kept_capacity) std::string().swap(value_scratch);
  if (encoded_scratch.capacity() > kept_capacity) std::string().swap(encoded_scratch);

  value_scratch.clear();
  ValueTexts texts{value_scratch, {}};
  constexpr std::size_t field_bound = 11;  // a key and a length at most
  std::size_t bound = 2 * field_bound + event.feature_key.size() + event.environment_id.size();
  bound += 4 * field_bound;  // the numbers
  bound += 3 * field_bound + std::string_view("bucketingKey").size() + event.targeting_key.size();
  bound += 3 * field_bound + event.user_context.size() + event.variant.size() + event.variant_value_text.size();
  if (event.attributes) {
    for (const auto& member : *event.attributes) {
      const boost::json::value& value = member.value();
      bound += 3 * field_bound + member.key().size();
      if (value.is_string()) {
        bound += value.get_string().size();
      } else if (value.is_bool()) {
        bound += 5;
      } else {
        texts.add(value);
      }
    }
  }
  if (event.variant_value && event.variant_value_text.empty()) texts.add(*event.variant_value);
  bound += value_scratch.size();

  if (encoded_scratch.size() < bound) encoded_scratch.resize(bound);
  Writer writer(encoded_scratch.data());
  text_field(writer, feature_key_field, event.feature_key);
  text_field(writer, environment_id_field, event.environment_id);
  detail::ScratchEncoding encoded;
  encoded.head_size = writer.written(encoded_scratch.data());
  tail_fields(writer, event, texts);
  encoded.bytes = std::string_view(encoded_scratch.data(), writer.written(encoded_scratch.data()));
  return encoded;
}

EncodedEvaluationEvent::EncodedEvaluationEvent(const EvaluationEventView& event) {
  const detail::ScratchEncoding encoded = detail::encode_in_scratch(event);
  assign(encoded.bytes, encoded.head_size);
}

void EncodedEvaluationEvent::assign(std::string_view bytes, std::size_t head_size) {
  bytes_.assign(bytes.data(), bytes.data() + bytes.size());
  head_size_ = head_size;
}

std::string encoded_event_credentials(std::string_view client_id, std::string_view client_secret) {
  Counter counter;
  text_field(counter, client_id_field, client_id);
  text_field(counter, client_secret_field, client_secret);
  std::string out(counter.size(), '\0');
  Writer writer(out.data());
  text_field(writer, client_id_field, client_id);
  text_field(writer, client_secret_field, client_secret);
  return out;
}
}  // namespace quennet::state
