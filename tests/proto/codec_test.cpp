// The codec on the cases where the bytes and failure texts are fixed exactly, including
// where the reference library behaves otherwise.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "hex.hpp"
#include "proto/codec.hpp"

namespace {

using namespace quennet::corvel;
using quennet::corvel::testing::hex;
using quennet::corvel::testing::to_hex;

// Each encode in the tests goes through here, so every encoding also checks that encoded_len
// predicts the exact number of bytes written.
template <class M>
std::string encoded(const M& message) {
    std::string bytes;
    encode(message, bytes);
    EXPECT_EQ(encoded_len(message), bytes.size());
    return bytes;
}

// On failure the test records the input as hex plus the error text, then goes on with a default
// message so later checks still run.
template <class M>
M decoded(const std::string& bytes) {
    auto result = decode<M>(bytes);
    EXPECT_TRUE(result.has_value()) << to_hex(bytes) << ": " << (result ? "" : result.error().text());
    return result ? std::move(result).value() : M{};
}

// A decode that wrongly succeeds gives a fixed sentinel text, which then shows up as a plain
// string mismatch against the expected failure.
template <class M>
std::string failure_text(std::string_view bytes) {
    auto result = decode<M>(bytes);
    if (result) return "decoded without error";
    return result.error().text();
}

// Length-delimited field with an already encoded body.
std::string field(std::uint32_t number, const std::string& body) {
    // Nesting calls to this builds messages several levels deep, each level wrapped with its own
    // key and length.
    std::string bytes;
    quennet::proto::append_length_delimited(bytes, number, body);
    return bytes;
}

TEST(ProtoCodec, EncodesTheFixedByteForms) {
    RuleCondition negative;
    negative.order_index = -1;
    // Key 0x28 is field 5, varint (5 << 3 | 0). A negative int32 is sign-extended to 64 bits, so
    // -1 takes the full ten varint bytes.
    EXPECT_EQ(to_hex(encoded(negative)), "28 ff ff ff ff ff ff ff ff ff 01");

    FeatureFull feature;
    // Key 0x6a is field 13, length-delimited. An empty element of a repeated message is still
    // written as "6a 00", so the list keeps its length of two.
    feature.variants.emplace_back().control = "on";
    feature.variants.push_back({});
    EXPECT_EQ(to_hex(encoded(feature)), "6a 04 0a 02 6f 6e 6a 00");

    FeatureUpdate update;
    update.feature.emplace();
    // A present but empty optional message is written as key 0x1a (field 3) with length 0, which
    // keeps it apart from an absent one that writes nothing.
    EXPECT_EQ(to_hex(encoded(update)), "1a 00");
    update.feature.reset();
    update.relay_status.emplace();
    EXPECT_EQ(to_hex(encoded(update)), "32 00");
    update.relay_status.reset();
    EXPECT_EQ(encoded(update), "");

    StreamRequest ack;
    ack.payload = Ack{};
    // An empty oneof arm is still written, with key 0x12 for field 2. A monostate payload writes
    // nothing.
    EXPECT_EQ(to_hex(encoded(ack)), "12 00");
    EXPECT_EQ(encoded(StreamRequest{}), "");

    Heartbeat heartbeat;
    heartbeat.config_age_ms = -1;
    EXPECT_EQ(to_hex(encoded(heartbeat)), "10 ff ff ff ff ff ff ff ff ff 01");

    SubscribeRequest subscribe;
    subscribe.feature_keys = {"", "a"};
    // Empty elements of a repeated string are kept on the wire ("1a 00"), unlike an empty singular
    // string.
    EXPECT_EQ(to_hex(encoded(subscribe)), "1a 00 1a 01 61");

    GetFeatureByKeyResponse response;
    EXPECT_EQ(encoded(response), "");
    response.feature.emplace();
    EXPECT_EQ(to_hex(encoded(response)), "0a 00");

    // A false bool is the default and is left out. True is written as a single 01 byte.
    EXPECT_EQ(encoded(EvaluateResponse{.enabled = false}), "");
    EXPECT_EQ(to_hex(encoded(EvaluateResponse{.enabled = true})), "08 01");

    FeatureEvaluationEvent event;
    event.source = 2;
    // Key 0x60 is field 12 (12 << 3 = 96). A negative source widens to ten bytes, like the int32
    // fields above.
    EXPECT_EQ(to_hex(encoded(event)), "60 02");
    event.source = -1;
    EXPECT_EQ(to_hex(encoded(event)), "60 ff ff ff ff ff ff ff ff ff 01");

    Context context{.key = "", .value = "v"};
    EXPECT_EQ(to_hex(encoded(context)), "12 01 76");

    GetClientInfoResponse client;
    client.web_origins = {"x", "x"};
    // Duplicate elements are written twice and survive the round trip unchanged.
    EXPECT_EQ(to_hex(encoded(client)), "3a 01 78 3a 01 78");
    EXPECT_EQ(decoded<GetClientInfoResponse>(encoded(client)).web_origins, client.web_origins);
}

// The reference library writes -0.0; a value equal to 0.0 is the default and is left out.
TEST(ProtoCodec, DoubleZeroIsLeftOutAndNanIsWritten) {
    MetricEvent metric;
    metric.value = -0.0;
    // -0.0 compares equal to 0.0, so it counts as the default and nothing is written.
    EXPECT_EQ(encoded(metric), "");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    metric.value = nan;
    // Holds the raw eight bytes of the NaN in host order, which is what the encoder is expected to
    // copy after key 0x31 (field 6, 64-bit).
    std::string bits(8, '\0');
    std::memcpy(bits.data(), &nan, 8);  // little-endian machine
    EXPECT_EQ(encoded(metric), hex("31") + bits);
    EXPECT_TRUE(std::isnan(decoded<MetricEvent>(encoded(metric)).value));

    metric.value = 1.5;
    // 1.5 is 0x3FF8000000000000. Written little-endian, that is six zero bytes followed by f8 3f.
    EXPECT_EQ(to_hex(encoded(metric)), "31 00 00 00 00 00 00 f8 3f");
}

TEST(ProtoCodec, DecodesValuesAsTheWireRulesSay) {
    // Empty input decodes to the default message, and a default message encodes to zero bytes.
    EXPECT_EQ(decoded<FeatureFull>(""), FeatureFull{});
    EXPECT_EQ(encoded_len(FeatureFull{}), 0u);

    EXPECT_EQ(decoded<RuleCondition>(hex("28 ff ff ff ff ff ff ff ff ff 01")).order_index, -1);
    // The low 32 bits of the varint, without a range check: 2^32 + 7 reads as 7.
    EXPECT_EQ(decoded<PushEvaluationEventsResponse>(hex("10 87 80 80 80 10")).processed_count, 7);
    // Field 1 here: 5 + 2^32 keeps only its low 32 bits, giving 5.
    EXPECT_EQ(decoded<TrackMetricResponse>(hex("08 85 80 80 80 10")).processed_count, 5);
    EXPECT_EQ(decoded<Heartbeat>(hex("10 ff ff ff ff ff ff ff ff ff 01")).config_age_ms, -1);

    // Key 0x30 is field 6. Any nonzero varint reads as true, and true is re-encoded as 01, so the
    // value 2 does not survive a round trip.
    const auto node = decoded<ChildNode>(hex("30 02"));
    EXPECT_TRUE(node.pure_relay);
    EXPECT_EQ(to_hex(encoded(node)), "30 01");

    // The action value is kept exactly as read. No check against a known set of values is made.
    EXPECT_EQ(decoded<FeatureUpdate>(hex("10 07")).action, 7);

    const auto context = decoded<Context>(hex("12 01 76"));
    EXPECT_EQ(context.key, "");
    EXPECT_EQ(context.value, "v");

    // "0a 00" gives a present but empty feature, not an absent one.
    const auto response = decoded<GetFeatureByKeyResponse>(hex("0a 00"));
    ASSERT_TRUE(response.feature.has_value());
    EXPECT_EQ(*response.feature, FeatureFull{});

    // The later occurrence of a scalar wins; list occurrences append in arrival order.
    const auto feature = decoded<FeatureFull>(field(2, "first") + field(10, field(1, "s1")) + field(2, "second") +
                                              field(10, field(1, "s2")));
    EXPECT_EQ(feature.key, "second");
    ASSERT_EQ(feature.stages.size(), 2u);
    EXPECT_EQ(feature.stages[0].id, "s1");
    EXPECT_EQ(feature.stages[1].id, "s2");

    // Field order on the wire does not matter; the encoder writes ascending order.
    const std::string ascending = field(1, "i") + field(2, "k") + hex("38 01") + field(13, field(1, "c"));
    const std::string descending = field(13, field(1, "c")) + hex("38 01") + field(2, "k") + field(1, "i");
    EXPECT_EQ(decoded<FeatureFull>(descending), decoded<FeatureFull>(ascending));
    // Decoding the descending bytes and encoding again gives back the ascending bytes exactly.
    EXPECT_EQ(encoded(decoded<FeatureFull>(descending)), ascending);
}

TEST(ProtoCodec, UnknownFieldsAreSkippedAndNotKept) {
    // Field 6 of a stage is retired: any wire type is skipped and not written again.
    for (const char* retired : {"30 05", "31 01 02 03 04 05 06 07 08", "32 01 ff", "33 08 01 34", "35 01 02 03 04"}) {
        // Each entry gives field 6 a different wire type: varint, 64-bit, length-delimited, a
        // group holding "08 01" and closed by 0x34, and 32-bit. The "28 01" after it sets enabled
        // (field 5), which shows that reading carries on correctly after the skip.
        const auto stage = decoded<FeatureStageFull>(field(1, "s") + hex(retired) + hex("28 01"));
        EXPECT_EQ(stage.id, "s") << retired;
        EXPECT_TRUE(stage.enabled) << retired;
        EXPECT_EQ(to_hex(encoded(stage)), "0a 01 73 28 01") << retired;
    }
    // Field numbers above 4 of a StreamRequest are unknown.
    const auto request = decoded<StreamRequest>(hex("2a 01 00 12 00"));
    EXPECT_TRUE(std::holds_alternative<Ack>(request.payload));
    EXPECT_EQ(to_hex(encoded(request)), "12 00");
}

TEST(ProtoCodec, OneofArmsMergeOrReplace) {
    // With no arm on the wire, the payload stays monostate.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(decoded<StreamRequest>("").payload));

    // A subscription followed by an acknowledgement leaves the acknowledgement alone.
    const auto replaced = decoded<StreamRequest>(field(1, field(1, "client")) + field(2, field(1, "m")));
    ASSERT_TRUE(std::holds_alternative<Ack>(replaced.payload));
    EXPECT_EQ(std::get<Ack>(replaced.payload).message_id, "m");

    // Two heartbeats merge: the second's non-default fields replace the first's.
    const auto merged = decoded<StreamRequest>(field(3, hex("08 05") + field(3, "stream") + field(4, "1.0")) +
                                               field(3, hex("08 09") + field(4, "2.0")));
    ASSERT_TRUE(std::holds_alternative<Heartbeat>(merged.payload));
    const auto& heartbeat = std::get<Heartbeat>(merged.payload);
    EXPECT_EQ(heartbeat.ts_unix_ms, 9);
    EXPECT_EQ(heartbeat.config_source, "stream");
    EXPECT_EQ(heartbeat.edge_version, "2.0");

    // A present singular message merges a second occurrence the same way.
    const auto update =
        decoded<FeatureUpdate>(field(3, field(2, "k") + field(10, "")) + field(3, field(1, "i") + field(10, "")));
    ASSERT_TRUE(update.feature.has_value());
    EXPECT_EQ(update.feature->id, "i");
    EXPECT_EQ(update.feature->key, "k");
    EXPECT_EQ(update.feature->stages.size(), 2u);
}

// Builds the bytes of a FeatureUpdate whose only condition has the given body.
std::string update_with_condition(const std::string& condition) {
    // The nesting runs RuleGroup field 3, StageCriterionFull field 4, FeatureStageFull field 7,
    // FeatureFull field 10, FeatureUpdate field 3. The condition therefore sits five message
    // levels below the top.
    const std::string group = field(3, condition);
    const std::string criterion = field(4, group);
    const std::string stage = field(7, criterion);
    const std::string feature = field(10, stage);
    return field(3, feature);
}

std::string update_with_allocation(const std::string& allocation) {
    // The allocation goes into StageCriterionFull field 5, then through the same stage, feature
    // and update fields as the condition chain.
    return field(3, field(10, field(7, field(5, allocation))));
}

std::string nested_groups(int depth) {
    std::string bytes;
    // 0x7b opens a group on field 15 (15 << 3 | 3) and 0x7c closes it. Field 15 is unknown in the
    // messages used here, so only the skip logic sees these groups.
    for (int level = 0; level < depth; ++level) bytes += hex("7b");
    for (int level = 0; level < depth; ++level) bytes += hex("7c");
    return bytes;
}

struct FailureCase {
    const char* label;
    // A pointer to a failure_text instance, so cases with different message types can share one
    // array.
    std::string (*decode_text)(std::string_view);
    std::string bytes;
    std::string text;  // after the common prefix
};

TEST(ProtoCodec, FailureTexts) {
    const std::string prefix = "failed to decode Protobuf message: ";
    // Each failure path lists the innermost field first, then each enclosing field out to the top
    // message.
    const std::string condition_chain =
        "RuleGroup.conditions: StageCriterionFull.rule_groups: FeatureStageFull.criterias: FeatureFull.stages: "
        "FeatureUpdate.feature: ";
    const FailureCase cases[] = {
        {"key cut short", failure_text<FeatureFull>, hex("8a"), "invalid varint"},
        {"key above 32 bits", failure_text<FeatureFull>, hex("80 80 80 80 10"), "invalid key value: 4294967296"},
        {"wire type 7 on field 0", failure_text<FeatureFull>, hex("07"), "invalid wire type value: 7"},
        {"wire type 6", failure_text<FeatureFull>, hex("0e"), "invalid wire type value: 6"},
        {"field 0 varint", failure_text<FeatureFull>, hex("00 00"), "invalid tag value: 0"},
        {"field 0 fixed 32", failure_text<FeatureFull>, hex("05 00 00 00 00"), "invalid tag value: 0"},
        {"int32 cut short", failure_text<RuleCondition>, hex("28 80"), "RuleCondition.order_index: invalid varint"},
        {"tenth varint byte above 1", failure_text<RuleCondition>, hex("28 ff ff ff ff ff ff ff ff ff 02"),
         "RuleCondition.order_index: invalid varint"},
        {"eleven-byte varint", failure_text<Heartbeat>, hex("08 80 80 80 80 80 80 80 80 80 80 00"),
         "Heartbeat.ts_unix_ms: invalid varint"},
        {"order_index cut short deep inside an update", failure_text<FeatureUpdate>, update_with_condition(hex("28")),
         "RuleCondition.order_index: " + condition_chain + "invalid varint"},
        {"weight sent length-delimited", failure_text<FeatureUpdate>, update_with_allocation(field(2, "")),
         "VariantAllocation.weight: StageCriterionFull.variant_allocations: FeatureStageFull.criterias: "
         "FeatureFull.stages: FeatureUpdate.feature: invalid wire type: LengthDelimited (expected Varint)"},
        {"web_origins sent as varint", failure_text<GetClientInfoResponse>, hex("38 01"),
         "GetClientInfoResponse.web_origins: invalid wire type: Varint (expected LengthDelimited)"},
        {"string sent as end group", failure_text<FeatureFull>, hex("0c"),
         "FeatureFull.id: invalid wire type: EndGroup (expected LengthDelimited)"},
        {"double sent as varint", failure_text<MetricEvent>, hex("30 00"),
         "MetricEvent.value: invalid wire type: Varint (expected SixtyFourBit)"},
        {"bool sent as fixed 32", failure_text<EvaluateResponse>, hex("0d 00 00 00 00"),
         "EvaluateResponse.enabled: invalid wire type: ThirtyTwoBit (expected Varint)"},
        {"oneof arm sent as varint", failure_text<StreamRequest>, hex("18 00"),
         "StreamRequest.payload: invalid wire type: Varint (expected LengthDelimited)"},
        {"flag key not UTF-8", failure_text<FeatureUpdate>, field(3, field(2, hex("c3 28"))),
         "FeatureFull.key: FeatureUpdate.feature: invalid string value: data is not UTF-8 encoded"},
        {"peer address not UTF-8", failure_text<StreamRequest>, field(4, field(1, field(3, hex("ff")))),
         "ChildNode.peer_addr: NodeReport.children: StreamRequest.payload: invalid string value: data is not UTF-8 "
         "encoded"},
        {"repeated text not UTF-8", failure_text<SubscribeRequest>, field(3, hex("ed a0 80")),
         "SubscribeRequest.feature_keys: invalid string value: data is not UTF-8 encoded"},
        {"string length past the input", failure_text<FeatureFull>, hex("0a 02 61"),
         "FeatureFull.id: buffer underflow"},
        {"message length one past the input", failure_text<FeatureUpdate>, hex("1a 04 0a 01 61"),
         "FeatureUpdate.feature: buffer underflow"},
        {"string running past its message", failure_text<FeatureUpdate>, hex("1a 03 0a 02 61 62 22 00"),
         "FeatureUpdate.feature: delimited length exceeded"},
        {"double cut short", failure_text<MetricEvent>, hex("31 00 00 00"), "MetricEvent.value: buffer underflow"},
        {"unknown fixed 64 cut short", failure_text<FeatureFull>, hex("71 00 00"), "buffer underflow"},
        {"unknown length past the input", failure_text<FeatureFull>, hex("72 05 00"), "buffer underflow"},
        {"end group outside a group", failure_text<FeatureFull>, hex("74"), "unexpected end group tag"},
        {"group closed by another number", failure_text<FeatureFull>, hex("73 7c"), "unexpected end group tag"},
        {"group never closed", failure_text<FeatureFull>, hex("73 08 01"), "invalid varint"},
        {"101 nested groups at the top", failure_text<FeatureFull>, nested_groups(101), "recursion limit reached"},
        {"96 nested groups inside a condition", failure_text<FeatureUpdate>, update_with_condition(nested_groups(96)),
         condition_chain + "recursion limit reached"},
        {"unknown field in a nested message cut short", failure_text<GetFeatureByKeyResponse>, field(1, hex("78 80")),
         "GetFeatureByKeyResponse.feature: invalid varint"},
    };
    for (const auto& test : cases) {
        // The label names the case that differs.
        EXPECT_EQ(test.decode_text(test.bytes), prefix + test.text) << test.label;
    }
}

TEST(ProtoCodec, DepthLimitLeavesRoomForDeepestMessage) {
    // 100 groups pass where 101 fail. Together with the 95/96 split inside a condition (five
    // message levels plus the groups), this puts the limit at 100 nested levels, counting messages
    // and groups alike.
    EXPECT_TRUE(decode<FeatureFull>(nested_groups(100)).has_value());
    EXPECT_TRUE(decode<FeatureUpdate>(update_with_condition(nested_groups(95))).has_value());
    // Five message levels again (feature, stage, criterion, group, condition) plus 95 groups,
    // reaching the same total of 100 from a different top message.
    EXPECT_TRUE(decode<GetFeatureByKeyResponse>(field(1, field(10, field(7, field(4, field(3, nested_groups(95)))))))
                    .has_value());
}

// A failed decode hands back the failure alone, never a partial message.
TEST(ProtoCodec, FailedDecodeHasNoMessage) {
    // Field 1 decodes, then 0x12 declares field 2 with length 5 and no bytes behind it. The
    // failure carries one field name, FeatureFull.key, and no message.
    auto result = decode<FeatureFull>(field(1, "id") + hex("12 05"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().fields().size(), 1u);
    EXPECT_EQ(result.error().description(), "buffer underflow");
}

TEST(ProtoCodec, DecodesFromByteSpans) {
    const std::string bytes = field(1, "abc");
    // Views the same bytes as unsigned octets, so no copy of the input is made.
    const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    auto result = decode<Ack>(span);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->message_id, "abc");
}

// The per-field entry points let an enclosing codec drive the loop.
TEST(ProtoCodec, FieldEntryPointsForEnclosingCodecs) {
    GetClientInfoResponse client;
    client.id = "c1";
    client.team_id = "t1";
    client.web_origins = {"https://a"};
    client.verified_age_ms = -1;

    // The leading ff byte shows that encode_as_field appends to the buffer and leaves what is
    // already there alone.
    std::string buffer = hex("ff");
    encode_as_field(9, client, buffer);
    EXPECT_EQ(buffer.substr(1, 2),
              hex("4a") + std::string(1, static_cast<char>(encoded_len(client))));
    // One byte for the ff prefix, one for the key, one for the length, then the body.
    EXPECT_EQ(buffer.size(), 3 + encoded_len(client));

    Reader reader(std::string_view(buffer).substr(1));
    std::uint32_t number = 0;
    WireType wire_type = WireType::Varint;
    ASSERT_TRUE(reader.read_key(number, wire_type).ok());
    EXPECT_EQ(number, 9u);
    GetClientInfoResponse read_back;
    // merge is given the wire type read_key already consumed, then reads the length and body
    // itself.
    ASSERT_TRUE(merge(read_back, wire_type, reader, quennet::proto::recursion_limit).ok());
    EXPECT_TRUE(reader.empty());
    EXPECT_EQ(read_back, client);

    const std::string zero = hex("00");
    Reader wrong(zero);
    // A message expects LengthDelimited, so Varint is refused. The failure text has no field path
    // because no enclosing field is known here.
    auto status = merge(read_back, WireType::Varint, wrong, quennet::proto::recursion_limit);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.failure().text(),
              "failed to decode Protobuf message: invalid wire type: Varint (expected LengthDelimited)");

