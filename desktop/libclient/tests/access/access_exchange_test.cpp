// Access request records and their verification, and the exchange driven effect by effect with
// a scripted host. The binding fixture is the one the agent's own digest is checked against.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "account/requests.hpp"
#include "libclient/access_exchange.hpp"
#include "support/encoding/hex.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace ax = libclient::access_exchange;
namespace json = support::json;

namespace {

// Reads the file again at each call, so a test can change its copy without affecting another. The
// path is a macro fixed when the test is built.
json::Value fixture() {
  std::ifstream in(LIBCLIENT_BINDING_FIXTURE);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str()).value();
}

// The key must be present and hold a text, since both pointers are dereferenced directly.
std::string member(const json::Value& v, std::string_view key) {
  return *v.find(key)->if_string();
}

// Builds the record as it stands before any reply: identity and body come from the bindings, while
// digest, expiry and has_response are left alone. Tests that need an answered record set those
// three themselves.
ax::AccessExchangeRecord record_of(const json::Value& fx) {
  const json::Value& b = *fx.find("bindings");
  ax::AccessExchangeRecord r;
  r.identity = {member(b, "environment"), member(b, "account_id"), member(b, "computer_id"),
                member(b, "fingerprint")};
  r.body = ax::decode_body(b).value();
  return r;
}

// The fixture's document with a state and, optionally, one change applied to it.
std::string reply_of(json::Value fx, std::string state,
                     const std::function<void(json::Value&)>& change = {}) {
  // The state goes in before the change, so a change may overwrite it, as the state cases below
  // do. fx is a copy, and the caller's document stays as it was.
  fx["state"] = std::move(state);
  if (change) change(fx);
  return json::to_text(fx);
}

// Holds two implementations, verify_response in the client and Bindings in the agent, to the
// values stored in the fixture. Comparing each with the stored text, and not just with the other,
// also catches both drifting in the same way.
TEST(AccessBindings, FixtureGivesTheSameDigestAndCodeHereAndInTheAgent) {
  const json::Value fx = fixture();
  auto verified = ax::verify_response(record_of(fx), reply_of(fx, "pending"));
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(verified->binding_digest, member(fx, "binding_digest"));
  EXPECT_EQ(verified->code, member(fx, "confirmation_code"));
  EXPECT_EQ(verified->state, "pending");
  EXPECT_EQ(verified->expires_at, 1'900'000'600'000);

  const json::Value& b = *fx.find("bindings");
  // Filled member by member without the client's record or encoding, so the agent's result rests
  // on nothing the client computed.
  orbivel_agent::account::Bindings agent;
  agent.version = 1;
  agent.environment = member(b, "environment");
  agent.account_id = member(b, "account_id");
  agent.computer_id = member(b, "computer_id");
  agent.registration_epoch = member(b, "registration_epoch");
  agent.request_id = member(b, "request_id");
  agent.installation_id = member(b, "installation_id");
  agent.grant_id = member(b, "grant_id");
  agent.credential_hash = member(b, "credential_hash");
  agent.device_name = member(b, "device_name");
  agent.fingerprint = member(b, "fingerprint");
  // The expiry is one of the bound values, so it must be the number the client read above or the
  // digests would differ.
  agent.expires_at = 1'900'000'600'000;
  EXPECT_EQ(agent.digest(), member(fx, "binding_digest"));
  EXPECT_EQ(agent.confirmation_code(), member(fx, "confirmation_code"));
}

TEST(AccessBindings, CodeKeepsSixDigits) {
  support::encoding::Sha256Digest d{};
  // The code is the first four digest bytes read high byte first, modulo one million and padded to
  // six digits. Here 00 00 03 E7 is 999, hence "000999".
  d[2] = 0x03;
  d[3] = 0xE7;
  EXPECT_EQ(ax::code_from_digest(d), "000999");
  d = {};
  EXPECT_EQ(ax::code_from_digest(d), "000000");
  // All bits set also shows that the number is unsigned; as a signed 32-bit value it would be -1.
  d[0] = d[1] = d[2] = d[3] = 0xFF;  // 4294967295 mod 10^6
  EXPECT_EQ(ax::code_from_digest(d), "967295");
}

