#include "rpc/detail/decoded_bound.hpp"

#include <cstdint>

#include "proto/wire.hpp"

namespace quennet::rpc::detail {

// Counts the length-delimited fields of `bytes` read as a message and, with `nested`, those inside
// each of them; stops where the bytes stop reading as fields (a decode stops there too, after
// what was counted).
FieldCounts count_length_delimited(std::string_view bytes, bool nested) {
  FieldCounts counts;
  proto::Reader reader(bytes);
  while (!reader.empty()) {
    std::uint32_t field_number = 0;
    proto::WireType wire_type = proto::WireType::Varint;
    if (!reader.read_key(field_number, wire_type).ok()) break;
    if (wire_type != proto::WireType::LengthDelimited) {
      if (!proto::skip_field(wire_type, field_number, reader, proto::recursion_limit).ok()) break;
      continue;
    }
    std::size_t length = 0;
    if (!reader.read_length(length).ok()) break;
    ++counts.fields;
    if (nested) {
      const auto* start = reinterpret_cast<const char*>(reader.cursor());
      counts.nested_fields += count_length_delimited(std::string_view(start, length), false).fields;
    }
    reader.advance(length);
  }
  return counts;
}

}  // namespace quennet::rpc::detail
