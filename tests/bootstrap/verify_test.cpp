// The checks of a bootstrap file, in their order, with the texts that the log shows.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootstrap/bootstrap_task.hpp"
#include "bootstrap_test_support.hpp"

namespace quennet::bootstrap {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A function-local static, so the keys are generated once and shared by every case and test.
const TestKeys& keys() {
  static const TestKeys made;
  return made;
}

// Every case starts from this context, and may then change it. Clock, keys and client identity are
// fixed, so results do not depend on the real time.
VerifyContext base_context() {
  VerifyContext context;
  context.trusted_keys = keys().trusted.get();
  context.now = test_epoch;
  context.client_id = edge_client_id;
  context.client_secret = edge_client_secret;
  return context;
}

std::string upper(std::string text) {
  // Each character goes through unsigned char before toupper, since a negative char value is
  // undefined for it.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// One row of the table. file builds the bytes to verify, context optionally edits the base
// context, an empty refusal means the file must be accepted, and not_newer is checked only for
// refusals.
struct Case {
  Case(const char* case_name, std::function<std::string()> make_file,
       std::function<void(VerifyContext&)> change_context = {}, std::string refusal_text = {},
       bool refused_as_not_newer = false)
      : name(case_name),
        file(std::move(make_file)),
        context(std::move(change_context)),
        refusal(std::move(refusal_text)),
        not_newer(refused_as_not_newer) {}

  const char* name;
  std::function<std::string()> file;
  std::function<void(VerifyContext&)> context;  // none: the base context
  std::string refusal;                          // empty: accepted
  bool not_newer;
};

// The edited document is still validly signed by the first key, so only the content checks can
// refuse it.
std::string with_document(const std::function<void(corvel::EdgeSnapshot&)>& change) {
  corvel::EdgeSnapshot document = team_a_document(test_epoch);
  change(document);
  return signed_file(document, keys().first);
}

TEST(VerifyBootstrapSnapshot, ChecksInOrderWithTheirTexts) {
  // The cases treat this as the document's generation time: one minute before the context's clock.
  const std::int64_t generated = unix_ms(test_epoch - 1min);
  const std::string payload = snapshot_file::encode_edge_snapshot(team_a_document(test_epoch));
  // The boundary cases pin where each check's limit sits. An applied state at the same millisecond
  // is refused with not_newer set, while one a millisecond older passes. An age of exactly 60 s
  // passes a 60 s limit, and 60.5 s fails. A date exactly 5 minutes ahead passes, and one
  // millisecond more fails. A client hash in capitals is accepted. When the bound team matches, an
  // empty client list is accepted.
  const std::vector<Case> cases = {
      {"accepted", [] { return signed_file(team_a_document(test_epoch), keys().first); }},
      {"by the second trusted key", [] { return signed_file(team_a_document(test_epoch), keys().second); }},
      {"empty", [] { return std::string(); }, {}, "not a valid snapshot file"},
      {"not an envelope", [] { return std::string("\xff\xff\xff", 3); }, {}, "not a valid snapshot file"},
      {"wrong algorithm",
       [] {
         // The third argument overrides the envelope's algorithm and key id. The algorithm must
         // match exactly, as the capitals case below shows.
         return signed_file(team_a_document(test_epoch), keys().first, {"hmac-sha256", ""});
       },
       {},
       "unexpected signature algorithm"},
      {"algorithm in capitals",
       [] {
         return signed_file(team_a_document(test_epoch), keys().first, {"ED25519", ""});
       },
       {},
       "unexpected signature algorithm"},
      {"unknown key id",
       [] { return signed_file(team_a_document(test_epoch), keys().untrusted); },
       {},
       "signed with an untrusted key"},
      {"unknown key id that a trusted key would verify",
       [] {
         // The signature comes from a trusted key, but the key id names the untrusted one. The
         // file is refused at the key id lookup, with the untrusted-key text rather than a
         // signature mismatch.
         return signed_file(team_a_document(test_epoch), keys().first,
                            {"ed25519", trusted_key_id(keys().untrusted.public_key)});
       },
       {},
       "signed with an untrusted key"},
      {"no key configured", [] { return signed_file(team_a_document(test_epoch), keys().first); },
       [](VerifyContext& context) { context.trusted_keys = nullptr; }, "signed with an untrusted key"},
      {"signature by another trusted key",
       [] {
         // Signed by the second key but labelled with the first key's id: the id is trusted, so
         // the signature check is what fails.
         return signed_file(team_a_document(test_epoch), keys().second,
                            {"ed25519", trusted_key_id(keys().first.public_key)});
       },
       {},
       "signature does not match"},
      {"payload changed after signing",
       [&] {
         corvel::SignedEdgeSnapshot envelope =
             *snapshot_file::decode_signed_edge_snapshot(signed_file(team_a_document(test_epoch), keys().first));
         // Flips the lowest bit of the fourth payload byte after signing, so the signature no
         // longer matches. The payload must be at least four bytes long.
         envelope.payload[3] = static_cast<char>(envelope.payload[3] ^ 0x01);
         return snapshot_file::encode_signed_edge_snapshot(envelope);
       },
       {},
       "signature does not match"},
      {"short signature",
       [&] {
         corvel::SignedEdgeSnapshot envelope =
             *snapshot_file::decode_signed_edge_snapshot(signed_file(team_a_document(test_epoch), keys().first));
         // Dropping the last signature byte gives the same refusal text as a wrong signature.
         envelope.signature.pop_back();
         return snapshot_file::encode_signed_edge_snapshot(envelope);
       },
       {},
       "signature does not match"},
      {"signed garbage",
       [] { return sign_payload(std::string("\xff\xff", 2), keys().first); },
       {},
       "not a valid snapshot file"},
      {"no team", [] { return with_document([](auto& d) { d.team_id.clear(); }); }, {}, "not a valid snapshot file"},
      {"no generation time",
       [] { return with_document([](auto& d) { d.generated_at_unix_ms = 0; }); },
       {},
       "not a valid snapshot file"},
      {"other team bound", [] { return signed_file(team_a_document(test_epoch), keys().first); },
       [](VerifyContext& context) { context.bound_team = "team-b"; }, "belongs to another team"},
      {"same team bound: clients not looked at", [] { return with_document([](auto& d) { d.clients.clear(); }); },
       [](VerifyContext& context) { context.bound_team = "team-a"; }},
      {"not newer: equal", [] { return signed_file(team_a_document(test_epoch), keys().first); },
       [=](VerifyContext& context) { context.applied_at_ms = generated; }, "older than the state already applied",
       true},
      {"newer by a millisecond", [] { return signed_file(team_a_document(test_epoch), keys().first); },
       [=](VerifyContext& context) { context.applied_at_ms = generated - 1; }},
      {"too old: 60.5 s with a 60 s limit", [] { return signed_file(team_a_document(test_epoch), keys().first); },
       [](VerifyContext& context) {
         // With a 60 s limit and the clock moved 500 ms ahead, the document is 60.5 s old.
         context.max_age_secs = 60;
         context.now += 500ms;
       },
       "older than the allowed age"},
      {"exactly 60 s old with a 60 s limit", [] { return signed_file(team_a_document(test_epoch), keys().first); },
       [](VerifyContext& context) { context.max_age_secs = 60; }},
      {"future-dated beyond 5 minutes",
       [] { return with_document([](auto& d) { d.generated_at_unix_ms = unix_ms(test_epoch + 5min) + 1; }); },
       [](VerifyContext& context) { context.max_age_secs = 60; }, "generated more than 5 minutes in the future"},
      {"future-dated by exactly 5 minutes",
       [] { return with_document([](auto& d) { d.generated_at_unix_ms = unix_ms(test_epoch + 5min); }); },
       [](VerifyContext& context) { context.max_age_secs = 60; }},
      {"client not listed",
       [] { return with_document([](auto& d) { d.clients.clear(); }); },
       {},
       "does not list this edge's client (another team, or a client created after the export)"},
      {"client hash in capitals",
       [] { return with_document([](auto& d) { d.clients[0].api_key_hash = upper(d.clients[0].api_key_hash); }); }},
      {"client listed for another team",
       [] { return with_document([](auto& d) { d.clients[0].client_info->team_id = "team-b"; }); },
       {},
       "does not list this edge's client (another team, or a client created after the export)"},
      {"client with another secret",
       [] { return with_document([](auto& d) { d.clients[0].api_key_hash = crypto::sha256_hex("other"); }); },
       {},
       "does not list this edge's client (another team, or a client created after the export)"},
      {"client hash cut short",
       [] { return with_document([](auto& d) { d.clients[0].api_key_hash.pop_back(); }); },
       {},
       "does not list this edge's client (another team, or a client created after the export)"},
      {"client without description",
       [] { return with_document([](auto& d) { d.clients[0].client_info.reset(); }); },
       {},
       "does not list this edge's client (another team, or a client created after the export)"},
  };
  // Each case gets a fresh copy of the base context, so edits never leak between cases. A refusal
  // must match the expected text exactly, and its not_newer flag too.
  for (const Case& c : cases) {
    VerifyContext context = base_context();
    if (c.context) c.context(context);
    const std::string file = c.file();
    Verified verified = verify_bootstrap_snapshot(file, context);
    if (c.refusal.empty()) {
      EXPECT_TRUE(verified.document.has_value()) << c.name << ": " << verified.refusal;
    } else {
      EXPECT_FALSE(verified.document.has_value()) << c.name;
      EXPECT_EQ(verified.refusal, c.refusal) << c.name;
      EXPECT_EQ(verified.not_newer, c.not_newer) << c.name;
    }
  }
}

TEST(VerifyBootstrapSnapshot, ReturnsTheDocumentAsSigned) {
  const corvel::EdgeSnapshot document = team_a_document(test_epoch);
  Verified verified = verify_bootstrap_snapshot(signed_file(document, keys().first), base_context());
  ASSERT_TRUE(verified.document);
  // An accepted file returns a document equal to the one that was signed.
  EXPECT_EQ(*verified.document, document);
}

}  // namespace
}  // namespace quennet::bootstrap
