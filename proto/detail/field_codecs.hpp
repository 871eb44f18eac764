/*
 * Serializes the plain message structs to and from the protobuf wire format. Each member pointer
 * becomes a FieldEntry whose three function pointers are picked at compile time from the member's
 * type. Encoding takes two passes over the same tables. First body_len measures and records each
 * nested body's length in BodySizes. Then write_body emits the bytes and reads those lengths back
 * through next() in the same order, so the message must not change between the passes and the
 * buffer must hold the measured length. On decoding, merge_nested hands every inner field to
 * merge_known_field, which finds the entry by number or skips the field.
 */
#pragma once
// One field table per message drives encoding, sizing, decoding and merging. Each entry
// carries the field number, the field name used in failure texts and three functions made
// for that member's type, so a message's operations are a loop over its table. Private to the
// codec's sources.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "proto/codec.hpp"

namespace quennet::corvel::detail {

using proto::make_key;
using proto::varint_len;
using proto::write_varint;

// Holds plain function pointers instead of templates, so the entries of one message, each built
// for a different member type, fit one constexpr std::array and the loops below need no knowledge
// of those types.
struct FieldEntry {
    // Compared with decoded field numbers in merge_known_field; the first entry with a matching
    // number wins, so numbers are expected to be unique within a table.
    std::uint32_t number;
    // Passed to DecodeStatus::within together with the table's name, so a decoding failure reports
    // the field it happened in.
    std::string_view name;
    // Records the lengths of nested bodies in `sizes` when given.
    std::size_t (*encoded_len)(const void* message, BodySizes* sizes);
    // Takes the lengths of nested bodies from `sizes`, as the measuring pass recorded them.
    std::uint8_t* (*write)(const void* message, std::uint8_t* out, BodySizes& sizes);
    // Receives the wire type exactly as read, and each codec checks it; depth_budget is handed on
    // to nested merges and to unknown-field skipping.
    DecodeStatus (*merge)(void* message, WireType wire_type, Reader& reader, std::uint32_t depth_budget);
};

// Declared only: every message type needs an explicit specialization providing `name` and
// `fields`, otherwise body_len, write_body and merge_known_field fail to compile for it.
template <class M>
struct Table;

// Gives the body alone, without key or length prefix; with sizes null nothing is recorded, which
// suffices to size a message but leaves no lengths for a later write_body.
template <class M>
std::size_t body_len(const M& message, BodySizes* sizes = nullptr) {
    std::size_t length = 0;
    // Each entry reports 0 when it would write nothing, so the sum matches exactly the bytes
    // write_body produces for the same message.
    for (const FieldEntry& field : Table<M>::fields) length += field.encoded_len(&message, sizes);
    return length;
}

// Writes the fields in table order; out must have room for body_len bytes, and sizes must come
// from a body_len call with sizes given on this same, unchanged message.
template <class M>
std::uint8_t* write_body(const M& message, std::uint8_t* out, BodySizes& sizes) {
    for (const FieldEntry& field : Table<M>::fields) out = field.write(&message, out, sizes);
    return out;
}

// Finds the entry by a linear scan of the table; a failure from a matching entry is annotated with
// the message name and field name before it is returned.
template <class M>
DecodeStatus merge_known_field(M& message, std::uint32_t field_number, WireType wire_type, Reader& reader,
                               std::uint32_t depth_budget) {
    for (const FieldEntry& field : Table<M>::fields) {
        if (field.number == field_number) {
            return field.merge(&message, wire_type, reader, depth_budget).within(Table<M>::name, field.name);
        }
    }
    // No entry matched: the occurrence is consumed and dropped, and nothing stores it, so a
    // re-encoded message lacks values of unknown numbers.
    return proto::skip_field(wire_type, field_number, reader, depth_budget);
}

// Merges the inner fields into the message as it stands, without clearing it first, so a nested
// message seen twice combines both occurrences.
template <class M>
DecodeStatus merge_nested(M& message, WireType wire_type, Reader& reader, std::uint32_t depth_budget) {
    return proto::merge_length_delimited(
        wire_type, reader, depth_budget,
        [&message](std::uint32_t field_number, WireType field_wire_type, Reader& inner, std::uint32_t inner_budget) {
            return merge_known_field(message, field_number, field_wire_type, inner, inner_budget);
        });
}

// Returns the whole field: key, varint length prefix and body. Example: key_length 1 and a
// 200-byte body give 1 + 2 + 200 = 203, since 200 needs two varint bytes.
template <class M>
std::size_t nested_field_len(std::size_t key_length, const M& message, BodySizes* sizes) {
    std::size_t body = 0;
    if (sizes == nullptr) {
        body = body_len(message);
    } else {
        // The slot opens before the inner fields are measured, so an outer body's length comes
        // ahead of its children's, the order in which write_nested_field writes each prefix before
        // its body.
        const std::size_t slot = sizes->open();
        body = body_len(message, sizes);
        sizes->close(slot, body);
    }
    return key_length + varint_len(body) + body;
}

template <class M>
std::uint8_t* write_nested_field(std::uint64_t key, const M& message, std::uint8_t* out, BodySizes& sizes) {
    out = write_varint(out, key);
    // Takes the next recorded length instead of measuring again; if the message changed since the
    // measuring pass, prefix and body no longer agree.
    out = write_varint(out, sizes.next());
    return write_body(message, out, sizes);
}

// Example: key_length 1 and "abc" give 1 + 1 + 3 = 5. An empty text still costs the key plus one
// length byte here, so callers that omit empty strings test for that first.
inline std::size_t text_field_len(std::size_t key_length, const std::string& text) {
    return key_length + varint_len(text.size()) + text.size();
}

inline std::uint8_t* write_text_field(std::uint64_t key, const std::string& text, std::uint8_t* out) {
    out = write_varint(out, key);
    out = write_varint(out, text.size());
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// Splits a pointer to data member into its class and its member type, so FieldCodec needs only the
// pointer as template argument.
template <auto Member>
struct MemberOf;
template <class C, class T, T C::*Pointer>
struct MemberOf<Pointer> {
    using Class = C;
    using Type = T;
};

// Detects std::optional members, which hold singular nested messages, and exposes the held message
// type.
template <class T>
struct OptionalOf {
    static constexpr bool value = false;
};
template <class T>
struct OptionalOf<std::optional<T>> {
    static constexpr bool value = true;
    using Type = T;
};

// Also matches std::vector<std::string>, but the codecs test for that type earlier in their if
// constexpr chains, so it never reaches the nested-message branch.
template <class T>
struct ListOf {
    static constexpr bool value = false;
};
template <class T>
struct ListOf<std::vector<T>> {
    static constexpr bool value = true;
    using Type = T;
};

// Picks the wire type that goes into the key: varint for bool and both integer widths, fixed
// 64-bit for double, and length-delimited for everything else, including text, repeated fields and
// nested messages.
template <class T>
constexpr WireType wire_type_of() {
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
        return WireType::Varint;
    } else if constexpr (std::is_same_v<T, double>) {
        return WireType::SixtyFourBit;
    } else {
        return WireType::LengthDelimited;
    }
}

// Depends on its argument, so a static_assert on it fires only in a branch actually instantiated
// for an unsupported member type.
template <class T>
inline constexpr bool always_false = false;

// The three functions of one field, chosen by the member's type.
template <std::uint32_t Number, auto Member>
struct FieldCodec {
    using Class = typename MemberOf<Member>::Class;
    using Type = typename MemberOf<Member>::Type;
    // Computed once per field at compile time; under protobuf's key encoding, numbers 1 to 15 fit
    // one key byte, e.g. field 3 length-delimited gives 3 * 8 + 2 = 26.
    static constexpr std::uint64_t key = make_key(Number, wire_type_of<Type>());
    static constexpr std::size_t key_length = varint_len(key);