// Each case starts from a reply that verifies, applies one change and expects kUntrusted whatever
// the reason. A new check on the reply in verify_response has to answer with the same sentence.
TEST(AccessVerify, EveryUntrustedReplyIsRefusedWithOneSentence) {
  const json::Value fx = fixture();
  const auto record = record_of(fx);
  using Change = std::function<void(json::Value&)>;
  // Changes one binding and leaves the digest and code as they were. Key and value are captured by
  // copy because the returned function outlives this call.
  auto binding = [](std::string key, json::Value v) -> Change {
    return [key, v](json::Value& d) { d["bindings"][key] = v; };
  };
  // A binding changed with its digest and code recomputed: still not this request.
  auto rebound = [&](std::string key, std::string value) -> Change {
    // Recomputes digest and code from the altered bindings, so the reply agrees with itself and
    // what is left to refuse it is the comparison with the record.
    return [key, value](json::Value& d) {
      d["bindings"][key] = value;
      const json::Value& b = d["bindings"];
      // The texts must go in the order the digest uses: version, the ten names below, then the
      // expiry as decimal digits. In another order the digest would simply be wrong, and the case
      // would no longer test the comparison with the record.
      std::vector<std::string> texts = {"1"};
      for (auto k :
           {"environment", "account_id", "computer_id", "registration_epoch", "request_id",
            "installation_id", "grant_id", "credential_hash", "device_name", "fingerprint"}) {
        texts.push_back(*b.find(k)->if_string());
      }
      texts.push_back(std::to_string(*b.find("expires_at")->if_u64()));
      const auto enc = ax::binding_encoding(texts);
      // Digest and code hash the same encoding under different labels, so the code is not just a
      // piece of the digest.
      const auto digest = ax::labelled_digest(ax::kDigestLabel, enc);
      d["binding_digest"] = support::encoding::hex_encode(support::encoding::ByteView(digest));
      d["confirmation_code"] = ax::code_from_digest(ax::labelled_digest(ax::kCodeLabel, enc));
    };
  };
  // 1 << 63 is 9223372036854775808, one more than a signed 64-bit integer holds. 1.0 equals the
  // right version but is a floating-point value. The states "missing" and "unavailable" are ones
  // the client reports by itself, after a 404 or a failure, so a server reply may not claim them.
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"expiry 0", binding("expires_at", 0)},
      {"expiry negative", binding("expires_at", -5)},
      {"expiry 5.0", binding("expires_at", 5.0)},
      {"expiry past i64", binding("expires_at", std::uint64_t{1} << 63)},
      {"version 2", binding("version", 2)},
      {"version 1.0", binding("version", 1.0)},
      {"version text", binding("version", "1")},
      {"no bindings", [](json::Value& d) { d.if_object()->erase("bindings"); }},
      {"other account", binding("account_id", "acct_0002")},
      {"other environment", binding("environment", "https://elsewhere/control-plane")},
      {"device name changed, old digest", binding("device_name", "Studio desktop")},
      {"device name changed, new digest", rebound("device_name", "Studio desktop")},
      {"grant id not a string", binding("grant_id", 7)},
      {"state missing", [](json::Value& d) { d["state"] = "missing"; }},
      {"state unavailable", [](json::Value& d) { d["state"] = "unavailable"; }},
      {"state other", [](json::Value& d) { d["state"] = "Pending"; }},
      {"code changed", [](json::Value& d) { d["confirmation_code"] = "000000"; }},
      {"digest upper case",
       [](json::Value& d) {
         std::string& s = *d["binding_digest"].if_string();
         // The digest still names the same bytes, so this shows that an equal value in another
         // spelling is refused. The cast keeps toupper within its defined range where char is
         // signed.
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }},
  };
  for (const auto& c : cases) {
    auto verified = ax::verify_response(record, reply_of(fx, "pending", c.change));
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().message, ax::kUntrusted) << c.name;
  }
  EXPECT_EQ(ax::verify_response(record, "not json").error().message, ax::kUntrusted);
  // A key given twice is not one document.
  std::string doubled = reply_of(fx, "pending");
  // Position 1 is just after the opening brace, so the document starts with a state of "ready" and
  // still has its own "pending" further on.
  doubled.insert(1, R"("state":"ready",)");
  EXPECT_EQ(ax::verify_response(record, doubled).error().message, ax::kUntrusted);

  // After a first verified reply, the saved digest and expiry must be repeated exactly.
  auto saved = record;
  // These three members mark a record that has already accepted a reply, which makes its digest
  // and expiry something to compare with.
  saved.has_response = true;
  saved.binding_digest = member(fx, "binding_digest");
  saved.expires_at = 1'900'000'600'000;
  // The state may move from pending to ready under the same digest, since it is not one of the
  // bound texts.
  EXPECT_TRUE(ax::verify_response(saved, reply_of(fx, "ready")));
  auto other_expiry = saved;
  // The reply still matches its own digest; only the saved expiry differs.
  other_expiry.expires_at = 1'900'000'000'001;
  EXPECT_EQ(ax::verify_response(other_expiry, reply_of(fx, "ready")).error().message,
            ax::kUntrusted);
  auto other_digest = saved;
  // Sixty-four lower-case hex characters keep the record well formed, so the refusal comes from
  // the comparison and is not kInvalidIdentity.
  other_digest.binding_digest = std::string(64, 'a');
  EXPECT_EQ(ax::verify_response(other_digest, reply_of(fx, "ready")).error().message,
            ax::kUntrusted);
}

