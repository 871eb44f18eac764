// What the gRPC layer puts on the wire and how it takes what no gRPC library would send, seen by
// an HTTP/2 peer below gRPC.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "rpc/feature_evaluation_client.hpp"
#include "rpc/method_table.hpp"
#include "proto/codec.hpp"
#include "raw_h2.hpp"
#include "test_doubles/fake_backend.hpp"

namespace quennet::testing {
namespace {

using rpc::StatusCode;
using ::testing::ElementsAre;
using ::testing::Pointee;

// Serialises a message with corvel::encode into a fresh string, so expected payloads can be
// compared byte for byte with the frames the peer saw.
template <class M>
std::string encoded(const M& message) {
  std::string bytes;
  corvel::encode(message, bytes);
  return bytes;
}

// Builds a successful gRPC answer from the content-type header and a body the caller has already
// framed. By default the trailers carry grpc-status 0.
H2Answer grpc_answer(std::string body, H2Headers trailers = {{"grpc-status", "0"}}) {
  return H2Answer{{{"content-type", "application/grpc"}}, std::move(body), std::move(trailers)};
}

class ClientWireTest : public ::testing::Test {
 protected:
  // Opens a client with the given compression setting on its own connection to the raw HTTP/2
  // server on localhost. Each test then faces exactly one peer and can inspect every request the
  // client made.
  rpc::FeatureEvaluationClient client(const RawH2Server& server, config::GrpcCompression compression) {
    auto settings = local_channel_settings("ipv4:127.0.0.1:" + std::to_string(server.port()));
    return rpc::FeatureEvaluationClient(rpc::Channel::open(settings, rpc::ChannelUse::own_connection, compression));
  }

