#pragma once
// The wire runtime under the corvel message codecs: varints, keys, length-delimited
// values, skipping of unknown fields (groups included) under a depth budget, strict UTF-8,
// and DecodeFailure with its "{Message}.{field}: " chain. The snapshot file codec builds
// its own messages on the same pieces.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quennet::proto {

// Depth budget of the outermost message; each nested message and each skipped group
// spends one level.
inline constexpr std::uint32_t recursion_limit = 100;

enum class WireType : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", ... as the failure texts name them.
std::string_view wire_type_name(WireType wire_type) noexcept;

// Why a message could not be decoded. The (message, field) pairs are added innermost
// first as the failure passes outward; the names must be static texts (literals).
class DecodeFailure {
 public:
    struct Field {
        std::string_view message;
        std::string_view field;
        bool operator==(const Field&) const = default;
    };

    explicit DecodeFailure(std::string description) : description_(std::move(description)) {}

    const std::string& description() const noexcept { return description_; }
    const std::vector<Field>& fields() const noexcept { return fields_; }
    void add_field(std::string_view message, std::string_view field) { fields_.push_back({message, field}); }

    // "failed to decode Protobuf message: " then "{message}.{field}: " per pair, then the description.
    std::string text() const;

 private:
    std::string description_;
    std::vector<Field> fields_;
};

// Outcome of one decoding step: success, or the failure. Success costs one null pointer,
// so every step can return it on the hot path.
class [[nodiscard]] DecodeStatus {
 public:
    DecodeStatus() noexcept = default;
    DecodeStatus(DecodeFailure failure) : failure_(std::make_unique<DecodeFailure>(std::move(failure))) {}

    static DecodeStatus fail(std::string description) { return DecodeStatus(DecodeFailure(std::move(description))); }

    bool ok() const noexcept { return failure_ == nullptr; }
    // Only on a failed status.
    const DecodeFailure& failure() const noexcept { return *failure_; }
    DecodeFailure take_failure() && { return std::move(*failure_); }

    // Adds the pair of the enclosing field to a failure; no effect on success.
    DecodeStatus&& within(std::string_view message, std::string_view field) && {
        if (failure_) failure_->add_field(message, field);
        return std::move(*this);
    }

 private:
    std::unique_ptr<DecodeFailure> failure_;
};

// A cursor over the whole input. A nested message is read within the same cursor up to
// its declared end, so a field that runs past that end is noticed after the field has been
// read ("delimited length exceeded"), not cut short.
class Reader {
 public:
    explicit Reader(std::span<const std::uint8_t> bytes) noexcept
        : cursor_(bytes.data()), end_(bytes.data() + bytes.size()) {}
    explicit Reader(std::string_view bytes) noexcept
        : cursor_(reinterpret_cast<const std::uint8_t*>(bytes.data())),
          end_(reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size()) {}
    // A reader only views its input: refuse a temporary that would die under it.
    explicit Reader(std::string&&) = delete;

    std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - cursor_); }
    bool empty() const noexcept { return cursor_ == end_; }
    const std::uint8_t* cursor() const noexcept { return cursor_; }

    // At most ten bytes; the tenth may only be 0 or 1. Fails with "invalid varint".
    DecodeStatus read_varint(std::uint64_t& value) {
        if (cursor_ != end_ && *cursor_ < 0x80) {
            value = *cursor_++;
            return {};
        }
        return read_long_varint(value);
    }

    // Fails with "invalid key value: {}", "invalid wire type value: {}" or "invalid tag value: 0".
    DecodeStatus read_key(std::uint32_t& field_number, WireType& wire_type);

    // A varint length that must fit in what remains, else "buffer underflow".
    DecodeStatus read_length(std::size_t& length);

    // Eight little-endian bytes, else "buffer underflow".
    DecodeStatus read_fixed64(std::uint64_t& value);

    // Moves past `count` bytes; the caller has checked that they are there.
    void advance(std::size_t count) noexcept { cursor_ += count; }

 private:
    DecodeStatus read_long_varint(std::uint64_t& value);

    const std::uint8_t* cursor_;
    const std::uint8_t* end_;
};

// "invalid wire type: {actual} (expected {expected})" unless they match.
DecodeStatus check_wire_type(WireType expected, WireType actual);

// Skips one unknown field whose key has been read. Groups are skipped up to their
// matching end-group key, one level of the budget per group.
DecodeStatus skip_field(WireType wire_type, std::uint32_t field_number, Reader& reader, std::uint32_t depth_budget);

// Field values, each after its key; each checks the wire type first.
DecodeStatus read_string(WireType wire_type, Reader& reader, std::string& value);
DecodeStatus read_bytes(WireType wire_type, Reader& reader, std::string& value);
DecodeStatus read_bool(WireType wire_type, Reader& reader, bool& value);
// The low 32 bits of the varint, without a range check.
DecodeStatus read_int32(WireType wire_type, Reader& reader, std::int32_t& value);
DecodeStatus read_int64(WireType wire_type, Reader& reader, std::int64_t& value);
DecodeStatus read_double(WireType wire_type, Reader& reader, double& value);

// Reads one length-delimited occurrence of a nested message: checks the wire type and the
// budget, then hands every key up to the declared end to
// `merge_field(field_number, wire_type, reader, depth_budget - 1)`.
template <class MergeField>
DecodeStatus merge_length_delimited(WireType wire_type, Reader& reader, std::uint32_t depth_budget,
                                    MergeField&& merge_field) {
    if (wire_type != WireType::LengthDelimited) return check_wire_type(WireType::LengthDelimited, wire_type);
    if (depth_budget == 0) return DecodeStatus::fail("recursion limit reached");
    std::size_t length = 0;
    if (auto status = reader.read_length(length); !status.ok()) return status;
    const std::size_t limit = reader.remaining() - length;
    while (reader.remaining() > limit) {
        std::uint32_t field_number = 0;
        WireType field_wire_type = WireType::Varint;
        if (auto status = reader.read_key(field_number, field_wire_type); !status.ok()) return status;
        if (auto status = merge_field(field_number, field_wire_type, reader, depth_budget - 1); !status.ok()) {
            return status;
        }
    }
    if (reader.remaining() != limit) return DecodeStatus::fail("delimited length exceeded");
    return {};
}

// Encoding.

constexpr std::size_t varint_len(std::uint64_t value) noexcept {
    std::size_t length = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++length;
    }
    return length;
}

constexpr std::uint64_t make_key(std::uint32_t field_number, WireType wire_type) noexcept {
    return (static_cast<std::uint64_t>(field_number) << 3) | static_cast<std::uint64_t>(wire_type);
}

constexpr std::size_t key_len(std::uint32_t field_number) noexcept {
    return varint_len(make_key(field_number, WireType::Varint));
}

inline std::uint8_t* write_varint(std::uint8_t* out, std::uint64_t value) noexcept {
    while (value >= 0x80) {
        *out++ = static_cast<std::uint8_t>(value | 0x80);
        value >>= 7;
    }
    *out++ = static_cast<std::uint8_t>(value);
    return out;
}

void append_varint(std::string& buffer, std::uint64_t value);
void append_key(std::string& buffer, std::uint32_t field_number, WireType wire_type);
// Key, length and bytes: a string, bytes or an already encoded message body.
void append_length_delimited(std::string& buffer, std::uint32_t field_number, std::string_view bytes);

}  // namespace quennet::proto
