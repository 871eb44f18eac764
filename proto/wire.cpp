/*
 * Reads and writes the Protobuf wire format. Reader walks a borrowed byte range, decoding varints,
 * keys, checked lengths and little-endian fixed64 values, and moves its cursor past each one. The
 * free read_* functions take the wire type from a key the caller has already read, check it, and
 * then decode one value. skip_field consumes fields the caller does not know, recursing into
 * groups and spending the depth budget. Every step reports through DecodeStatus, and the append_*
 * functions write the matching encoding onto a std::string.
 */
#include "proto/wire.hpp"

#include <bit>

#include "common/utf8.hpp"

namespace quennet::proto {

// All six enumerators have a case, so "Unknown" is reached only by a value cast into WireType from
// outside that range.
std::string_view wire_type_name(WireType wire_type) noexcept {
    switch (wire_type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
    }
    return "Unknown";
}

// Pairs print in the order of fields_, which within() fills innermost first, so the innermost
// field is named right after the prefix.
std::string DecodeFailure::text() const {
    std::string text = "failed to decode Protobuf message: ";
    for (const Field& pair : fields_) {
        text.append(pair.message);
        text.push_back('.');
        text.append(pair.field);
        text.append(": ");
    }
    text.append(description_);
    return text;
}

// Reached from read_varint when the input is empty or the first byte has its high bit set. Each
// byte adds its low seven bits at shift 7*index until a byte below 0x80 ends the value: 0xAC 0x02
// gives 0x2C + (2 << 7) = 300. On every failure, value is left untouched.
DecodeStatus Reader::read_long_varint(std::uint64_t& value) {
    std::uint64_t result = 0;
    for (unsigned index = 0; index < 10; ++index) {
        if (cursor_ == end_) return DecodeStatus::fail("invalid varint");
        const std::uint8_t byte = *cursor_++;
        result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * index);
        if (byte < 0x80) {
            // The tenth byte carries only the top bit of a 64-bit value.
            if (index == 9 && byte > 1) return DecodeStatus::fail("invalid varint");
            value = result;
            return {};
        }
    }
    return DecodeStatus::fail("invalid varint");
}

DecodeStatus Reader::read_key(std::uint32_t& field_number, WireType& wire_type) {
    std::uint64_t key = 0;
    if (auto status = read_varint(key); !status.ok()) return status;
    // The low three bits are the wire type and the rest is the field number: 0x12 is field 2,
    // LengthDelimited. Because the key fits in 32 bits, field numbers run from 1 to 2^29 - 1.
    if (key > 0xFFFFFFFFu) return DecodeStatus::fail("invalid key value: " + std::to_string(key));
    const std::uint64_t wire_value = key & 0x07;
    if (wire_value > 5) return DecodeStatus::fail("invalid wire type value: " + std::to_string(wire_value));
    field_number = static_cast<std::uint32_t>(key >> 3);
    if (field_number == 0) return DecodeStatus::fail("invalid tag value: 0");
    wire_type = static_cast<WireType>(wire_value);
    return {};
}

DecodeStatus Reader::read_length(std::size_t& length) {
    std::uint64_t value = 0;
    if (auto status = read_varint(value); !status.ok()) return status;
    // The check runs on the 64-bit value before narrowing, so a huge length cannot wrap into a
    // small one. Once it passes, the caller may advance by length without checking again.
    if (value > remaining()) return DecodeStatus::fail("buffer underflow");
    length = static_cast<std::size_t>(value);
    return {};
}

DecodeStatus Reader::read_fixed64(std::uint64_t& value) {
    if (remaining() < 8) return DecodeStatus::fail("buffer underflow");
    std::uint64_t result = 0;
    // Byte 0 is the least significant, so the result does not depend on host byte order.
    for (unsigned index = 0; index < 8; ++index) result |= static_cast<std::uint64_t>(cursor_[index]) << (8 * index);
    cursor_ += 8;
    value = result;
    return {};
}

DecodeStatus check_wire_type(WireType expected, WireType actual) {
    if (expected == actual) return {};
    std::string description = "invalid wire type: ";
    description.append(wire_type_name(actual));
    description.append(" (expected ");
    description.append(wire_type_name(expected));
    description.push_back(')');
    return DecodeStatus::fail(std::move(description));
}