TEST(AccessVerify, ReplyOf128KiBIsReadAndOneByteMoreIsNot) {
  const json::Value fx = fixture();
  const auto record = record_of(fx);
  std::string reply = reply_of(fx, "pending");
  reply.pop_back();  // the closing brace
  const std::string head = reply + R"(,"padding":")";
  // Two characters are held back for the closing quote and brace. With a limit of 131072 and a
  // head of 1000, 130070 x's bring the total to exactly 131072.
  std::string exact = head + std::string(ax::kMaxReplyBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), ax::kMaxReplyBytes);
  // Also shows that an unknown member such as padding does not spoil a reply.
  EXPECT_TRUE(ax::verify_response(record, exact));
  // Inserted inside the padding text, so the document stays valid JSON and its length is the only
  // reason left to refuse it.
  exact.insert(head.size(), "x");
  EXPECT_EQ(ax::verify_response(record, exact).error().message, ax::kUntrusted);
}

// Each broken record meets a reply that verifies against the intact one. Getting kInvalidIdentity
// and not kUntrusted from verify_response shows that the record is judged before the reply.
TEST(AccessRecord, IdentifiersOutOfFormAreRefusedBeforeTheReply) {
  const json::Value fx = fixture();
  using Change = std::function<void(ax::AccessExchangeRecord&)>;
  // Ids must be lower case, without braces and not nil; the device name may not be empty, exceed
  // 24 characters or hold control characters; the identity's fingerprint must equal the one in the
  // body. That last case writes '0' over the first character, so it needs a fixture whose
  // fingerprint starts with something else.
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"empty environment", [](auto& r) { r.identity.environment.clear(); }},
      {"empty account", [](auto& r) { r.identity.account_id.clear(); }},
      {"upper-case request id",
       [](auto& r) { r.body.request_id = "3D9F6A1C-2B4E-4F80-9C1D-5E6F7A8B9C0D"; }},
      {"braced request id",
       [](auto& r) { r.body.request_id = "{3d9f6a1c-2b4e-4f80-9c1d-5e6f7a8b9c0d}"; }},
      {"nil request id",
       [](auto& r) { r.body.request_id = "00000000-0000-0000-0000-000000000000"; }},
      {"nil computer",
       [](auto& r) { r.identity.computer_id = "00000000-0000-0000-0000-000000000000"; }},
      {"short grant", [](auto& r) { r.body.grant_id.pop_back(); }},
      {"upper-case hash", [](auto& r) { r.body.credential_hash[0] = 'F'; }},
      {"identity fingerprint other", [](auto& r) { r.identity.fingerprint[0] = '0'; }},
      {"name of 25", [](auto& r) { r.body.device_name = std::string(25, 'n'); }},
      {"name with tab", [](auto& r) { r.body.device_name = "Studio\tdesk"; }},
      {"name with C1 control", [](auto& r) { r.body.device_name = "Studio\xC2\x85"; }},
      {"empty name", [](auto& r) { r.body.device_name.clear(); }},
      {"response without digest",
       [](auto& r) {
         r.has_response = true;
         r.expires_at = 5;
       }},
      {"digest of 63", [](auto& r) { r.binding_digest = std::string(63, 'a'); }},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so changes do not add up.
    auto r = record_of(fx);
    c.change(r);
    EXPECT_EQ(ax::validate_record(r).error().message, ax::kInvalidIdentity) << c.name;
    EXPECT_EQ(ax::verify_response(r, reply_of(fx, "pending")).error().message, ax::kInvalidIdentity)
        << c.name;
  }
  auto r = record_of(fx);
  // The longest name allowed, one character short of the refused case of 25.
  r.body.device_name = std::string(24, 'n');
  EXPECT_TRUE(ax::validate_record(r));
  r.body.device_name = "\xC3\xA9t\xC3\xA9";  // counted as scalars, not bytes
  EXPECT_TRUE(ax::validate_record(r));
}

