// The wire runtime on its own: varints, keys, skipping of unknown fields and UTF-8.

#include <gtest/gtest.h>

#include <string>

#include "hex.hpp"
#include "proto/wire.hpp"

namespace {

using quennet::corvel::testing::hex;
using namespace quennet::proto;

// `value` is meaningful only when `valid` is true.
struct VarintCase {
    const char* label;
    const char* bytes;
    bool valid;
    std::uint64_t value;
};

TEST(ProtoWire, ReadsVarintsUpToTenBytes) {
    // A varint holds at most 64 bits in ten bytes. Nine bytes carry 63 bits, so the tenth byte may
    // only be 0 or 1 with no continuation bit. Redundant zero groups are still accepted. "ac 02"
    // is 0x2c + 2*128 = 300.
    const VarintCase cases[] = {
        {"zero", "00", true, 0},
        {"one byte max", "7f", true, 127},
        {"two bytes", "ac 02", true, 300},
        {"redundant continuation is accepted", "80 80 80 80 80 00", true, 0},
        {"minus one", "ff ff ff ff ff ff ff ff ff 01", true, ~std::uint64_t{0}},
        {"tenth byte above 1", "ff ff ff ff ff ff ff ff ff 02", false, 0},
        {"tenth byte with continuation", "ff ff ff ff ff ff ff ff ff 81 00", false, 0},
        {"eleven bytes", "80 80 80 80 80 80 80 80 80 80 00", false, 0},
        {"ends inside", "80 80", false, 0},
        {"empty", "", false, 0},
    };
    for (const auto& test : cases) {
        const std::string bytes = hex(test.bytes);
        Reader reader(bytes);
        std::uint64_t value = 0;
        auto status = reader.read_varint(value);
        EXPECT_EQ(status.ok(), test.valid) << test.label;
        if (status.ok()) {
            EXPECT_EQ(value, test.value) << test.label;
            // Checks that the read consumed exactly the varint's bytes.
            EXPECT_TRUE(reader.empty()) << test.label;
        } else {
            // text() carries the common prefix that the fuzz target also checks for.
            EXPECT_EQ(status.failure().text(), "failed to decode Protobuf message: invalid varint") << test.label;
        }
    }
}

TEST(ProtoWire, WritesMinimalVarints) {
    // Minimal means no trailing zero groups: 128 is 0x80 (low bits 0 with continuation), then
    // 0x01.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "00"},      {1, "01"},      {127, "7f"},
        {128, "80 01"}, {300, "ac 02"}, {~std::uint64_t{0}, "ff ff ff ff ff ff ff ff ff 01"},
    };
    for (const auto& [value, bytes] : cases) {
        std::string out;
        append_varint(out, value);
        EXPECT_EQ(out, hex(bytes)) << value;
        // varint_len must agree with what append_varint writes.
        EXPECT_EQ(varint_len(value), out.size()) << value;
    }
}

// `field_number` and `wire_type` are compared only when `failure` is nullptr.
struct KeyCase {
    const char* bytes;
    const char* failure;  // nullptr when the key is valid
    std::uint32_t field_number;
    WireType wire_type;
};

TEST(ProtoWire, ReadsKeysInTheOrderOfItsChecks) {
    // The checks run in this order: the varint itself, a value above 32 bits, the wire type, then
    // field number zero. "f8 ff ff ff 0f" is 0xFFFFFFF8, giving field 0x1FFFFFFF with wire type 0.
    // "80 80 80 80 10" is 1 << 32. "07" has both field 0 and wire type 7, yet reports the wire
    // type. "05" is a valid wire type with field 0.
    const KeyCase cases[] = {
        {"0a", nullptr, 1, WireType::LengthDelimited},
        {"10", nullptr, 2, WireType::Varint},
        {"f8 ff ff ff 0f", nullptr, 0x1FFFFFFF, WireType::Varint},
        {"80 80 80 80 10", "invalid key value: 4294967296", 0, WireType::Varint},
        {"07", "invalid wire type value: 7", 0, WireType::Varint},  // wire type before field number
        {"0e", "invalid wire type value: 6", 0, WireType::Varint},
        {"0f", "invalid wire type value: 7", 0, WireType::Varint},
        {"00", "invalid tag value: 0", 0, WireType::Varint},
        {"05", "invalid tag value: 0", 0, WireType::Varint},
        {"8a", "invalid varint", 0, WireType::Varint},
    };
    for (const auto& test : cases) {
        const std::string bytes = hex(test.bytes);
        Reader reader(bytes);
        std::uint32_t field_number = 0;
        WireType wire_type = WireType::Varint;
        auto status = reader.read_key(field_number, wire_type);
        if (test.failure == nullptr) {
            ASSERT_TRUE(status.ok()) << test.bytes;
            EXPECT_EQ(field_number, test.field_number);
            EXPECT_EQ(wire_type, test.wire_type);
        } else {
            ASSERT_FALSE(status.ok()) << test.bytes;
            // description() is the text without the common prefix.
            EXPECT_EQ(status.failure().description(), test.failure) << test.bytes;
        }
    }
}

