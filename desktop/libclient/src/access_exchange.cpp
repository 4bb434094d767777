/*
 * Carries one access request through creating, reading, cancelling, importing and removing it,
 * without doing any I/O itself. AccessExchange hands out one effect at a time and the caller
 * answers it through reply() until a result comes back. Each answer is appended to the stored
 * replies and a new Pass runs the whole exchange again from the original record, using up those
 * replies until it meets an effect that has none. The order of effects must therefore depend only
 * on the record, the action and the replies. What the control plane answers counts only after
 * verify_response has matched it against the record.
 */
#include "libclient/access_exchange.hpp"

#include <cstdio>
#include <limits>

#include "support/encoding/hex.hpp"
#include "support/encoding/utf8.hpp"
#include "support/encoding/uuid.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace libclient::access_exchange {
namespace {

namespace json = support::json;
using support::unexpected;

bool is_hex64(std::string_view text) {
  // Lowercase only, because digests and hashes are compared as text further down.
  return text.size() == 64 && support::encoding::is_lower_hex(text);
}

bool is_identifier(std::string_view text) {
  // The nil UUID has the canonical form, so it needs a refusal of its own.
  return support::encoding::is_canonical_uuid(text) &&
         text != "00000000-0000-0000-0000-000000000000";
}

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_device_name(std::string_view name) {
  std::size_t count = 0;
  // next_scalar moves `i` forward, hence no increment here. The limit counts scalars, not bytes:
  // 24 times "é" is 48 bytes and passes, while a combining accent counts as one more.
  for (std::size_t i = 0; i < name.size();) {
    auto scalar = support::encoding::next_scalar(name, i);
    if (!scalar || is_control(*scalar)) return false;
    ++count;
  }
  return count >= 1 && count <= 24;
}

// The seven body members as name/value pairs, in their serialised order.
std::array<std::pair<std::string_view, const std::string*>, 7> members(const AccessRequestBody& b) {
  // The pointers lead into `b`, so the array must not outlive it. Writing, decoding and comparing
  // all walk this list; a member left out here would be neither sent nor checked.
  return {{{"request_id", &b.request_id},
           {"registration_epoch", &b.registration_epoch},
           {"installation_id", &b.installation_id},
           {"grant_id", &b.grant_id},
           {"credential_hash", &b.credential_hash},
           {"device_name", &b.device_name},
           {"fingerprint", &b.fingerprint}}};
}

// A missing member and one of another type both give null, so callers refuse them alike.
const std::string* string_member(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  return member ? member->if_string() : nullptr;
}

}  // namespace

// The fixed member order makes the text identical for equal bodies, so a repeated POST carries the
// same bytes under the same idempotency key.
std::string body_text(const AccessRequestBody& body) {
  std::string out;
  json::TextWriter writer(out);
  writer.begin_object();
  for (const auto& [key, value] : members(body)) {
    writer.key(key);
    writer.string(*value);
  }
  writer.end_object();
  return out;
}

json::Value body_value(const AccessRequestBody& body) {
  json::Object object;
  for (const auto& [key, value] : members(body)) object.insert_or_assign(key, *value);
  return json::Value(std::move(object));
}

// Checks only that the seven members are present as strings; their form is left to
// validate_record.
std::optional<AccessRequestBody> decode_body(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  AccessRequestBody body;
  // members() gives const pointers, but they lead into the non-const local `body`, so writing
  // through the cast is well defined.
  for (const auto& [key, target] : members(body)) {
    const std::string* text = string_member(value, key);
    if (!text) return std::nullopt;
    *const_cast<std::string*>(target) = *text;
  }
  return body;
}

// Puts a four-byte big-endian length before each text, so that different lists cannot run
// together: {"ab", "c"} becomes 00 00 00 02 "ab" 00 00 00 01 "c", whereas plain joining would make
// it equal to {"a", "bc"}.
std::string binding_encoding(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) {
    const auto n = static_cast<std::uint32_t>(text.size());
    out += static_cast<char>((n >> 24) & 0xFF);
    out += static_cast<char>((n >> 16) & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
    out += text;
  }
  return out;
}

support::encoding::Sha256Digest labelled_digest(std::string_view label, std::string_view encoding) {
  support::encoding::Sha256 hash;
  hash.update(label);
  // The zero byte marks where the label ends. The explicit length is needed, since a string_view
  // made from "\0" alone would be empty.
  hash.update(std::string_view("\0", 1));
  hash.update(encoding);
  return hash.finish();
}

// Reads the first four bytes as a big-endian number and keeps its last six decimal digits, padded
// with zeros: 00 0F 42 47 is 1000007, which gives "000007".
std::string code_from_digest(const support::encoding::Sha256Digest& d) {
  const std::uint32_t number = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) |
                               (std::uint32_t{d[2]} << 8) | std::uint32_t{d[3]};
  char code[8];
  std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(number % 1'000'000U));
  return code;
}