TEST(AccessRecord, BodyTextKeepsItsDeclaredOrderAndDecodesBack) {
  const auto r = record_of(fixture());
  const std::string text = ax::body_text(r.body);
  // Position 1 is right after the opening brace, so request_id must be the first member. A writer
  // that sorted its keys would put device_name ahead of it and fail here.
  EXPECT_EQ(text.find("\"request_id\""), 1u);
  EXPECT_LT(text.find("\"device_name\""), text.find("\"fingerprint\""));
  EXPECT_EQ(ax::decode_body(json::parse(text).value()), r.body);
  // body_value gives the body as a tree, which lets one member be taken out; decode_body must
  // refuse the result rather than fill in a default.
  json::Value missing = ax::body_value(r.body);
  missing.if_object()->erase("grant_id");
  EXPECT_FALSE(ax::decode_body(missing));
}

// --- The exchange, with a host that answers from a script -----------------------------------

struct Host {
  // The fields down to import_id are the script a test sets before a run; log, saved and deleted
  // record what the exchange then did. They last for the life of the Host, so a test that reuses
  // one clears the log between runs where it compares it.
  json::Value fx = fixture();
  std::string state = "pending";         // what a read reports
  std::string after_cancel = "pending";  // what a read after a DELETE reports
  std::uint16_t read_status = 200;
  std::uint16_t delete_status = 200;
  std::optional<std::string> import_id = "profile-1";
  std::vector<std::string> log;  // "POST path key", "GET path", "DELETE path", "save", ...
  std::vector<ax::AccessExchangeRecord> saved;
  // Set by the first DELETE whatever its status; from then on reads report after_cancel instead of
  // state.
  bool deleted = false;

  // Answers one effect and logs it, so a test can compare the exact order of saves, requests and
  // imports. Whatever is not a save, import or remove must be an HttpEffect, or std::get throws.
  ax::AccessExchangeReply answer(const ax::AccessExchangeEffect& effect) {
    if (const auto* save = std::get_if<ax::SaveEffect>(&effect)) {
      saved.push_back(save->record);
      log.push_back("save");
      return ax::Saved{};
    }
    if (std::holds_alternative<ax::ImportEffect>(effect)) {
      log.push_back("import");
      return ax::Imported{import_id};
    }
    if (std::holds_alternative<ax::RemoveEffect>(effect)) {
      log.push_back("remove");
      return ax::Removed{};
    }
    const auto& http = std::get<ax::HttpEffect>(effect);
    std::string line = http.method + " " + http.path;
    if (http.idempotency_key) line += " key=" + *http.idempotency_key;
    // POST and DELETE may carry a body. On any other method it is marked in the log, so a
    // comparison with a plain GET line fails if a read sends one.
    if (http.method != "POST" && http.method != "DELETE" && http.body_json) line += " body";
    log.push_back(line);
    if (http.method == "DELETE") {
      deleted = true;
      // deleted is already set, so even after a DELETE answered 409 the next read reports
      // after_cancel, as if the request had been cancelled by other means.
      if (delete_status != 200) return ax::HttpFinished{delete_status, "{}"};
      return ax::HttpFinished{200, reply_of(fx, after_cancel)};
    }
    // Only DELETE was handled above, so read_status covers the POST that creates the request as
    // well as the GET.
    if (read_status != 200) return ax::HttpFinished{read_status, "{}"};
    return ax::HttpFinished{200, reply_of(fx, deleted ? after_cancel : state)};
  }