struct SkipCase {
    const char* label;
    // `failure` is nullptr when the skip should succeed.
    const char* bytes;  // the key of the unknown field, then what follows
    const char* failure;
    // `left` is checked only on success; it proves the skip stopped exactly at the field's end.
    std::size_t left;  // bytes left after a successful skip
};

TEST(ProtoWire, SkipsUnknownFieldsOfEveryWireType) {
    // In every case the key is field 15 (0x78 through 0x7d). "7b" and "7c" start and end its
    // group. In "group with fields", the group holds a varint, a one-byte string and an empty
    // nested group 3 before "7c". "84 01" is 132: an end-group key for field 16, which does not
    // close group 15.
    const SkipCase cases[] = {
        {"varint", "78 96 01 aa", nullptr, 1},
        {"fixed 32", "7d 01 02 03 04", nullptr, 0},
        {"fixed 64", "79 01 02 03 04 05 06 07 08 09", nullptr, 1},
        {"length delimited", "7a 02 ff ff", nullptr, 0},
        {"group with fields", "7b 08 01 12 01 ff 1b 1c 7c 10", nullptr, 1},
        {"empty group", "7b 7c", nullptr, 0},
        {"fixed 32 truncated", "7d 01 02", "buffer underflow", 0},
        {"fixed 64 truncated", "79 01 02 03 04 05 06 07", "buffer underflow", 0},
        {"length past input", "7a 03 ff ff", "buffer underflow", 0},
        {"varint truncated", "78 96", "invalid varint", 0},
        {"group without end", "7b 08 01", "invalid varint", 0},
        {"group ended by another number", "7b 84 01", "unexpected end group tag", 0},
        {"end group outside any group", "7c", "unexpected end group tag", 0},
        {"group holding a bad key", "7b 07", "invalid wire type value: 7", 0},
    };
    for (const auto& test : cases) {
        const std::string bytes = hex(test.bytes);
        Reader reader(bytes);
        std::uint32_t field_number = 0;
        WireType wire_type = WireType::Varint;
        ASSERT_TRUE(reader.read_key(field_number, wire_type).ok()) << test.label;
        // The test reads the key first, so skip_field is given the wire type and number and begins
        // at the field's body.
        auto status = skip_field(wire_type, field_number, reader, recursion_limit);
        if (test.failure == nullptr) {
            ASSERT_TRUE(status.ok()) << test.label << ": " << status.failure().text();
            EXPECT_EQ(reader.remaining(), test.left) << test.label;
        } else {
            ASSERT_FALSE(status.ok()) << test.label;
            EXPECT_EQ(status.failure().description(), test.failure) << test.label;
            // Failures from skipping carry no field chain; fields are added only by callers that
            // know the enclosing message.
            EXPECT_TRUE(status.failure().fields().empty()) << test.label;
        }
    }
}

// depth start-group keys for field 15, then depth matching ends: depth 2 gives "7b 7b 7c 7c".
std::string nested_groups(int depth) {
    std::string bytes;
    for (int level = 0; level < depth; ++level) bytes += hex("7b");
    for (int level = 0; level < depth; ++level) bytes += hex("7c");
    return bytes;
}