support::Result<void> validate_record(const AccessExchangeRecord& r) {
  auto refuse = [] {
    return support::fail("access.invalid_identity", std::string(kInvalidIdentity));
  };
  if (r.identity.environment.empty() || r.identity.account_id.empty()) return refuse();
  for (const std::string* id :
       {&r.identity.computer_id, &r.body.request_id, &r.body.registration_epoch,
        &r.body.installation_id, &r.body.grant_id}) {
    if (!is_identifier(*id)) return refuse();
  }
  if (!is_hex64(r.body.credential_hash)) return refuse();
  // The fingerprint is held twice. verify_response compares only the body's copy with the reply,
  // so this equality is what ties the identity's copy to it.
  if (!is_hex64(r.body.fingerprint) || r.identity.fingerprint != r.body.fingerprint) {
    return refuse();
  }
  if (!is_device_name(r.body.device_name)) return refuse();
  if (r.binding_digest && !is_hex64(*r.binding_digest)) return refuse();
  // has_response makes fetch() read instead of create, and later replies are held to the stored
  // digest and expiry, so both must be there.
  if (r.has_response && (!r.binding_digest || !r.expires_at)) return refuse();
  return {};
}

support::Result<Verified> verify_response(const AccessExchangeRecord& record,
                                          std::string_view reply) {
  if (auto valid = validate_record(record); !valid) return support::unexpected(valid.error());
  auto untrusted = [] { return support::fail("access.untrusted", std::string(kUntrusted)); };
  // Checked before parsing, so an oversized reply never reaches the parser.
  if (reply.size() > kMaxReplyBytes) return untrusted();
  auto document = json::parse(reply);
  if (!document) return untrusted();
  // Stands in for absent bindings so that `b` can be a reference; static, so it outlives the call.
  static const json::Value kNone;
  const json::Value* found = document->find("bindings");
  const json::Value& b = found ? *found : kNone;

  const json::Value* expiry = b.find("expires_at");
  const std::uint64_t* e = expiry ? expiry->if_u64() : nullptr;
  // The upper bound lets the value be stored as a signed 64-bit number below without changing;
  // zero is refused as well.
  if (!e || *e < 1 || *e > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return untrusted();
  }
  const json::Value* version = b.find("version");
  if (!version || !version->if_u64() || *version->if_u64() != 1) return untrusted();

  const std::string* environment = string_member(b, "environment");
  const std::string* account = string_member(b, "account_id");
  const std::string* computer = string_member(b, "computer_id");
  if (!environment || *environment != record.identity.environment || !account ||
      *account != record.identity.account_id || !computer ||
      *computer != record.identity.computer_id) {
    return untrusted();
  }
  for (const auto& [key, value] : members(record.body)) {
    const std::string* bound = string_member(b, key);
    if (!bound || *bound != *value) return untrusted();
  }
  // Taken from the reply's bindings, which are now known to equal the record's.
  const std::string expiry_text = std::to_string(*e);
  // The order is part of the digest and differs from members(): registration_epoch comes before
  // request_id. The dereferenced members cannot be null, because the loop above has found each of
  // them.
  const std::string encoding = binding_encoding(
      {"1", *environment, *account, *computer, *string_member(b, "registration_epoch"),
       *string_member(b, "request_id"), *string_member(b, "installation_id"),
       *string_member(b, "grant_id"), *string_member(b, "credential_hash"),
       *string_member(b, "device_name"), *string_member(b, "fingerprint"), expiry_text});
  const auto digest_bytes = labelled_digest(kDigestLabel, encoding);
  const std::string digest =
      support::encoding::hex_encode(support::encoding::ByteView(digest_bytes));
  // The same encoding under another label, so the short code is not simply a piece of the digest.
  const std::string code = code_from_digest(labelled_digest(kCodeLabel, encoding));

  const std::string* state = string_member(*document, "state");
  bool known = false;
  for (std::string_view s : kStates) known = known || (state && *state == s);
  if (!known) return untrusted();
  const std::string* replied_digest = string_member(*document, "binding_digest");
  const std::string* replied_code = string_member(*document, "confirmation_code");
  if (!replied_digest || *replied_digest != digest || !replied_code || *replied_code != code) {
    return untrusted();
  }
  const auto expires_at = static_cast<std::int64_t>(*e);
  // Once a reply has been accepted, later ones must repeat its digest and expiry. The digest
  // already covers the expiry; the second check matters for a record that has an expiry but no
  // digest.
  if (record.binding_digest && *record.binding_digest != digest) return untrusted();
  if (record.expires_at && *record.expires_at != expires_at) return untrusted();
  return Verified{*state, code, digest, expires_at};
}