  ax::AccessExchangeResult run(ax::AccessExchange& exchange) {
    auto step = exchange.run();
    // effect points into step, so the answer is worked out before the assignment replaces step.
    // The loop ends once the exchange gives a result instead of another effect.
    while (auto* effect = std::get_if<ax::AccessExchangeEffect>(&step)) {
      step = exchange.reply(answer(*effect));
    }
    return std::get<ax::AccessExchangeResult>(step);
  }

  // Builds a new exchange for each call because one exchange runs only once; the script and the
  // log carry over.
  ax::AccessExchangeResult run(const ax::AccessExchangeRecord& record,
                               ax::AccessExchangeAction action) {
    ax::AccessExchange exchange(record, action);
    return run(exchange);
  }
};

// The id here must be the fixture's request_id, and the one in kCreatePath its computer_id, so a
// new fixture may need both changed.
const std::string kRequestPath = "/api/v1/access-requests/3d9f6a1c-2b4e-4f80-9c1d-5e6f7a8b9c0d";
const std::string kCreatePath =
    "/api/v1/computers/0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9/access-requests";

// Takes one record through two refreshes. Without a saved response the exchange creates the
// request; with the record returned by the first run it reads the request by its id instead.
TEST(AccessExchange, FirstRefreshPostsWithTheRequestIdAsKeyAndLaterOnesRead) {
  Host host;
  auto first = host.run(record_of(host.fx), ax::AccessExchangeAction::refresh);
  ASSERT_FALSE(first.error) << *first.error;
  EXPECT_EQ(first.state, "pending");
  EXPECT_EQ(first.code, member(host.fx, "confirmation_code"));
  // The key equals the request id, so a repeated POST for the same record would carry the same
  // key. The save follows the reply because it stores the verified digest and expiry.
  EXPECT_EQ(host.log,
            (std::vector<std::string>{
                "POST " + kCreatePath + " key=3d9f6a1c-2b4e-4f80-9c1d-5e6f7a8b9c0d", "save"}));
  EXPECT_TRUE(first.record.has_response);
  EXPECT_EQ(first.record.binding_digest, member(host.fx, "binding_digest"));
  EXPECT_EQ(first.record.expires_at, 1'900'000'600'000);

  host.log.clear();
  auto second = host.run(first.record, ax::AccessExchangeAction::refresh);
  ASSERT_FALSE(second.error);
  EXPECT_EQ(host.log, (std::vector<std::string>{"GET " + kRequestPath, "save"}));

  // A reply bound to another digest than the saved one: refused, nothing more saved.
  host.log.clear();
  auto changed = first.record;
  // Well formed, so the record check passes and the GET goes out; the reply is then refused before
  // anything is saved.
  changed.binding_digest = std::string(64, 'b');
  auto refused = host.run(changed, ax::AccessExchangeAction::refresh);
  EXPECT_EQ(refused.error, std::string(ax::kUntrusted));
  // A reply that cannot be verified shows neither its own state nor the last known one, and no
  // code.
  EXPECT_EQ(refused.state, "unavailable");
  EXPECT_EQ(refused.code, "");
  EXPECT_EQ(host.log, (std::vector<std::string>{"GET " + kRequestPath}));
}