TEST(ProtoWire, EachSkippedGroupSpendsOneLevelOfTheBudget) {
    // Each group level, the outermost included, spends one level: a depth equal to the budget
    // passes, and one more fails.
    for (const std::uint32_t budget : {1u, 5u, 95u, 100u}) {
        for (const int depth : {static_cast<int>(budget), static_cast<int>(budget) + 1}) {
            const std::string bytes = nested_groups(depth);
            Reader reader(bytes);
            std::uint32_t field_number = 0;
            WireType wire_type = WireType::Varint;
            ASSERT_TRUE(reader.read_key(field_number, wire_type).ok());
            auto status = skip_field(wire_type, field_number, reader, budget);
            if (depth <= static_cast<int>(budget)) {
                EXPECT_TRUE(status.ok()) << budget << " " << depth;
            } else {
                ASSERT_FALSE(status.ok()) << budget << " " << depth;
                EXPECT_EQ(status.failure().description(), "recursion limit reached");
            }
        }
    }
    const std::string bytes = hex("78 01");
    Reader reader(bytes);
    std::uint32_t field_number = 0;
    WireType wire_type = WireType::Varint;
    ASSERT_TRUE(reader.read_key(field_number, wire_type).ok());
    // A zero budget fails even for a plain varint, so the limit is checked before the wire type is
    // looked at.
    auto status = skip_field(wire_type, field_number, reader, 0);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.failure().description(), "recursion limit reached");
}

TEST(ProtoWire, StringsMustBeWellFormedUtf8) {
    // The long cases place the bad or valid sequence after a run of plain ASCII, so a fault that
    // follows many plain bytes must still be caught.
    const std::pair<const char*, bool> cases[] = {
        {"", true},
        {"68 65 6c 6c 6f 20 77 6f 72 6c 64 21", true},
        {"c3 a9", true},        // é
        {"e2 82 ac", true},     // €
        {"f0 9f 98 80", true},  // emoji
        {"ef bf bf", true},     // U+FFFF
        {"f4 8f bf bf", true},  // U+10FFFF
        {"ed 9f bf", true},     // U+D7FF
        {"ee 80 80", true},     // U+E000
        {"61 61 61 61 61 61 61 61 61 c3 a9", true},
        {"80", false},           // lone continuation
        {"c0 80", false},        // overlong NUL
        {"c1 bf", false},        // overlong
        {"e0 80 80", false},     // overlong
        {"e0 9f bf", false},     // overlong
        {"ed a0 80", false},     // surrogate
        {"ed bf bf", false},     // surrogate
        {"f0 80 80 80", false},  // overlong
        {"f0 8f bf bf", false},  // overlong
        {"f4 90 80 80", false},  // above U+10FFFF
        {"f5 80 80 80", false},
        {"ff", false},
        {"c3", false},  // cut short
        {"e2 82", false},
        {"f0 9f 98", false},
        {"c3 28", false},  // bad continuation
        {"61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 e2 28 a1", false},
    };
    for (const auto& [bytes, valid] : cases) {
        const std::string text = hex(bytes);
        // The length is written as a single byte, which is a valid one-byte varint only below 128.
        ASSERT_LT(text.size(), 0x80u);
        // Builds the body that read_string expects: the length varint, then the bytes.
        const std::string field = std::string(1, static_cast<char>(text.size())) + text;
        Reader reader{std::string_view(field)};
        std::string value;
        const DecodeStatus status = read_string(WireType::LengthDelimited, reader, value);
        EXPECT_EQ(status.ok(), valid) << bytes;
        if (!valid) {
            EXPECT_EQ(status.failure().description(), "invalid string value: data is not UTF-8 encoded") << bytes;
        }
    }
}

TEST(ProtoWire, FailureTextChainsFieldsInnermostFirst) {
    // text() is the common prefix followed by the field chain and the description.
    DecodeFailure failure("invalid varint");
    EXPECT_EQ(failure.text(), "failed to decode Protobuf message: invalid varint");
    // The first field added is printed first, followed by each field added after it, with the
    // description last.
    failure.add_field("RuleCondition", "order_index");
    failure.add_field("RuleGroup", "conditions");
    EXPECT_EQ(failure.text(),
              "failed to decode Protobuf message: RuleCondition.order_index: RuleGroup.conditions: invalid varint");
}

}  // namespace
