/*
 * Checks how an SDK key is read from the Authorization and X-API-Key headers, which header values
 * count as readable, which client id texts count as UUIDs, how each authentication failure becomes
 * an answer, and how a web client's Origin is checked. Each test is a table of inputs and expected
 * results, walked in a loop that tags every failed expectation with the case's name or index.
 * Several checks compare data pointers as well as text, because the functions under test hand back
 * views into the caller's header bytes.
 */
#include "handlers/detail/sdk_key.hpp"

#include "captured_log.hpp"
#include "proto/messages.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quennet::handlers {
namespace {

// A well-formed client id. other_uuid differs from it so that, where both headers carry a key, the
// expected client id shows which header was read.
const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
const std::string other_uuid = "00000000-0000-4000-8000-000000000001";

// The cases fix the reading order. A readable Authorization with the Bearer scheme is read first
// and wins: the scheme in any letter case, then at least one space, with blanks around the whole
// value trimmed. A malformed key there fails at once, without falling back. An Authorization that
// is empty, has another scheme, has a tab straight after the scheme, or holds a non-ASCII byte is
// passed over for X-API-Key. That key is trimmed, split at its first dot, and its client id must
// pass is_uuid_text.
TEST(SdkKeyHeaders, FormsOfBothHeaders) {
  struct Case {
    const char* name;
    // std::nullopt is a header that was not sent; an empty string is a header sent empty.
    std::optional<std::string> authorization;
    // An absent X-API-Key gives missing_sdk_key, but an empty one gives malformed_sdk_key, so the
    // two must stay apart here.
    std::optional<std::string> api_key;
    // Expected key "<client_id>.<api_key>" split, or the failure.
    std::optional<std::string> client_id;
    // Compared only when client_id is set; failing cases leave it empty.
    std::string secret;
    // Checked only when client_id is std::nullopt, so cases that expect a key may leave this
    // default in place.
    AuthenticationFailure failure = AuthenticationFailure::missing_sdk_key;
  };
  const Case cases[] = {
      {"bearer", "Bearer " + uuid + ".secret", std::nullopt, uuid, "secret"},
      {"lower scheme, two spaces, trailing space", "bearer  " + uuid + ".secret ", std::nullopt, uuid, "secret"},
      {"upper scheme", "BEARER " + uuid + ".s", std::nullopt, uuid, "s"},
      {"white space around", " \tBeArEr \t " + uuid + ".s\t ", std::nullopt, uuid, "s"},
      {"bearer wins over X-API-Key", "Bearer " + uuid + ".first", other_uuid + ".second", uuid, "first"},
      {"bearer key malformed, X-API-Key not read", "Bearer nope.first", other_uuid + ".second", std::nullopt, "",
       AuthenticationFailure::malformed_sdk_key},
      {"bearer key with a space inside", "Bearer " + uuid + ".a b", std::nullopt, uuid, "a b"},
      {"basic with X-API-Key", "Basic abc", uuid + ".k", uuid, "k"},
      {"basic alone", "Basic abc", std::nullopt, std::nullopt, "", AuthenticationFailure::missing_sdk_key},
      {"tab after scheme is no space", "Bearer\t" + uuid + ".s", std::nullopt, std::nullopt, "",
       AuthenticationFailure::missing_sdk_key},
      {"tab after scheme with X-API-Key", "Bearer\t" + uuid + ".s", other_uuid + ".x", other_uuid, "x"},
      {"scheme only", "Bearer", std::nullopt, std::nullopt, "", AuthenticationFailure::missing_sdk_key},
      {"scheme and blanks", "Bearer  \t", std::nullopt, std::nullopt, "", AuthenticationFailure::missing_sdk_key},
      {"longer scheme", "Bearerx " + uuid + ".s", std::nullopt, std::nullopt, "",
       AuthenticationFailure::missing_sdk_key},
      {"key without scheme", uuid + ".s", std::nullopt, std::nullopt, "", AuthenticationFailure::missing_sdk_key},
      {"non-ASCII byte disregards Authorization", "Bearer " + uuid + ".s\xC3\xA9", other_uuid + ".x", other_uuid, "x"},
      {"control byte disregards Authorization", "Bearer " + uuid + ".s\x7F", std::nullopt, std::nullopt, "",
       AuthenticationFailure::missing_sdk_key},
      {"empty Authorization", "", uuid + ".k", uuid, "k"},
      {"X-API-Key trimmed", std::nullopt, " \t" + uuid + ".k \t", uuid, "k"},
      {"X-API-Key keeps further dots", std::nullopt, uuid + ".two.words", uuid, "two.words"},
      {"X-API-Key unreadable", std::nullopt, uuid + ".k\x01", std::nullopt, "",
       AuthenticationFailure::malformed_sdk_key},
      {"X-API-Key non-ASCII", std::nullopt, uuid + ".k\xC3\xA9", std::nullopt, "",
       AuthenticationFailure::malformed_sdk_key},
      {"X-API-Key empty", std::nullopt, "", std::nullopt, "", AuthenticationFailure::malformed_sdk_key},
      {"X-API-Key ends with the dot", std::nullopt, uuid + ".", std::nullopt, "",
       AuthenticationFailure::malformed_sdk_key},
      {"X-API-Key begins with a dot", std::nullopt, ".secret", std::nullopt, "",
       AuthenticationFailure::malformed_sdk_key},
      {"X-API-Key without a dot", std::nullopt, uuid, std::nullopt, "", AuthenticationFailure::malformed_sdk_key},
      {"client id not a UUID", std::nullopt, "client.secret", std::nullopt, "",
       AuthenticationFailure::malformed_sdk_key},
      {"client id in upper case", std::nullopt, "123E4567-E89B-12D3-A456-426614174000.k",
       "123E4567-E89B-12D3-A456-426614174000", "k"},
      {"client id in braces", std::nullopt, "{" + uuid + "}.k", "{" + uuid + "}", "k"},
      {"client id with urn prefix", "Bearer urn:uuid:" + uuid + ".k", std::nullopt, "urn:uuid:" + uuid, "k"},
      {"client id as 32 digits", std::nullopt, "123e4567e89b12d3a456426614174000.k", "123e4567e89b12d3a456426614174000",
       "k"},
      {"neither header", std::nullopt, std::nullopt, std::nullopt, "", AuthenticationFailure::missing_sdk_key},
  };
  // The table owns the header strings, so the views made from them stay valid through the call and
  // the checks after it. This matters because the key read back holds views into these bytes.
  for (const auto& test : cases) {
    std::optional<std::string_view> authorization;
    std::optional<std::string_view> api_key;
    if (test.authorization) authorization = *test.authorization;
    if (test.api_key) api_key = *test.api_key;
    SdkKeyReading reading = read_sdk_key(authorization, api_key);
    if (test.client_id) {
      // ASSERT rather than EXPECT, because the next lines dereference the key. A missing key ends
      // the whole test, not only this case.
      ASSERT_TRUE(reading.key.has_value()) << test.name;
      EXPECT_EQ(reading.key->client_id, *test.client_id) << test.name;
      EXPECT_EQ(reading.key->api_key, test.secret) << test.name;
    } else {
      // On failure no key is returned, and failure alone names the reason.
      EXPECT_FALSE(reading.key.has_value()) << test.name;
      EXPECT_EQ(reading.failure, test.failure) << test.name;
    }
  }
}

// The key's two parts are views into the header itself. "Bearer " is 7 bytes, so the client id
// starts at offset 7. The 36-byte UUID and its dot follow, so the API key starts at 7 + 36 + 1 =
// 44. The header string must therefore outlive the reading.
TEST(SdkKeyHeaders, KeyViewsPointIntoTheHeader) {
  std::string header = "Bearer " + uuid + ".secret";
  SdkKeyReading reading = read_sdk_key(std::string_view(header), std::nullopt);
  ASSERT_TRUE(reading.key);
  EXPECT_EQ(reading.key->client_id.data(), header.data() + 7);
  EXPECT_EQ(reading.key->api_key.data(), header.data() + 7 + uuid.size() + 1);
}

// Values are read eight bytes at a time: a refused byte, or a tab, is found at every place of a word
// and in the bytes after the last whole word.
TEST(SdkKeyHeaders, ReadableValuesAtEveryPlace) {
  // One entry is planted alone in an otherwise readable value; readable says whether that whole
  // value must be accepted.
  struct Byte {
    char value;
    bool readable;
  };
  // Tab is accepted although it lies below space; the other entries besides space and '~' must be
  // refused wherever they stand.
  const Byte bytes[] = {{'\t', true},    {' ', true},     {'~', true},     {'\0', false},   {'\x1f', false},
                        {'\x7f', false}, {'\x80', false}, {'\xc3', false}, {'\xff', false}, {'\n', false}};
  // The sizes sit around the eight-byte word. 1 and 7 hold no whole word, 8 is exactly one, and 9
  // is one word plus one trailing byte. 16 is two words, and 21 is two words plus five trailing
  // bytes, so every place in a word and in the tail is tried.
  for (std::size_t size : {1u, 7u, 8u, 9u, 16u, 21u}) {
    for (std::size_t place = 0; place < size; ++place) {
      for (const Byte& byte : bytes) {
        // Filled with 'k', a readable letter, so the one planted byte alone decides the outcome.
        std::string value(size, 'k');
        value[place] = byte.value;
        // The cast through unsigned char prints bytes above 0x7f as 128 to 255 rather than as
        // negative numbers.
        EXPECT_EQ(is_readable_header_value(value), byte.readable)
            << "size " << size << ", byte " << static_cast<int>(static_cast<unsigned char>(byte.value)) << " at "
            << place;
      }
    }
  }
  // An empty value counts as readable. The "X-API-Key empty" case above is therefore refused for
  // its key format, as malformed, not for its bytes.
  EXPECT_TRUE(is_readable_header_value(""));
}

// Accepted are the hyphenated 8-4-4-4-12 form in any letter case, 32 bare hex digits, the
// hyphenated form in braces, and the hyphenated form after a lower-case "urn:uuid:". Braces and
// the prefix are refused around the bare 32-digit form and together. Mismatched brackets, a moved
// hyphen, a leading blank or a sign are refused too.
TEST(UuidText, AcceptedForms) {
  struct Case {
    std::string text;
    bool uuid;
  };
  const Case cases[] = {
      {uuid, true},
      {"123E4567-e89b-12D3-A456-426614174000", true},
      {"123e4567e89b12d3a456426614174000", true},
      {"ABCDEFABCDEFABCDEFABCDEFABCDEFAB", true},
      {"{" + uuid + "}", true},
      {"urn:uuid:" + uuid, true},
      {"", false},
      {"123e4567e89b12d3a45642661417400", false},    // 31 digits
      {"123e4567e89b12d3a4564266141740000", false},  // 33 digits
      {"123e4567-e89b-12d3-a456-42661417400g", false},
      {"123e4567e-89b-12d3-a456-426614174000", false},
      {"123e4567-e89b-12d3-a456_426614174000", false},
      {"{" + uuid, false},
      {"(" + uuid + ")", false},
      {"{" + uuid + "]", false},
      {"{123e4567e89b12d3a456426614174000}", false},
      {"urn:uuid:123e4567e89b12d3a456426614174000", false},
      {"URN:UUID:" + uuid, false},
      {"urn:uuid:{" + uuid + "}", false},
      {" " + uuid, false},
      {"+23e4567-e89b-12d3-a456-426614174000", false},
      // Neighbours of the digit ranges in either case, and a byte beyond ASCII.
      {"123e4567e89b12d3a45642661417400G", false},
      {"123e4567e89b12d3a45642661417400g", false},
      {"123e4567e89b12d3a45642661417400@", false},
      {"123e4567e89b12d3a45642661417400`", false},
      {"123e4567e89b12d3a45642661417400:", false},
      {"123e4567e89b12d3a45642661417400/", false},
      {"123e4567e89b12d3a45642661417400\xc1", false},
  };
  // The text is quoted in the message so that leading blanks and empty input show.
  for (const auto& test : cases) EXPECT_EQ(is_uuid_text(test.text), test.uuid) << "'" << test.text << "'";
}

// Each failure maps to a fixed status, content type, body and Vary: Origin flag, and only
// origin_not_allowed sets the flag. Every answer but the 502 is the JSON error body, which the
// loop rebuilds from the failure's message with ofrep_auth_error_body. The 502 is plain text whose
// body is the message itself.
TEST(AuthenticationFailures, StatusMap) {
  struct Case {
    AuthenticationFailure failure;
    unsigned status;
    std::string_view content_type;
    std::string_view body;
    bool vary_origin;
  };
  const Case cases[] = {
      {AuthenticationFailure::missing_sdk_key, 401, "application/json",
       R"({"errorCode":"UNAUTHORIZED","errorDetails":"Missing SDK key: send Authorization: Bearer <clientId>.<apiKey> or X-API-Key"})",
       false},
      {AuthenticationFailure::malformed_sdk_key, 401, "application/json",
       R"({"errorCode":"UNAUTHORIZED","errorDetails":"Malformed SDK key: expected <clientId>.<apiKey>"})", false},
      {AuthenticationFailure::invalid_sdk_key, 401, "application/json",
       R"({"errorCode":"UNAUTHORIZED","errorDetails":"SDK key is invalid"})", false},
      {AuthenticationFailure::client_not_permitted, 403, "application/json",
       R"({"errorCode":"FORBIDDEN","errorDetails":"Client is disabled or not permitted to evaluate flags"})", false},
      {AuthenticationFailure::origin_not_allowed, 403, "application/json",
       R"({"errorCode":"FORBIDDEN","errorDetails":"Origin is not allowed for this client"})", true},
      {AuthenticationFailure::environment_mismatch, 401, "application/json",
       R"({"errorCode":"UNAUTHORIZED","errorDetails":"environment_id does not match the client's environment"})",
       false},
      {AuthenticationFailure::client_info_unavailable, 502, "text/plain; charset=utf-8", "Failed to fetch client info",
       false},
  };
  for (const auto& test : cases) {
    AuthenticationFailureAnswer answer = authentication_failure_answer(test.failure);
    // The enumerator's number labels each failed expectation.
    const auto index = static_cast<int>(test.failure);
    EXPECT_EQ(answer.status, test.status) << index;
    EXPECT_EQ(answer.content_type, test.content_type) << index;
    EXPECT_EQ(answer.body, test.body) << index;
    EXPECT_EQ(answer.vary_origin, test.vary_origin) << index;
    if (test.status != 502) {
      EXPECT_EQ(ofrep_auth_error_body(test.status, authentication_failure_message(test.failure)), test.body) << index;
    } else {
      EXPECT_EQ(authentication_failure_message(test.failure), test.body);
    }
  }
}

// Walks -1 through 17. Codes 3, 5 and 16 give invalid_sdk_key and 7 gives client_not_permitted.
// Every other code, the negative one and those above 16 included, gives client_info_unavailable.
TEST(AuthenticationFailures, BackendCodes) {
  for (int code = -1; code <= 17; ++code) {
    AuthenticationFailure expected = AuthenticationFailure::client_info_unavailable;
    if (code == 3 || code == 5 || code == 16) expected = AuthenticationFailure::invalid_sdk_key;
    if (code == 7) expected = AuthenticationFailure::client_not_permitted;
    EXPECT_EQ(authentication_failure_for_backend_code(code), expected) << "code " << code;
  }
}

TEST(AuthenticationFailures, ErrorBodyEscapesTheMessage) {
  // Quote, backslash and newline in the message come out as JSON escapes; status 403 gives
  // FORBIDDEN.
  EXPECT_EQ(ofrep_auth_error_body(403, "a\"b\\c\nd"), R"({"errorCode":"FORBIDDEN","errorDetails":"a\"b\\c\nd"})");
  // Status 400 is not 403 and, like 401 above, gives UNAUTHORIZED.
  EXPECT_EQ(ofrep_auth_error_body(400, "x"), R"({"errorCode":"UNAUTHORIZED","errorDetails":"x"})");
}