// A ready request may go only after its profile was imported and while no cancel is wanted; a
// pending one may not go at all. The ended states are listed again in execute() for cancel, so
// change both together.
bool may_dismiss(std::string_view state, bool profile_imported, bool cancel_requested) {
  if (state == "ready") return profile_imported && !cancel_requested;
  return state == "missing" || state == "expired" || state == "revoked" || state == "rejected" ||
         state == "cancelled" || state == "revocation_pending";
}

// --- The exchange ---------------------------------------------------------------------------

namespace {

// One pass of the run over the replies received so far. It stops at the first effect that has
// no reply yet (suspended), at a failure, or at the end. Every step that yields false has
// either set `failure` or `pending`.
class Pass {
 public:
  Pass(const AccessExchangeRecord& record, AccessExchangeAction action,
       const std::vector<AccessExchangeReply>& replies, bool cancelled)
      : action_(action), replies_(replies), cancelled_(cancelled) {
    result.record = record;
  }

  void run() {
    // A step that stops without giving a reason would otherwise pass for success.
    if (!execute() && !pending && !failure) failure = "internal";
    if (failure) {
      result.error = *failure;
      result.state = "unavailable";
      // Drops a code set by an earlier step, so that none is shown beside an error.
      result.code.clear();
    }
  }

  // Its record changes only in save(), so even a failed result carries the last record known to be
  // stored.
  AccessExchangeResult result;
  std::optional<AccessExchangeEffect> pending;
  std::optional<std::string> failure;

 private:
  bool fail(std::string_view message) {
    failure = std::string(message);
    return false;
  }

  // Replies are matched to effects by position alone: with two stored replies the first two calls
  // return at once and the third suspends. A Failed reply ends the pass here, so callers need only
  // check for the type they expect.
  bool call(AccessExchangeEffect effect, AccessExchangeReply& out) {
    if (next_ < replies_.size()) {
      out = replies_[next_++];
      if (const auto* failed = std::get_if<Failed>(&out)) return fail(failed->message);
      return true;
    }
    // Comes after the stored replies, so work already answered still counts and only the next new
    // effect is refused.
    if (cancelled_) return fail(kCancelled);
    pending = std::move(effect);
    return false;
  }

  bool save(const AccessExchangeRecord& record) {
    AccessExchangeReply reply;
    if (!call(SaveEffect{record}, reply)) return false;
    if (!std::holds_alternative<Saved>(reply)) return fail(kNoSaveReply);
    // Adopted only once the caller has confirmed the save.
    result.record = record;
    return true;
  }

  enum class Mode { create_or_read, cancel };

  // `gone` is set when a cancel finds the request no longer at the control plane.
  bool fetch(Mode mode, bool* gone = nullptr) {
    const AccessExchangeRecord& record = result.record;
    HttpEffect http;
    const std::string request_path = "/api/v1/access-requests/" + record.body.request_id;
    if (mode == Mode::cancel) {
      http.method = "DELETE";
      http.path = request_path;
      json::Object body;
      body.insert_or_assign("binding_digest", record.binding_digest
                                                  ? json::Value(*record.binding_digest)
                                                  : json::Value(nullptr));
      body.insert_or_assign("registration_epoch", record.body.registration_epoch);
      http.body_json = json::to_text(json::Value(std::move(body)));
    } else if (record.has_response) {
      http.method = "GET";
      http.path = request_path;
    } else {
      http.method = "POST";
      http.path = "/api/v1/computers/" + record.identity.computer_id + "/access-requests";
      http.body_json = body_text(record.body);
      // The request id doubles as the key, so a POST repeated after a lost reply goes out under
      // the same one.
      http.idempotency_key = record.body.request_id;
    }
    AccessExchangeReply reply;
    if (!call(std::move(http), reply)) return false;
    const auto* finished = std::get_if<HttpFinished>(&reply);
    if (!finished) return fail(kNoHttpReply);
    const std::uint16_t status = finished->status;
    // Nothing is saved or verified here; execute() reads the request again to learn its real
    // state.
    if (mode == Mode::cancel && (status == 404 || status == 409 || status == 410)) {
      if (gone) *gone = true;
      return true;
    }
    AccessExchangeRecord copy = record;
    // An absent request is an outcome rather than an error: it is saved as missing, and that state
    // lets cancel and dismiss remove the record.
    if (status == 404) {
      copy.missing = true;
      result.state = "missing";
      result.code.clear();
      return save(copy);
    }
    if (status < 200 || status > 299) {
      return fail("Account access request failed (HTTP " + std::to_string(status) + ").");
    }
    // Runs before the copy is changed, so a refused reply leaves no trace in the record.
    auto verified = verify_response(copy, finished->body);
    if (!verified) return fail(verified.error().message);
    // From now on the request is read with GET instead of being created.
    copy.has_response = true;
    copy.missing = false;
    copy.binding_digest = verified->binding_digest;
    copy.expires_at = verified->expires_at;
    result.state = verified->state;
    result.code = verified->code;
    return save(copy);
  }