    // Casts the erased pointer back to Class; correct as long as the entry is only reached through
    // Table<Class>, which passes a message of that class.
    static const Type& get(const void* message) { return static_cast<const Class*>(message)->*Member; }
    static Type& get(void* message) { return static_cast<Class*>(message)->*Member; }

    static std::size_t encoded_len(const void* message, BodySizes* sizes) {
        const Type& value = get(message);
        if constexpr (std::is_same_v<Type, std::string>) {
            // Empty text is the default and stays off the wire; decoding then leaves the member
            // empty, so a round trip compares equal.
            return value.empty() ? 0 : text_field_len(key_length, value);
        } else if constexpr (std::is_same_v<Type, bool>) {
            // True costs the key and one byte holding 1; false costs nothing.
            return value ? key_length + 1 : 0;
        } else if constexpr (std::is_same_v<Type, std::int32_t> || std::is_same_v<Type, std::int64_t>) {
            // int32 is sign-extended to 64 bits: a negative value takes ten bytes.
            return value == 0 ? 0
                              : key_length + varint_len(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
        } else if constexpr (std::is_same_v<Type, double>) {
            // -0.0 compares equal to 0.0 and counts as the default; NaN does not.
            return value != 0.0 ? key_length + 8 : 0;
        } else if constexpr (std::is_same_v<Type, std::vector<std::string>>) {
            // Every element counts, empty ones included, so the number of elements survives a
            // round trip.
            std::size_t length = 0;
            for (const std::string& text : value) length += text_field_len(key_length, text);
            return length;
        } else if constexpr (OptionalOf<Type>::value) {
            // A present optional is written even when its body is empty, costing the key and one
            // zero length byte; only an absent one costs nothing.
            return value ? nested_field_len(key_length, *value, sizes) : 0;
        } else if constexpr (ListOf<Type>::value) {
            std::size_t length = 0;
            for (const auto& element : value) length += nested_field_len(key_length, element, sizes);
            return length;
        } else {
            static_assert(always_false<Type>, "no codec for this member type");
        }
    }

    static std::uint8_t* write(const void* message, std::uint8_t* out, BodySizes& sizes) {
        const Type& value = get(message);
        if constexpr (std::is_same_v<Type, std::string>) {
            return value.empty() ? out : write_text_field(key, value, out);
        } else if constexpr (std::is_same_v<Type, bool>) {
            // Matches encoded_len: false writes nothing, true writes the key and the single byte
            // 1.
            if (!value) return out;
            out = write_varint(out, key);
            *out++ = 1;
            return out;
        } else if constexpr (std::is_same_v<Type, std::int32_t> || std::is_same_v<Type, std::int64_t>) {
            if (value == 0) return out;
            out = write_varint(out, key);
            // Same sign extension as the sizing path, so both agree: an int32 of -1 becomes 2^64 -
            // 1 and takes ten varint bytes.
            return write_varint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
        } else if constexpr (std::is_same_v<Type, double>) {
            // Written as !(value != 0.0) so that NaN, unequal to everything, is written as
            // encoded_len counted it, while both zeros are skipped.
            if (!(value != 0.0)) return out;
            out = write_varint(out, key);
            const auto bits = std::bit_cast<std::uint64_t>(value);
            // Shifting emits the bit pattern low byte first, so the output is little-endian
            // whatever the host byte order.
            for (unsigned index = 0; index < 8; ++index) *out++ = static_cast<std::uint8_t>(bits >> (8 * index));
            return out;
        } else if constexpr (std::is_same_v<Type, std::vector<std::string>>) {
            for (const std::string& text : value) out = write_text_field(key, text, out);
            return out;
        } else if constexpr (OptionalOf<Type>::value) {
            return value ? write_nested_field(key, *value, out, sizes) : out;
        } else if constexpr (ListOf<Type>::value) {
            for (const auto& element : value) out = write_nested_field(key, element, out, sizes);
            return out;
        } else {
            static_assert(always_false<Type>, "no codec for this member type");
        }
    }

    static DecodeStatus merge(void* message, WireType wire_type, Reader& reader, std::uint32_t depth_budget) {
        // Decoding fills the member in place; the proto::read_* calls receive the wire type as
        // read and the member to fill.
        Type& value = get(message);
        if constexpr (std::is_same_v<Type, std::string>) {
            return proto::read_string(wire_type, reader, value);
        } else if constexpr (std::is_same_v<Type, bool>) {
            return proto::read_bool(wire_type, reader, value);
        } else if constexpr (std::is_same_v<Type, std::int32_t>) {
            return proto::read_int32(wire_type, reader, value);
        } else if constexpr (std::is_same_v<Type, std::int64_t>) {
            return proto::read_int64(wire_type, reader, value);
        } else if constexpr (std::is_same_v<Type, double>) {
            return proto::read_double(wire_type, reader, value);
        } else if constexpr (std::is_same_v<Type, std::vector<std::string>>) {
            // Checking before emplace_back means a mismatched occurrence adds no empty element.
            if (wire_type != WireType::LengthDelimited) {
                return proto::check_wire_type(WireType::LengthDelimited, wire_type);
            }
            // Each occurrence appends one element, so order on the wire becomes order in the
            // vector.
            return proto::read_string(wire_type, reader, value.emplace_back());
        } else if constexpr (OptionalOf<Type>::value) {
            // A later occurrence merges into the message already read.
            if (!value) value.emplace();
            return merge_nested(*value, wire_type, reader, depth_budget);
        } else if constexpr (ListOf<Type>::value) {
            if (wire_type != WireType::LengthDelimited) {
                return proto::check_wire_type(WireType::LengthDelimited, wire_type);
            }
            // The check comes first here too, so a rejected occurrence leaves the list as it was;
            // otherwise a new element is appended and filled.
            return merge_nested(value.emplace_back(), wire_type, reader, depth_budget);
        } else {
            static_assert(always_false<Type>, "no codec for this member type");
        }
    }
};

// One arm of a oneof held as a std::variant: the arm at `Index` travels as field `Number`.
template <std::uint32_t Number, auto Member, std::size_t Index>
struct OneofArmCodec {
    using Class = typename MemberOf<Member>::Class;
    using Variant = typename MemberOf<Member>::Type;
    using Arm = std::variant_alternative_t<Index, Variant>;
    // Every arm holds a nested message, so the key is always length-delimited.
    static constexpr std::uint64_t key = make_key(Number, WireType::LengthDelimited);
    static constexpr std::size_t key_length = varint_len(key);