    // One field at a time into a FeatureFull, unknown numbers skipped.
    FeatureFull feature;
    // "78 01" is unknown field 15 as a varint and is skipped. "38 01" sets kill_switch_enabled.
    const std::string fields = field(2, "key") + hex("78 01") + hex("38 01");
    Reader field_reader(fields);
    while (!field_reader.empty()) {
        ASSERT_TRUE(field_reader.read_key(number, wire_type).ok());
        ASSERT_TRUE(merge_field(feature, number, wire_type, field_reader, 99).ok());
    }
    EXPECT_EQ(feature.key, "key");
    EXPECT_TRUE(feature.kill_switch_enabled);
    // Read as a length, c3 28 is the varint 0x43 + 0x28 * 128 = 5187, far past the end of this
    // two-byte input.
    const std::string long_length = hex("c3 28");
    Reader bad(long_length);
    status = merge_field(feature, 2, WireType::LengthDelimited, bad, 99);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.failure().text(), "failed to decode Protobuf message: FeatureFull.key: buffer underflow");

    FeatureStageFull stage;
    stage.criterias.emplace_back().rule_groups.emplace_back().conditions.emplace_back().order_index = -5;
    EXPECT_EQ(encoded_len(stage), encoded(stage).size());
    EXPECT_EQ(encoded_len(stage.criterias[0]), encoded(stage.criterias[0]).size());
    feature.stages.push_back(stage);
    EXPECT_EQ(encoded_len(feature), encoded(feature).size());
    ChildNode child;
    child.client_id = "c";
    child.config_age_ms = -1;
    child.pure_relay = true;
    EXPECT_EQ(encoded_len(child), encoded(child).size());
    // client_id takes 3 bytes (key, length, "c"). config_age_ms -1 takes 11 (key plus ten varint
    // bytes). pure_relay takes 2.
    EXPECT_EQ(encoded_len(child), 3u + 11u + 2u);
}

}  // namespace