// Each row is one full run checked by its error, its order of effects and whether the record was
// removed. Cancel and keep save the changed flag before asking the server, refresh and keep import
// a ready request that has no profile yet, and a record goes away only when the request is over,
// gone or already imported.
TEST(AccessExchange, CancelDismissKeepTable) {
  using A = ax::AccessExchangeAction;
  const Host blank;
  // The rows use four starting points: the plain fixture record, never posted; this one, already
  // answered; answered and imported; and answered with a cancel still to be sent.
  auto answered = record_of(blank.fx);
  answered.has_response = true;
  answered.binding_digest = member(blank.fx, "binding_digest");
  answered.expires_at = 1'900'000'600'000;
  auto imported = answered;
  imported.profile_id = "profile-0";
  auto cancel_asked = answered;
  cancel_asked.cancel_requested = true;

  // state is what reads report before a DELETE and after_cancel what they report after one, while
  // the two status fields choose the HTTP answers. An error of nullopt means the run must end
  // without one. log holds just the first word of each line the host wrote.
  const struct {
    const char* name;
    ax::AccessExchangeRecord record;
    A action;
    std::string state;
    std::string after_cancel;
    std::uint16_t delete_status;
    std::uint16_t read_status;
    std::optional<std::string_view> error;
    std::vector<std::string> log;
    bool removed;
  } cases[] = {
      {"cancel never posted, pending after DELETE",
       record_of(blank.fx),
       A::cancel,
       "pending",
       "pending",
       200,
       200,
       ax::kCancellationPending,
       {"save", "POST", "save", "DELETE", "save"},
       false},
      {"cancel answered 409, re-read cancelled",
       answered,
       A::cancel,
       "pending",
       "cancelled",
       409,
       200,
       std::nullopt,
       {"save", "GET", "save", "DELETE", "GET", "save", "remove"},
       true},
      {"cancel answered 410, re-read cancelled",
       answered,
       A::cancel,
       "pending",
       "cancelled",
       410,
       200,
       std::nullopt,
       {"save", "GET", "save", "DELETE", "GET", "save", "remove"},
       true},
      {"cancel of rejected removes",
       answered,
       A::cancel,
       "rejected",
       "",
       200,
       200,
       std::nullopt,
       {"save", "GET", "save", "remove"},
       true},
      {"cancel of ready refused",
       answered,
       A::cancel,
       "ready",
       "",
       200,
       200,
       ax::kApprovalCompleted,
       {"save", "GET", "save"},
       false},
      {"cancel of approved refused",
       answered,
       A::cancel,
       "approved",
       "",
       200,
       200,
       ax::kApprovalCompleted,
       {"save", "GET", "save"},
       false},
      {"keep of ready after a cancel imports",
       cancel_asked,
       A::keep,
       "ready",
       "",
       200,
       200,
       std::nullopt,
       {"save", "GET", "save", "import", "save"},
       false},
      {"refresh with a cancel pending sends it",
       cancel_asked,
       A::refresh,
       "pending",
       "pending",
       200,
       200,
       std::nullopt,
       {"GET", "save", "DELETE", "save"},
       false},
      {"refresh of ready imports",
       answered,
       A::refresh,
       "ready",
       "",
       200,
       200,
       std::nullopt,
       {"GET", "save", "import", "save"},
       false},
      {"refresh of imported ready imports nothing",
       imported,
       A::refresh,
       "ready",
       "",
       200,
       200,
       std::nullopt,
       {"GET", "save"},
       false},
      {"dismiss of imported ready removes",
       imported,
       A::dismiss,
       "ready",
       "",
       200,
       200,
       std::nullopt,
       {"GET", "save", "remove"},
       true},
      {"dismiss of ready not imported refused",
       answered,
       A::dismiss,
       "ready",
       "",
       200,
       200,
       ax::kStillActive,
       {"GET", "save"},
       false},
      {"dismiss of pending refused",
       answered,
       A::dismiss,
       "pending",
       "",
       200,
       200,
       ax::kStillActive,
       {"GET", "save"},
       false},
      {"dismiss of missing removes",
       answered,
       A::dismiss,
       "",
       "",
       200,
       404,
       std::nullopt,
       {"GET", "save", "remove"},
       true},
      {"403 names its status",
       answered,
       A::refresh,
       "",
       "",
       200,
       403,
       std::string_view("Account access request failed (HTTP 403)."),
       {"GET"},
       false},
  };
  // Take the 409 row: the flag is saved, the GET says pending and is saved, the DELETE answers
  // 409, a second GET says cancelled and is saved, and the record is removed. So 409 and 410 lead
  // to another read and not straight to an error.
  for (const auto& c : cases) {
    Host host;
    host.state = c.state;
    host.after_cancel = c.after_cancel;
    host.delete_status = c.delete_status;
    host.read_status = c.read_status;
    auto result = host.run(c.record, c.action);
    // A request still pending after its DELETE is an error for cancel but not for refresh, which
    // sends the same DELETE on behalf of an earlier cancel.
    if (c.error) {
      EXPECT_EQ(result.error, std::string(*c.error)) << c.name;
    } else {
      EXPECT_FALSE(result.error) << c.name << ": " << result.error.value_or("");
    }
    std::vector<std::string> methods;
    // For a line without a space, such as "save", find returns npos and substr keeps the whole
    // line; a GET line is cut down to "GET".
    for (const auto& line : host.log) methods.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(methods, c.log) << c.name;
    EXPECT_EQ(result.removed, c.removed) << c.name;
  }
}