    static std::size_t encoded_len(const void* message, BodySizes* sizes) {
        // get_if yields null while another arm or std::monostate is held, so only the active arm
        // contributes bytes.
        const Arm* arm = std::get_if<Index>(&(static_cast<const Class*>(message)->*Member));
        return arm ? nested_field_len(key_length, *arm, sizes) : 0;
    }

    static std::uint8_t* write(const void* message, std::uint8_t* out, BodySizes& sizes) {
        const Arm* arm = std::get_if<Index>(&(static_cast<const Class*>(message)->*Member));
        return arm ? write_nested_field(key, *arm, out, sizes) : out;
    }

    static DecodeStatus merge(void* message, WireType wire_type, Reader& reader, std::uint32_t depth_budget) {
        Variant& payload = static_cast<Class*>(message)->*Member;
        // The arm already set takes the occurrence in; another arm replaces it with a new message.
        Arm* arm = std::get_if<Index>(&payload);
        if (arm == nullptr) {
            if (wire_type != WireType::LengthDelimited) {
                return proto::check_wire_type(WireType::LengthDelimited, wire_type);
            }
            // Decoding into a local first means a failure leaves the previously held arm
            // untouched; only a complete decode replaces it.
            Arm fresh;
            if (auto status = merge_nested(fresh, wire_type, reader, depth_budget); !status.ok()) return status;
            payload.template emplace<Index>(std::move(fresh));
            return {};
        }
        return merge_nested(*arm, wire_type, reader, depth_budget);
    }
};

template <std::uint32_t Number, auto Member>
constexpr FieldEntry field(std::string_view name) {
    using Codec = FieldCodec<Number, Member>;
    // All three functions come from FieldCodec for this member.
    return FieldEntry{Number, name, &Codec::encoded_len, &Codec::write, &Codec::merge};
}

// A bytes field: written like a string, read without the UTF-8 check.
template <std::uint32_t Number, auto Member>
constexpr FieldEntry bytes_field(std::string_view name) {
    using Codec = FieldCodec<Number, Member>;
    static_assert(std::is_same_v<typename Codec::Type, std::string>);
    // Only merge differs from FieldCodec; the depth budget goes unused because a bytes field holds
    // no nested fields.
    constexpr auto merge = [](void* message, WireType wire_type, Reader& reader, std::uint32_t) {
        return proto::read_bytes(wire_type, reader, Codec::get(message));
    };
    // Unary plus turns the captureless lambda into the plain function pointer that FieldEntry
    // stores.
    return FieldEntry{Number, name, &Codec::encoded_len, &Codec::write, +merge};
}

// Every arm of one oneof gets the same name, so a failure names the oneof rather than the arm.
template <std::uint32_t Number, auto Member, std::size_t Index>
constexpr FieldEntry oneof_arm(std::string_view oneof_name) {
    using Codec = OneofArmCodec<Number, Member, Index>;
    return FieldEntry{Number, oneof_name, &Codec::encoded_len, &Codec::write, &Codec::merge};
}

}  // namespace quennet::corvel::detail