DecodeStatus skip_field(WireType wire_type, std::uint32_t field_number, Reader& reader, std::uint32_t depth_budget) {
    // The budget is checked on every call, scalars included, so even a plain varint fails at
    // budget 0.
    if (depth_budget == 0) return DecodeStatus::fail("recursion limit reached");
    std::uint64_t length = 0;
    switch (wire_type) {
    // The Varint and group cases consume their bytes directly and leave length at 0, so the shared
    // check and advance after the switch do nothing for them.
    case WireType::Varint: {
        std::uint64_t ignored = 0;
        if (auto status = reader.read_varint(ignored); !status.ok()) return status;
        break;
    }
    case WireType::ThirtyTwoBit: length = 4; break;
    case WireType::SixtyFourBit: length = 8; break;
    case WireType::LengthDelimited:
        // The length stays 64-bit here and is bounded by remaining() after the switch, before any
        // narrowing.
        if (auto status = reader.read_varint(length); !status.ok()) return status;
        break;
    case WireType::StartGroup:
        // Keys are read until an EndGroup key, and nested fields, nested groups included, are
        // skipped with one level less budget. A start at field 5 closed by an end at field 6
        // fails.
        for (;;) {
            std::uint32_t inner_number = 0;
            WireType inner_wire_type = WireType::Varint;
            if (auto status = reader.read_key(inner_number, inner_wire_type); !status.ok()) return status;
            if (inner_wire_type == WireType::EndGroup) {
                if (inner_number != field_number) return DecodeStatus::fail("unexpected end group tag");
                break;
            }
            if (auto status = skip_field(inner_wire_type, inner_number, reader, depth_budget - 1); !status.ok()) {
                return status;
            }
        }
        break;
    // Only an EndGroup outside any open group gets here, because the loop above consumes the ends
    // of open groups.
    case WireType::EndGroup: return DecodeStatus::fail("unexpected end group tag");
    }
    if (length > reader.remaining()) return DecodeStatus::fail("buffer underflow");
    reader.advance(static_cast<std::size_t>(length));
    return {};
}

namespace {

DecodeStatus read_delimited(WireType wire_type, Reader& reader, std::string_view& bytes) {
    if (wire_type != WireType::LengthDelimited) return check_wire_type(WireType::LengthDelimited, wire_type);
    std::size_t length = 0;
    if (auto status = reader.read_length(length); !status.ok()) return status;
    // The view points into the reader's input, not a copy, and is valid only as long as that input
    // is.
    bytes = std::string_view(reinterpret_cast<const char*>(reader.cursor()), length);
    reader.advance(length);
    return {};
}

DecodeStatus read_varint_value(WireType wire_type, Reader& reader, std::uint64_t& raw) {
    if (wire_type != WireType::Varint) return check_wire_type(WireType::Varint, wire_type);
    return reader.read_varint(raw);
}

}  // namespace

DecodeStatus read_string(WireType wire_type, Reader& reader, std::string& value) {
    std::string_view bytes;
    if (auto status = read_delimited(wire_type, reader, bytes); !status.ok()) return status;
    // Validation comes before assign, so on a non-UTF-8 payload value keeps its previous contents.
    if (!common::is_valid_utf8(bytes)) return DecodeStatus::fail("invalid string value: data is not UTF-8 encoded");
    value.assign(bytes);
    return {};
}

DecodeStatus read_bytes(WireType wire_type, Reader& reader, std::string& value) {
    std::string_view bytes;
    if (auto status = read_delimited(wire_type, reader, bytes); !status.ok()) return status;
    value.assign(bytes);
    return {};
}

DecodeStatus read_bool(WireType wire_type, Reader& reader, bool& value) {
    std::uint64_t raw = 0;
    if (auto status = read_varint_value(wire_type, reader, raw); !status.ok()) return status;
    value = raw != 0;
    return {};
}

DecodeStatus read_int32(WireType wire_type, Reader& reader, std::int32_t& value) {
    std::uint64_t raw = 0;
    if (auto status = read_varint_value(wire_type, reader, raw); !status.ok()) return status;
    // The low 32 bits recover negatives sent as sign-extended 64-bit varints: -1 arrives as
    // 0xFFFFFFFFFFFFFFFF and becomes 0xFFFFFFFF, which is -1.
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
    return {};
}

DecodeStatus read_int64(WireType wire_type, Reader& reader, std::int64_t& value) {
    std::uint64_t raw = 0;
    if (auto status = read_varint_value(wire_type, reader, raw); !status.ok()) return status;
    // The bit pattern is kept, so raw values of 2^63 and above become negative.
    value = static_cast<std::int64_t>(raw);
    return {};
}

DecodeStatus read_double(WireType wire_type, Reader& reader, double& value) {
    if (wire_type != WireType::SixtyFourBit) return check_wire_type(WireType::SixtyFourBit, wire_type);
    std::uint64_t raw = 0;
    if (auto status = reader.read_fixed64(raw); !status.ok()) return status;
    value = std::bit_cast<double>(raw);
    return {};
}

void append_varint(std::string& buffer, std::uint64_t value) {
    // Ten bytes hold any 64-bit value, since ceil(64 / 7) = 10.
    std::uint8_t bytes[10];
    const std::uint8_t* end = write_varint(bytes, value);
    buffer.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(end - bytes));
}

void append_key(std::string& buffer, std::uint32_t field_number, WireType wire_type) {
    // Field numbers up to 15 give a one-byte key: field 2 with LengthDelimited is 0x12.
    append_varint(buffer, make_key(field_number, wire_type));
}

void append_length_delimited(std::string& buffer, std::uint32_t field_number, std::string_view bytes) {
    append_key(buffer, field_number, WireType::LengthDelimited);
    append_varint(buffer, bytes.size());
    buffer.append(bytes);
}

}  // namespace quennet::proto