// Carries records from one run into the next, so it checks what lasts and not just what a single
// run reports.
TEST(AccessExchange, CancelFlagAndImportSurviveAsSavedAndMissingIsMarked) {
  Host host;
  auto answered = record_of(host.fx);
  // The record was never posted, so cancel first creates the request and then deletes it. The host
  // still says pending, which ends the run with an error.
  auto posted = host.run(answered, ax::AccessExchangeAction::cancel);
  EXPECT_EQ(posted.error, std::string(ax::kCancellationPending));
  // What was saved before the failure stays: the flag and the verified view.
  ASSERT_FALSE(host.saved.empty());
  EXPECT_TRUE(host.saved.back().cancel_requested);
  EXPECT_TRUE(host.saved.back().has_response);
  EXPECT_TRUE(posted.record.cancel_requested);

  Host ready;
  ready.state = "ready";
  // keep takes the cancel back: the flag is cleared, the ready request is imported and the host's
  // default id is stored in the record.
  auto kept = ready.run(posted.record, ax::AccessExchangeAction::keep);
  ASSERT_FALSE(kept.error);
  EXPECT_FALSE(kept.record.cancel_requested);
  EXPECT_EQ(kept.record.profile_id, "profile-1");

  // An import that answers no id is not saved; one that fails leaves the profile empty.
  Host silent;
  silent.state = "ready";
  // An import without an id is not an error. The record just keeps no profile, so it still counts
  // as not imported.
  silent.import_id.reset();
  auto unsaved = silent.run(posted.record, ax::AccessExchangeAction::keep);
  ASSERT_FALSE(unsaved.error);
  EXPECT_FALSE(unsaved.record.profile_id);

  Host gone;
  gone.read_status = 404;
  // A 404 is taken as an answer, unlike the 403 in the table: the request is gone, which is saved
  // as a flag and not returned as an error.
  auto missing = gone.run(kept.record, ax::AccessExchangeAction::refresh);
  ASSERT_FALSE(missing.error);
  EXPECT_EQ(missing.state, "missing");
  EXPECT_EQ(missing.code, "");
  EXPECT_TRUE(gone.saved.back().missing);
  gone.read_status = 200;
  // The host answers 200 and pending again, and a reply that verifies takes the flag back off.
  auto back = gone.run(missing.record, ax::AccessExchangeAction::refresh);
  EXPECT_FALSE(back.record.missing);
}

