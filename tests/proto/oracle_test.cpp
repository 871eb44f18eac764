// Random messages against the classes that protoc generates from corvel.proto: the same
// bytes, the same sizes, the same values, and the same merging of concatenated messages.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>

#include "corvel.pb.h"
#include "corvel_fields.hpp"
#include "proto/codec.hpp"

namespace {

namespace our = quennet::corvel;
namespace reference = ::corvel;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using quennet::corvel::testing::Fields;
using quennet::corvel::testing::RandomMessages;

// Only the specialisations below define `Type`, so any message type missing from this list fails
// to compile wherever `ReferenceOf<M>::Type` is used.
template <class M>
struct ReferenceOf;
#define QUENNET_REFERENCE(M)       \
    template <>                    \
    struct ReferenceOf<our::M> {   \
        using Type = reference::M; \
    };
QUENNET_REFERENCE(RuleCondition)
QUENNET_REFERENCE(RuleGroup)
QUENNET_REFERENCE(VariantAllocation)
QUENNET_REFERENCE(StageCriterionFull)
QUENNET_REFERENCE(FeatureStageFull)
QUENNET_REFERENCE(FeatureDependencyFull)
QUENNET_REFERENCE(FeatureVariant)
QUENNET_REFERENCE(FeatureFull)
QUENNET_REFERENCE(SubscribeRequest)
QUENNET_REFERENCE(Ack)
QUENNET_REFERENCE(Heartbeat)
QUENNET_REFERENCE(ChildNode)
QUENNET_REFERENCE(NodeReport)
QUENNET_REFERENCE(StreamRequest)
QUENNET_REFERENCE(RelayStatus)
QUENNET_REFERENCE(FeatureUpdate)
QUENNET_REFERENCE(GetClientInfoRequest)
QUENNET_REFERENCE(GetClientInfoResponse)
QUENNET_REFERENCE(GetFeatureByKeyRequest)
QUENNET_REFERENCE(GetFeatureByKeyResponse)
QUENNET_REFERENCE(Context)
QUENNET_REFERENCE(EvaluateRequest)
QUENNET_REFERENCE(EvaluateResponse)
QUENNET_REFERENCE(UserFlagAssignment)
QUENNET_REFERENCE(ListUserFlagAssignmentsRequest)
QUENNET_REFERENCE(ListUserFlagAssignmentsResponse)
QUENNET_REFERENCE(FeatureEvaluationEvent)
QUENNET_REFERENCE(PushEvaluationEventsRequest)
QUENNET_REFERENCE(PushEvaluationEventsResponse)
QUENNET_REFERENCE(MetricEvent)
QUENNET_REFERENCE(TrackMetricRequest)
QUENNET_REFERENCE(TrackMetricResponse)
QUENNET_REFERENCE(VerifiedCredential)
QUENNET_REFERENCE(ExportedClient)
QUENNET_REFERENCE(EdgeSnapshot)
QUENNET_REFERENCE(SignedEdgeSnapshot)
#undef QUENNET_REFERENCE

template <class M>
void copy_to_reference(const M& message, Message& target);

// Looks the field up by number, then checks its name against the listing. When the field is
// absent, this records a non-fatal failure and returns nullptr.
const FieldDescriptor* field_of(const Message& target, std::uint32_t number, std::string_view name) {
    const FieldDescriptor* field = target.GetDescriptor()->FindFieldByNumber(static_cast<int>(number));
    EXPECT_NE(field, nullptr) << target.GetDescriptor()->name() << " lacks field " << number;
    if (field != nullptr) {
        EXPECT_EQ(field->name(), name) << target.GetDescriptor()->name() << " field " << number;
    }
    return field;
}

// The field, checked to be bytes exactly where the listing says so.
template <class Entry>
const FieldDescriptor* typed_field_of(const Message& target, const Entry& entry) {
    // On our side, both bytes and string fields hold std::string and go through the same
    // SetString. The listing's flag is therefore the only place the difference is recorded, and
    // this line checks it against the descriptor.
    const FieldDescriptor* field = field_of(target, entry.number, entry.name);
    if (field != nullptr) {
        EXPECT_EQ(field->type() == FieldDescriptor::TYPE_BYTES, entry.bytes)
            << target.GetDescriptor()->name() << "." << entry.name;
    }
    return field;
}

// Chooses the reflection call from the C++ type. Scalars are set directly, and a vector of strings
// becomes repeated strings. Anything with has_value() is an optional nested message, copied only
// when present. Any other type is treated as a range of nested messages, each appended in order.
template <class T>
void set_value(const T& value, Message& target, const FieldDescriptor* field) {
    const auto* reflection = target.GetReflection();
    if constexpr (std::is_same_v<T, std::string>) {
        reflection->SetString(&target, field, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        reflection->SetBool(&target, field, value);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        reflection->SetInt32(&target, field, value);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        reflection->SetInt64(&target, field, value);
    } else if constexpr (std::is_same_v<T, double>) {
        reflection->SetDouble(&target, field, value);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        for (const auto& element : value) reflection->AddString(&target, field, element);
    } else if constexpr (requires { value.has_value(); }) {
        // MutableMessage creates the submessage even if the copied value sets nothing. So a
        // present but empty nested message is still serialized, as a zero-length field.
        if (value) copy_to_reference(*value, *reflection->MutableMessage(&target, field));
    } else {
        for (const auto& element : value) copy_to_reference(element, *reflection->AddMessage(&target, field));
    }
}

template <class M>
void copy_to_reference(const M& message, Message& target) {
    // A failing ASSERT here returns only from this helper, so callers must check HasFatalFailure
    // themselves.
    ASSERT_EQ(target.GetDescriptor()->name(), Fields<M>::name);
    // The payload variant's index is used as the field number: index 0 is monostate, meaning no
    // arm is set and nothing is copied, and an alternative at index k is written to field k.
    if constexpr (std::is_same_v<M, our::StreamRequest>) {
        const auto* reflection = target.GetReflection();
        std::visit(
            [&](const auto& arm) {
                using Arm = std::decay_t<decltype(arm)>;
                if constexpr (!std::is_same_v<Arm, std::monostate>) {
                    const auto number = static_cast<std::uint32_t>(message.payload.index());
                    const FieldDescriptor* field = target.GetDescriptor()->FindFieldByNumber(static_cast<int>(number));
                    ASSERT_NE(field, nullptr);
                    // Confirms that the field at that number has the arm's message type, so a
                    // reordered variant fails here rather than writing into the wrong field.
                    ASSERT_EQ(field->message_type()->name(), Fields<Arm>::name);
                    copy_to_reference(arm, *reflection->MutableMessage(&target, field));
                }
            },
            message.payload);
    } else {
        // For every other message, each listing entry's member pointer reads our value, which is
        // written to the reference field with that entry's number.
        std::apply(
            [&](const auto&... entry) {
                (set_value(message.*(entry.member), target, typed_field_of(target, entry)), ...);
            },
            Fields<M>::list);
        // Without this count check, a field in corvel.proto but missing from the listing would go
        // unnoticed, because it would stay unset on both sides.
        EXPECT_EQ(static_cast<std::size_t>(target.GetDescriptor()->field_count()),
                  std::tuple_size_v<decltype(Fields<M>::list)>)
            << "corvel.proto and the field listing disagree on " << Fields<M>::name;
    }
}

template <class M>
class OracleTest : public ::testing::Test {};

using AllMessages = ::testing::Types<
    our::RuleCondition, our::RuleGroup, our::VariantAllocation, our::StageCriterionFull, our::FeatureStageFull,
    our::FeatureDependencyFull, our::FeatureVariant, our::FeatureFull, our::SubscribeRequest, our::Ack, our::Heartbeat,
    our::ChildNode, our::NodeReport, our::StreamRequest, our::RelayStatus, our::FeatureUpdate,
    our::GetClientInfoRequest, our::GetClientInfoResponse, our::GetFeatureByKeyRequest, our::GetFeatureByKeyResponse,
    our::Context, our::EvaluateRequest, our::EvaluateResponse, our::UserFlagAssignment,
    our::ListUserFlagAssignmentsRequest, our::ListUserFlagAssignmentsResponse, our::FeatureEvaluationEvent,
    our::PushEvaluationEventsRequest, our::PushEvaluationEventsResponse, our::MetricEvent, our::TrackMetricRequest,
    our::TrackMetricResponse, our::VerifiedCredential, our::ExportedClient, our::EdgeSnapshot, our::SignedEdgeSnapshot>;
// Each typed test below runs once per type in AllMessages.
TYPED_TEST_SUITE(OracleTest, AllMessages);

constexpr int iterations = 400;

TYPED_TEST(OracleTest, EncodesDecodesAndSizesLikeTheReference) {
    using M = TypeParam;
    // Adding sizeof(M) varies the random stream between types while keeping runs repeatable; types
    // of equal size share a seed.
    RandomMessages random(0x5eed0000u + sizeof(M));
    for (int iteration = 0; iteration < iterations; ++iteration) {
        const M message = random.template make<M>();
        typename ReferenceOf<M>::Type expected_message;
        copy_to_reference(message, expected_message);
        // Stops the test after a fatal failure inside copy_to_reference, which only returned from
        // that helper.
        if (::testing::Test::HasFatalFailure()) return;
        const std::string expected = expected_message.SerializeAsString();

        // The prefix checks that encode appends and leaves existing bytes in place; substr(6)
        // strips the six prefix characters.
        std::string encoded = "prefix";
        our::encode(message, encoded);
        ASSERT_EQ(encoded.substr(6), expected) << "iteration " << iteration;
        ASSERT_EQ(our::encoded_len(message), expected.size());

        // Decodes the reference's bytes, not ours, so the decoder is checked against independently
        // produced input.
        auto decoded = our::decode<M>(expected);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
        ASSERT_TRUE(*decoded == message) << "iteration " << iteration;
    }
}

// Two messages sent back to back read as one: scalars that the second sets replace, lists
// append, nested messages merge and a oneof arm merges or is replaced.
TYPED_TEST(OracleTest, ConcatenatedMessagesMergeLikeTheReference) {
    using M = TypeParam;
    RandomMessages random(0xc0ffee00u + sizeof(M));
    // Each iteration draws two messages, so half the count is used.
    for (int iteration = 0; iteration < iterations / 2; ++iteration) {
        const M first = random.template make<M>();
        const M second = random.template make<M>();
        std::string joined;
        our::encode(first, joined);
        // The second encode appends, so `joined` is the two encodings back to back.
        our::encode(second, joined);

        typename ReferenceOf<M>::Type reference_message;
        // The reference parser merges the repeated occurrences of each field by protobuf's rules.
        ASSERT_TRUE(reference_message.ParseFromString(joined));
        auto decoded = our::decode<M>(joined);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
        std::string encoded;
        // The result is compared through our encoder, relying on the first test having shown that
        // our encoder matches the reference's bytes.
        our::encode(*decoded, encoded);
        ASSERT_EQ(encoded, reference_message.SerializeAsString()) << "iteration " << iteration;
    }
}

TYPED_TEST(OracleTest, EncodeAsFieldIsKeyLengthBody) {
    using M = TypeParam;
    // Twenty iterations suffice because only the framing is checked here; the bodies are covered
    // by the tests above.
    RandomMessages random(0xf1e1du + sizeof(M));
    for (int iteration = 0; iteration < 20; ++iteration) {
        const M message = random.template make<M>();
        std::string body;
        our::encode(message, body);
        std::string expected;
        quennet::proto::append_length_delimited(expected, 21, body);  // field 21: a two-byte key
        std::string field;
        // encode_as_field must equal a plain encode wrapped as a length-delimited field.
        our::encode_as_field(21, message, field);
        ASSERT_EQ(field, expected);
        // The key for field 21 with wire type 2 is 21*8 + 2 = 170, written as a varint: 0xAA (low
        // seven bits 0x2A plus the continuation bit), then 0x01.
        ASSERT_EQ(field.substr(0, 2), "\xAA\x01");
    }
}

}  // namespace