// A message written in parts (its fields in ranges, more occurrences of a repeated field measured
// apart) reads back as the one message that holds them all.
TEST(ProtoCodec, BodyWrittenInPartsIsTheWholeMessage) {
    FeatureFull feature;
    feature.id = "f";
    feature.key = "k";
    feature.active = true;
    FeatureStageFull stage;
    stage.order_index = -2;
    // The aggregate fills the condition's members in declaration order, ending with order_index 3.
    stage.criterias.emplace_back().rule_groups.emplace_back().conditions.push_back({"c", "country", "in", "[]", 3});
    stage.criterias.emplace_back().variant_allocations.push_back({"on", 70});
    feature.stages = {stage, FeatureStageFull{}, stage};
    feature.variants.push_back({"on", "1"});

    FeatureFull head = feature;
    // head keeps only the first stage. The other two are encoded separately through the pointers
    // collected below.
    head.stages.resize(1);
    std::vector<const FeatureStageFull*> more;
    // The pointers point into feature.stages, so feature must not change while stages is in use.
    for (std::size_t index = 1; index < feature.stages.size(); ++index) more.push_back(&feature.stages[index]);
    RepeatedFieldEncoding<FeatureStageFull> stages(10, more);

    std::string bytes = hex("ff");
    // The range includes field 10, so head's single stage is written here. The remaining stages
    // follow it, and then fields 11 to 99.
    encode_fields(head, 1, 10, bytes);
    EXPECT_EQ(bytes.size(), 1 + encoded_fields_len(head, 1, 10));
    const std::size_t before = bytes.size();
    stages.append(bytes);
    EXPECT_EQ(bytes.size() - before, stages.size());
    encode_fields(head, 11, 99, bytes);
    EXPECT_EQ(bytes.size() - 1, encoded_len(feature));
    // The three pieces written in sequence match the single full encoding byte for byte.
    EXPECT_EQ(to_hex(bytes.substr(1)), to_hex(encoded(feature)));

    std::string none;
    // Fields 4 to 6 (feature_type, team_id, created_at) are all empty in feature, so the range
    // writes nothing.
    encode_fields(feature, 4, 6, none);
    EXPECT_EQ(none, "");
    EXPECT_EQ(encoded_fields_len(feature, 4, 6), 0u);
    RepeatedFieldEncoding<FeatureStageFull> empty(10, {});
    empty.append(none);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(none, "");

    // Deep enough that the recorded lengths spill past the inline ones.
    NodeReport report;
    for (int index = 0; index < 100; ++index) {
        ChildNode child;
        child.client_id = "c";
        child.node_id = std::to_string(index);
        child.last_seen_unix_ms = index;
        report.children.push_back(std::move(child));
    }
    // The whole report is compared after the round trip, so each child's fields must come back
    // intact.
    EXPECT_EQ(decoded<NodeReport>(encoded(report)), report);
}