  bool remove() {
    AccessExchangeReply reply;
    if (!call(RemoveEffect{}, reply)) return false;
    if (!std::holds_alternative<Removed>(reply)) return fail(kNoRemoveReply);
    result.removed = true;
    return true;
  }

  bool import() {
    AccessExchangeReply reply;
    if (!call(ImportEffect{}, reply)) return false;
    const auto* imported = std::get_if<Imported>(&reply);
    if (!imported) return fail(kNoImportReply);
    // No profile yet still counts as success. The record's profile_id stays empty, so a later
    // refresh tries the import again.
    if (!imported->profile_id) return true;
    AccessExchangeRecord copy = result.record;
    copy.profile_id = imported->profile_id;
    return save(copy);
  }

  bool execute() {
    if (auto valid = validate_record(result.record); !valid) return fail(valid.error().message);
    if (action_ == AccessExchangeAction::cancel || action_ == AccessExchangeAction::keep) {
      // The wish is saved before any request is sent, so a run that breaks off afterwards leaves
      // it in the record; keep clears it the same way.
      AccessExchangeRecord copy = result.record;
      copy.cancel_requested = action_ == AccessExchangeAction::cancel;
      if (!save(copy)) return false;
    }
    if (!fetch(Mode::create_or_read)) return false;
    // Looks at the record, not the action, so a refresh also carries on a cancel that an earlier
    // run saved.
    if (result.record.cancel_requested && result.state == "pending") {
      bool gone = false;
      if (!fetch(Mode::cancel, &gone)) return false;
      // The second read replaces the stale "pending": if the DELETE answers 409 and the request
      // now reads "ready", the cancel ends with kApprovalCompleted.
      if (gone && !fetch(Mode::create_or_read)) return false;
    }
    const std::string& state = result.state;
    const AccessExchangeRecord& record = result.record;
    switch (action_) {
      case AccessExchangeAction::cancel:
        if (state == "missing" || state == "expired" || state == "revoked" || state == "rejected" ||
            state == "cancelled" || state == "revocation_pending") {
          return remove();
        }
        if (state == "pending") return fail(kCancellationPending);
        return fail(kApprovalCompleted);
      case AccessExchangeAction::dismiss:
        if (may_dismiss(state, record.profile_id.has_value(), record.cancel_requested)) {
          return remove();
        }
        return fail(kStillActive);
      case AccessExchangeAction::refresh:
      case AccessExchangeAction::keep:
        // The stored profile_id prevents a second import, and a wanted cancel blocks the first.
        if (state == "ready" && !record.cancel_requested && !record.profile_id) return import();
        return true;
    }
    return true;
  }

  AccessExchangeAction action_;
  // A reference to the exchange's own list, so a Pass must not outlive the replay() call that
  // makes it.
  const std::vector<AccessExchangeReply>& replies_;
  bool cancelled_;
  std::size_t next_ = 0;
};

}  // namespace

AccessExchange::AccessExchange(AccessExchangeRecord record, AccessExchangeAction action)
    : record_(std::move(record)), action_(action) {}

AccessExchange::Step AccessExchange::run() {
  if (ran_) {
    AccessExchangeResult result;
    result.record = record_;
    result.error = std::string(kAlreadyRan);
    return result;
  }
  ran_ = true;
  return replay();
}

AccessExchange::Step AccessExchange::reply(AccessExchangeReply reply) {
  // Refuses a reply before run(), after the final result, or when no effect is outstanding.
  if (!waiting_) {
    AccessExchangeResult result;
    result.record = record_;
    result.error = std::string(kAlreadyRan);
    return result;
  }
  // A reply that arrives after a cancel is dropped; the pass then fails where it needed it.
  if (!cancelled_) replies_.push_back(std::move(reply));
  return replay();
}

// Starts from the untouched record_ each time. Refreshing a new request that is already ready
// takes five passes: they stop at the POST, the save, the import and the second save, and the
// fifth uses all four replies and gives the result.
AccessExchange::Step AccessExchange::replay() {
  Pass pass(record_, action_, replies_, cancelled_);
  pass.run();
  waiting_ = pass.pending.has_value() && !pass.failure;
  if (waiting_) return std::move(*pass.pending);
  return std::move(pass.result);
}

}  // namespace libclient::access_exchange