// A client with two listed origins, each an exact text. client_type lets a case change the type
// while keeping that list.
corvel::GetClientInfoResponse web_client(std::string client_type = "web") {
  corvel::GetClientInfoResponse client;
  client.name = "shop front";
  client.client_type = std::move(client_type);
  client.web_origins = {"https://shop.example", "http://localhost:3000"};
  return client;
}

// The type "web" is matched in any letter case but with nothing extra, so "webs" or "web " count
// as other types. Other types are allowed whatever the Origin and echo nothing. For a web client
// the Origin must equal a listed entry byte for byte. A trailing slash, a changed letter case or a
// leading blank is refused, and a missing or unreadable Origin is refused with a warning of its
// own.
TEST(WebOrigin, CheckedByteForByte) {
  struct Case {
    const char* name;
    std::string client_type;
    std::optional<std::string> origin;
    OriginVerdict verdict;
    // A captured line is compared whole, its "warning|" prefix included.
    std::string log_line;  // empty: nothing logged
  };
  const Case cases[] = {
      {"listed origin", "web", "https://shop.example", OriginVerdict::allowed_with_origin, ""},
      {"second listed origin", "WEB", "http://localhost:3000", OriginVerdict::allowed_with_origin, ""},
      {"type in mixed case", "Web", "https://shop.example", OriginVerdict::allowed_with_origin, ""},
      {"trailing slash", "web", "https://shop.example/", OriginVerdict::refused,
       "warning|Origin 'https://shop.example/' not allowed for web client 'shop front'"},
      {"letter case", "web", "https://Shop.example", OriginVerdict::refused,
       "warning|Origin 'https://Shop.example' not allowed for web client 'shop front'"},
      {"blank around", "web", " https://shop.example", OriginVerdict::refused,
       "warning|Origin ' https://shop.example' not allowed for web client 'shop front'"},
      {"missing", "web", std::nullopt, OriginVerdict::refused,
       "warning|Missing Origin header for web client 'shop front'"},
      {"unreadable", "web", "https://sh\xC3\xB6p.example", OriginVerdict::refused,
       "warning|Unreadable Origin header for web client 'shop front'"},
      {"server client with an origin", "server", "https://elsewhere.example", OriginVerdict::allowed, ""},
      {"server client without an origin", "server", std::nullopt, OriginVerdict::allowed, ""},
      {"type longer than web", "webs", std::nullopt, OriginVerdict::allowed, ""},
      {"type with blank", "web ", std::nullopt, OriginVerdict::allowed, ""},
      {"empty type", "", std::nullopt, OriginVerdict::allowed, ""},
  };
  for (const auto& test : cases) {
    // Created inside the loop, so each case checks only what its own call logged.
    testing::CapturedLog log("quennet::handlers");
    std::optional<std::string_view> origin;
    if (test.origin) origin = *test.origin;
    OriginCheck check = check_web_client_origin(origin, web_client(test.client_type));
    EXPECT_EQ(check.verdict, test.verdict) << test.name;
    if (test.verdict == OriginVerdict::allowed_with_origin) {
      // Pointer equality shows the echoed origin is a view of the request's header, not of the
      // matching list entry. The client passed in was a temporary and is already gone by this
      // line.
      EXPECT_EQ(check.origin.data(), origin->data()) << test.name;  // echoes the request's own bytes
      EXPECT_EQ(check.origin.size(), origin->size()) << test.name;
    } else {
      // Plain allowed and refused verdicts carry no origin to echo.
      EXPECT_TRUE(check.origin.empty()) << test.name;
    }
    std::vector<std::string> lines = log.lines();
    if (test.log_line.empty()) {
      EXPECT_TRUE(lines.empty()) << test.name;
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{test.log_line}) << test.name;
    }
  }
}

// An empty list refuses every origin, even one that the usual list admits.
TEST(WebOrigin, WebClientWithoutOriginsAdmitsNone) {
  corvel::GetClientInfoResponse client = web_client();
  client.web_origins.clear();
  EXPECT_EQ(check_web_client_origin(std::string_view("https://shop.example"), client).verdict, OriginVerdict::refused);
}

}  // namespace
}  // namespace quennet::handlers