TEST(AccessExchange, HostFailuresAndWrongRepliesEndTheRunWithTheirSentence) {
  Host host;
  const auto record = record_of(host.fx);
  // Failed passes its own sentence through. A reply of the wrong kind gets the sentence for the
  // kind that was awaited, kNoHttpReply here, because a refresh of a fresh record starts with its
  // POST.
  const struct {
    const char* name;
    ax::AccessExchangeReply reply;
    std::string_view error;
  } cases[] = {
      {"failed", ax::Failed{"Orbivel account services are unavailable."},
       "Orbivel account services are unavailable."},
      {"saved for HTTP", ax::Saved{}, ax::kNoHttpReply},
  };
  for (const auto& c : cases) {
    ax::AccessExchange exchange(record, ax::AccessExchangeAction::refresh);
    auto step = exchange.run();
    ASSERT_TRUE(std::holds_alternative<ax::AccessExchangeEffect>(step));
    // The run must be over after this one reply; std::get throws if the exchange asks for another
    // effect instead.
    auto end = std::get<ax::AccessExchangeResult>(exchange.reply(c.reply));
    EXPECT_EQ(end.error, std::string(c.error)) << c.name;
    EXPECT_EQ(end.state, "unavailable");
  }
  // A save answered with something else.
  ax::AccessExchange exchange(record, ax::AccessExchangeAction::refresh);
  auto step = exchange.run();
  // A proper answer to the POST moves the exchange on to its save, so the wrong reply below lands
  // on that step.
  step = exchange.reply(host.answer(std::get<ax::AccessExchangeEffect>(step)));
  ASSERT_TRUE(std::holds_alternative<ax::SaveEffect>(std::get<ax::AccessExchangeEffect>(step)));
  auto end = std::get<ax::AccessExchangeResult>(exchange.reply(ax::Removed{}));
  EXPECT_EQ(end.error, std::string(ax::kNoSaveReply));
}

TEST(AccessExchange, RunsOnceAndACancelDropsTheAwaitedReply) {
  Host host;
  const auto record = record_of(host.fx);
  ax::AccessExchange once(record, ax::AccessExchangeAction::refresh);
  // Runs to the end first, so the next call to run shows that a finished exchange gives a result
  // and not a new effect.
  host.run(once);
  EXPECT_EQ(std::get<ax::AccessExchangeResult>(once.run()).error, std::string(ax::kAlreadyRan));

  ax::AccessExchange early(record, ax::AccessExchangeAction::refresh);
  // Cancelled before it starts, so run returns its result at once and no effect reaches a host.
  early.cancel();
  EXPECT_EQ(std::get<ax::AccessExchangeResult>(early.run()).error, std::string(ax::kCancelled));
  // The identifier check still runs first.
  auto bad = record;
  bad.body.request_id = "nope";
  ax::AccessExchange early_bad(bad, ax::AccessExchangeAction::refresh);
  early_bad.cancel();
  EXPECT_EQ(std::get<ax::AccessExchangeResult>(early_bad.run()).error,
            std::string(ax::kInvalidIdentity));

  ax::AccessExchange midway(record, ax::AccessExchangeAction::refresh);
  auto step = midway.run();
  // The effect is already out, so the run ends when its reply comes in, and then with kCancelled
  // although the reply itself is good.
  midway.cancel();
  auto end = std::get<ax::AccessExchangeResult>(
      midway.reply(host.answer(std::get<ax::AccessExchangeEffect>(step))));
  EXPECT_EQ(end.error, std::string(ax::kCancelled));
  EXPECT_FALSE(end.record.has_response);  // the reply was dropped, nothing saved
}

TEST(AccessExchange, MayDismiss) {
  // For "ready" the first flag must be true and the second false; the next two lines break one of
  // these conditions each.
  EXPECT_TRUE(ax::may_dismiss("ready", true, false));
  EXPECT_FALSE(ax::may_dismiss("ready", true, true));
  EXPECT_FALSE(ax::may_dismiss("ready", false, false));
  for (auto s : {"missing", "expired", "revoked", "rejected", "cancelled", "revocation_pending"}) {
    // These states pass with both flags set against what "ready" needs, which shows that the flags
    // do not hold them back.
    EXPECT_TRUE(ax::may_dismiss(s, false, true)) << s;
  }
  for (auto s : {"pending", "approved", "unavailable", ""}) {
    // The reverse check: the flags that let "ready" through do not help a request that is still
    // open or whose state is not known.
    EXPECT_FALSE(ax::may_dismiss(s, true, false)) << s;
  }
}

}  // namespace