  // Runtime on which run_coroutine drives each client call to completion.
  runtime::MainRuntime runtime{2, 1};
};

// Checks both a one-message call and a two-message push, so compression is shown to apply to each
// message, not once per call.
TEST_F(ClientWireTest, WithGzipEveryRequestMessageGoesOutCompressedAndFlagged) {
  const corvel::GetClientInfoRequest info_request{"client", "secret"};  // too short to shrink by gzip
  corvel::UserFlagAssignment row_a;
  row_a.user_id = "user-a";
  row_a.feature_id = "flag";
  corvel::UserFlagAssignment row_b = row_a;
  row_b.user_id = "user-b";
  // The server routes on :path. push_user_assignments gets an Ack, and any other method gets an
  // empty GetClientInfoResponse.
  RawH2Server server([&](const H2Request& request) {
    if (*find_header(request.headers, ":path") == rpc::method_path(rpc::Method::push_user_assignments)) {
      return grpc_answer(grpc_frame(encoded(corvel::Ack{})));
    }
    return grpc_answer(grpc_frame(encoded(corvel::GetClientInfoResponse{})));
  });
  auto c = client(server, config::GrpcCompression::gzip);
  auto info = run_coroutine(runtime, [&] { return rpc::get_client_info(c, info_request); });
  ASSERT_TRUE(info.has_value()) << info.status().message;
  auto ack = run_coroutine(runtime, [&] { return rpc::push_user_assignments(c, {row_a, row_b}); });
  ASSERT_TRUE(ack.has_value()) << ack.status().message;

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Expected payloads per request, in send order. The info call carries one message and the push
  // carries one message per row.
  const std::vector<std::vector<std::string>> expected = {{encoded(info_request)}, {encoded(row_a), encoded(row_b)}};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_THAT(find_header(requests[i].headers, "grpc-encoding"), Pointee(std::string("gzip")));
    // grpc-core writes the header itself, in its own order and spelling.
    EXPECT_THAT(find_header(requests[i].headers, "grpc-accept-encoding"), Pointee(std::string("identity, gzip")));
    const auto frames = split_grpc_frames(requests[i].body);
    ASSERT_EQ(frames.size(), expected[i].size());
    for (std::size_t m = 0; m < frames.size(); ++m) {
      // Flag 1 is the gRPC compressed-flag byte. It is expected on every frame, including the info
      // request that gzip makes no smaller.
      EXPECT_EQ(frames[m].flag, 1);
      EXPECT_EQ(gunzip(frames[m].payload), expected[i][m]);
    }
  }
}

TEST_F(ClientWireTest, WithoutGzipMessagesGoOutPlainWithoutEncodingHeaders) {
  // 5000 bytes of one repeated character, so a plain frame here can only mean compression was off,
  // not that it failed to help.
  const corvel::GetClientInfoRequest request{std::string(5000, 'c'), "secret"};  // would shrink by gzip
  RawH2Server server(
      [&](const H2Request&) { return grpc_answer(grpc_frame(encoded(corvel::GetClientInfoResponse{}))); });
  auto c = client(server, config::GrpcCompression::none);
  auto info = run_coroutine(runtime, [&] { return rpc::get_client_info(c, request); });
  ASSERT_TRUE(info.has_value()) << info.status().message;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // With compression off, no grpc-encoding header goes out at all, not even identity.
  EXPECT_EQ(find_header(requests[0].headers, "grpc-encoding"), nullptr);
  const auto frames = split_grpc_frames(requests[0].body);
  ASSERT_EQ(frames.size(), 1u);
  // Flag 0 and the unaltered encoding show the message went out exactly as serialised.
  EXPECT_EQ(frames[0].flag, 0);
  EXPECT_EQ(frames[0].payload, encoded(request));
}

// A backend may compress its answers with gzip whatever the client asked for. The client takes them
// under either setting, every time: grpc-core's refusal of an encoding the client had not enabled
// raced the answer, so that some calls used it and others failed.
TEST_F(ClientWireTest, AGzipAnswerIsTakenEveryTimeUnderEitherSetting) {
  corvel::GetClientInfoResponse answer;
  answer.team_id = "team-a";
  RawH2Server server([&](const H2Request&) {
    // Every answer declares gzip and sets the compressed flag, whatever the client asked for.
    return H2Answer{{{"content-type", "application/grpc"}, {"grpc-encoding", "gzip"}},
                    grpc_frame(gzip(encoded(answer)), 1),
                    {{"grpc-status", "0"}}};
  });
  // Each setting gets many calls because a race makes only some calls fail, and a single success
  // would not show it.
  constexpr int calls = 20;
  for (auto compression : {config::GrpcCompression::none, config::GrpcCompression::gzip}) {
    auto c = client(server, compression);
    for (int i = 0; i < calls; ++i) {
      auto info = run_coroutine(runtime, [&] { return rpc::get_client_info(c, {}); });
      ASSERT_TRUE(info.has_value()) << "call " << i << ": " << info.status().message;
      EXPECT_EQ(info.message().team_id, "team-a");
    }
  }
  const auto requests = server.requests();
  // Exactly one request per call under each of the two settings, so no call was retried behind the
  // caller's back.
  ASSERT_EQ(requests.size(), 2u * calls);
  // What the backend is told the client takes, under "none" too.
  EXPECT_THAT(find_header(requests.front().headers, "grpc-accept-encoding"), Pointee(std::string("identity, gzip")));
}

TEST_F(ClientWireTest, AnOverSizeAnswerFailsWithOutOfRangeAtAnySize) {
  // Beyond grpc-core's own default caps too: its RESOURCE_EXHAUSTED would be retried.
  for (std::size_t size : {std::size_t{4194305}, std::size_t{17000000}}) {
    // The body is only zeros, so the declared length alone must trip the limit. The first size is
    // one byte over 4194304.
    RawH2Server server([&](const H2Request&) { return grpc_answer(grpc_frame(std::string(size, '\0'))); });
    auto c = client(server, config::GrpcCompression::none);
    auto result = run_coroutine(runtime, [&] { return rpc::get_feature_by_key(c, {}); });
    ASSERT_FALSE(result.has_value());
    // out_of_range, not grpc-core's RESOURCE_EXHAUSTED, because that code would be retried, as the
    // comment above notes.
    EXPECT_EQ(result.status().code, StatusCode::out_of_range);
    EXPECT_EQ(result.status().message, "Error, decoded message length too large: found " + std::to_string(size) +
                                           " bytes, the limit is: 4194304 bytes");
    // A single request reached the server, so the failure was not retried.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(ClientWireTest, AStatusWithLongMetadataReachesTheCallerAsSent) {
  // About 30000 bytes of status message. It must reach the caller unclipped and unaltered.
  const std::string message = "feature not found: " + std::string(30000, 'k');
  RawH2Server server([&](const H2Request&) {
    // A trailers-only answer: status and message sit in the initial headers, with no body and no
    // trailers.
    return H2Answer{{{"content-type", "application/grpc"}, {"grpc-status", "5"}, {"grpc-message", message}}, {}, {}};
  });
  auto c = client(server, config::GrpcCompression::none);
  auto result = run_coroutine(runtime, [&] { return rpc::get_feature_by_key(c, {}); });
  ASSERT_FALSE(result.has_value());
  // grpc-status 5 is mapped to not_found.
  EXPECT_EQ(result.status().code, StatusCode::not_found);
  EXPECT_EQ(result.status().message, message);
}

// Requests that a gRPC client library would not send, against our server.
class ServerWireTest : public ::testing::Test {
 protected:
  // Sends one hand-built GetClientInfo request straight over HTTP/2 to the fake backend, with the
  // extra headers and raw body given. No gRPC client library checks it on the way out.
  H2Exchange call(const H2Headers& extra, std::string body) {
    return raw_h2_call(backend.port(), grpc_request_headers(rpc::method_path(rpc::Method::get_client_info), extra),
                       std::move(body));
  }

  // The status of a trailers-only answer or of the trailers.
  static std::pair<std::string, std::string> status_of(const H2Exchange& exchange) {
    // A trailers-only answer has no trailers, so its status is read from the headers. Missing
    // fields come back as empty strings, so a failed comparison shows what was absent.
    const H2Headers& block = exchange.trailers.empty() ? exchange.headers : exchange.trailers;
    const std::string* code = find_header(block, "grpc-status");
    const std::string* message = find_header(block, "grpc-message");
    return {code ? *code : "", message ? *message : ""};
  }

  // Records the calls that reach the service, so tests can prove a refused request never got
  // there.
  FakeBackend backend;
};

TEST_F(ServerWireTest, MalformedRequestFramesAreRefusedWithoutReachingTheService) {
  const std::string request = encoded(corvel::GetClientInfoRequest{"client", "secret"});
  const std::string no_encoding =
      "protocol error: received message with compressed-flag but no grpc-encoding was specified";
  const H2Headers gzip_encoded = {{"grpc-encoding", "gzip"}};
  const std::string gzipped = gzip(request);
  struct Case {
    const char* name;
    H2Headers headers;
    std::string body;
    std::string code;
    std::string message;
  };
  // Each case pairs a malformed frame with the expected grpc-status and message. In gRPC, 11 is
  // OUT_OF_RANGE for sizes over the limit, 13 is INTERNAL for decompression and flag errors, and
  // 12 is UNIMPLEMENTED for the disabled algorithm.
  const std::vector<Case> cases = {
      {"over the limit",
       {},
       grpc_frame(std::string(4194305, '\0')),
       "11",
       "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
      {"far over the limit",
       {},
       grpc_frame(std::string(17000000, '\0')),
       "11",
       "Error, decoded message length too large: found 17000000 bytes, the limit is: 4194304 bytes"},
      // Inflating stops one byte past the limit, whatever the message would grow to.
      {"gzip that inflates past the limit", gzip_encoded, grpc_frame(gzip(std::string(64 << 20, '\0')), 1), "11",
       "Error, decoded message length too large: found more than 4194304 bytes, the limit is: 4194304 bytes"},
      {"gzip that does not inflate", gzip_encoded, grpc_frame("not gzip at all", 1), "13",
       "Error decompressing: incorrect header check, while sending request"},
      {"gzip cut short", gzip_encoded, grpc_frame(gzipped.substr(0, gzipped.size() - 4), 1), "13",
       "Error decompressing: unexpected end of gzip data, while sending request"},
      {"compressed flag without an encoding", {}, grpc_frame(gzipped, 1), "13", no_encoding},
      // grpc-core's header parser drops a grpc-encoding it does not know, so the message looks
      // compressed without an encoding.
      {"unknown encoding", {{"grpc-encoding", "br"}}, grpc_frame(request, 1), "13", no_encoding},
      // grpc-core refuses it itself, so that its grpc-accept-encoding stays true.
      {"deflate",
       {{"grpc-encoding", "deflate"}},
       grpc_frame(request, 1),
       "12",
       "Compression algorithm 'deflate' is disabled."},
  };
  for (const auto& c : cases) {
    // Names the case in any failure, since all cases share one loop.
    SCOPED_TRACE(c.name);
    auto exchange = call(c.headers, c.body);
    auto [code, message] = status_of(exchange);
    EXPECT_EQ(code, c.code) << message;
    EXPECT_EQ(message, c.message);
  }
  // No case, however it failed, may reach the service handler.
  EXPECT_EQ(backend.get_client_info.calls(), 0u);
}

TEST_F(ServerWireTest, AGzipRequestIsDecodedAndAPlainOneToo) {
  const corvel::GetClientInfoRequest request{"client", "secret"};
  // Three requests are sent. The first is gzip with the compressed flag. The second carries a gzip
  // header but flag 0, so the payload is read as plain. The third declares identity.
  for (const auto& [headers, body] : std::vector<std::pair<H2Headers, std::string>>{
           {{{"grpc-encoding", "gzip"}}, grpc_frame(gzip(encoded(request)), 1)},
           {{{"grpc-encoding", "gzip"}}, grpc_frame(encoded(request), 0)},
           {{{"grpc-encoding", "identity"}}, grpc_frame(encoded(request), 0)},
       }) {
    auto exchange = call(headers, body);
    EXPECT_EQ(status_of(exchange).first, "0") << status_of(exchange).second;
    // The server answers uncompressed, even to a gzip request.
    EXPECT_EQ(find_header(exchange.headers, "grpc-encoding"), nullptr);
  }
  // All three reach the service, and the first decoded request equals the original message.
  ASSERT_EQ(backend.get_client_info.calls(), 3u);
  EXPECT_EQ(backend.get_client_info.requests()[0].message, request);
}

}  // namespace
}  // namespace quennet::testing
