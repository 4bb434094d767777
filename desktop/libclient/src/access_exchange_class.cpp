// The access exchange as a class of the client module: records, effects, replies and results
// as JSON objects. A page that drives it answers every effect through `reply` until a result
// comes out; a failed exchange is answered as an error carrying the exchange's sentence.
#include <limits>
#include <memory>
#include <utility>

#include "libclient/access_exchange.hpp"
#include "libclient/boundary.hpp"

namespace libclient {

namespace {

namespace ax = access_exchange;

using Read = support::Result<void>;

// Gives record, action and argument failures one error code, so callers below can pass on just the
// message of an inner failure and rebuild the error.
support::Unexpected<support::Error> refuse(std::string message) {
  return support::fail("invalid_argument", std::move(message));
}

// Required text: a missing member and one of another type get the same refusal, while an empty
// text is accepted. `out` is written only on success.
Read read_text(const Json& object, std::string_view key, std::string& out) {
  const Json* member = object.find(key);
  const std::string* text = member ? member->if_string() : nullptr;
  if (!text) return refuse("the access record needs the text \"" + std::string(key) + "\"");
  out = *text;
  return {};
}

// Absent and null both count as not given, so `out` keeps the value it came in with; only a
// present member of another type is refused.
Read read_flag(const Json& object, std::string_view key, bool& out) {
  const Json* member = object.find(key);
  if (!member || member->is_null()) return {};
  const bool* flag = member->if_bool();
  if (!flag) return refuse("the access record's \"" + std::string(key) + "\" must be a boolean");
  out = *flag;
  return {};
}

Read read_optional_text(const Json& object, std::string_view key, std::optional<std::string>& out) {
  const Json* member = object.find(key);
  if (!member || member->is_null()) return {};
  const std::string* text = member->if_string();
  if (!text) return refuse("the access record's \"" + std::string(key) + "\" must be a text");
  out = *text;
  return {};
}

// The signed reading is tried first. An unsigned one is taken only if it fits: 9223372036854775807
// is stored, while 9223372036854775808 would turn negative in the cast and is refused instead.
Read read_expiry(const Json& object, std::optional<std::int64_t>& out) {
  const Json* member = object.find("expires_at");
  if (!member || member->is_null()) return {};
  if (const auto* n = member->if_i64()) {
    out = *n;
    return {};
  }
  if (const auto* n = member->if_u64();
      n && *n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(*n);
    return {};
  }
  return refuse("the access record's \"expires_at\" must be an integer");
}

// Fills the record in steps and hands it out only if every reader succeeds, so a caller never gets
// a half-filled one. The identity texts and the body are required; the remaining members may be
// left out.
support::Result<ax::AccessExchangeRecord> read_record(const Json& value) {
  if (!value.is_object()) return refuse("the access record must be an object");
  ax::AccessExchangeRecord record;
  const Json* identity = value.find("identity");
  if (!identity || !identity->is_object()) return refuse("the access record needs an identity");
  for (auto [key, out] : {std::pair{"environment", &record.identity.environment},
                          std::pair{"account_id", &record.identity.account_id},
                          std::pair{"computer_id", &record.identity.computer_id},
                          std::pair{"fingerprint", &record.identity.fingerprint}}) {
    if (auto read = read_text(*identity, key, *out); !read) return refuse(read.error().message);
  }
  const Json* body = value.find("body");
  auto decoded = body ? ax::decode_body(*body) : std::nullopt;
  if (!decoded) return refuse("the access record needs a request body");
  record.body = std::move(*decoded);
  // The braced list runs all six readers, left to right, before the loop looks at the first
  // result. With several bad members the refusal names the earliest in this order, for instance
  // `expires_at` before `profile_id`.
  for (auto read : {read_optional_text(value, "binding_digest", record.binding_digest),
                    read_expiry(value, record.expires_at),
                    read_optional_text(value, "profile_id", record.profile_id),
                    read_flag(value, "cancel_requested", record.cancel_requested),
                    read_flag(value, "has_response", record.has_response),
                    read_flag(value, "missing", record.missing)}) {
    if (!read) return refuse(read.error().message);
  }
  return record;
}

// Writes the member names that `read_record` looks for, so the two must change together. Unset
// optionals are left out rather than written as null; the reader treats both alike.
Json record_value(const ax::AccessExchangeRecord& record) {
  Json value;
  Json identity;
  identity["environment"] = Json(record.identity.environment);
  identity["account_id"] = Json(record.identity.account_id);
  identity["computer_id"] = Json(record.identity.computer_id);
  identity["fingerprint"] = Json(record.identity.fingerprint);
  value["identity"] = std::move(identity);
  value["body"] = ax::body_value(record.body);
  if (record.binding_digest) value["binding_digest"] = Json(*record.binding_digest);
  if (record.expires_at) value["expires_at"] = Json(*record.expires_at);
  if (record.profile_id) value["profile_id"] = Json(*record.profile_id);
  value["cancel_requested"] = Json(record.cancel_requested);
  value["has_response"] = Json(record.has_response);
  value["missing"] = Json(record.missing);
  return value;
}

// Takes a null pointer for an absent member and matches the four words exactly. There is no
// default action: absent, non-text and unknown values are all refused.
support::Result<ax::AccessExchangeAction> read_action(const Json* value) {
  const std::string* text = value ? value->if_string() : nullptr;
  if (text) {
    if (*text == "refresh") return ax::AccessExchangeAction::refresh;
    if (*text == "cancel") return ax::AccessExchangeAction::cancel;
    if (*text == "dismiss") return ax::AccessExchangeAction::dismiss;
    if (*text == "keep") return ax::AccessExchangeAction::keep;
  }
  return refuse("the access action must be \"refresh\", \"cancel\", \"dismiss\" or \"keep\"");
}

// Tags each effect with a `type` for the page to switch on. The last branch takes whatever the
// three tests above leave, so a new effect kind needs its own test or it would go out as "remove".
Json effect_value(const ax::AccessExchangeEffect& effect) {
  Json value;
  if (const auto* save = std::get_if<ax::SaveEffect>(&effect)) {
    value["type"] = Json("save");
    value["record"] = record_value(save->record);
  } else if (const auto* http = std::get_if<ax::HttpEffect>(&effect)) {
    value["type"] = Json("http");
    value["method"] = Json(http->method);
    value["path"] = Json(http->path);
    value["body_json"] = http->body_json ? Json(*http->body_json) : Json(nullptr);
    value["idempotency_key"] = http->idempotency_key ? Json(*http->idempotency_key) : Json(nullptr);
  } else if (std::holds_alternative<ax::ImportEffect>(effect)) {
    value["type"] = Json("import");
  } else {
    value["type"] = Json("remove");
  }
  return value;
}

// A reply the exchange cannot read is the host's failure, as the binding defines it.
ax::AccessExchangeReply read_reply(const Json& value) {
  // The shared answer for a missing type, an unknown type or malformed members. It is handed to
  // the exchange as a reply, so bad input here is not refused as an invalid argument.
  const ax::AccessExchangeReply io_failed = ax::Failed{"Native access I/O failed."};
  const Json* type = value.find("type");
  const std::string* name = type ? type->if_string() : nullptr;
  if (!name) return io_failed;
  if (*name == "saved") return ax::Saved{};
  if (*name == "removed") return ax::Removed{};
  if (*name == "imported") {
    ax::Imported imported;
    if (auto read = read_optional_text(value, "profile_id", imported.profile_id); !read) {
      return io_failed;
    }
    return imported;
  }
  if (*name == "http_finished") {
    const Json* status = value.find("status");
    const Json* body = value.find("body");
    const std::uint64_t* code = status ? status->if_u64() : nullptr;
    const std::string* text = body ? body->if_string() : nullptr;
    // The bound comes before the narrowing to 16 bits: without it 65736 would wrap to 200. The
    // body has to be a text, though it may be empty.
    if (!code || *code > 999 || !text) return io_failed;
    return ax::HttpFinished{static_cast<std::uint16_t>(*code), *text};
  }
  if (*name == "failed") {
    const Json* message = value.find("message");
    const std::string* text = message ? message->if_string() : nullptr;
    return ax::Failed{text ? *text : "Native access I/O failed."};
  }
  return io_failed;
}

// A step holds either an effect or a final result, and the outer key, `effect` or `result`, tells
// the page whether to reply again or stop.
Outcome step_value(ax::AccessExchange::Step step) {
  if (const auto* effect = std::get_if<ax::AccessExchangeEffect>(&step)) {
    Json value;
    value["effect"] = effect_value(*effect);
    return value;
  }
  const auto& result = std::get<ax::AccessExchangeResult>(step);
  if (result.error) return support::fail("access.exchange_failed", *result.error);
  Json value;
  value["record"] = record_value(result.record);
  value["state"] = Json(result.state);
  if (!result.code.empty()) value["code"] = Json(result.code);
  value["removed"] = Json(result.removed);
  Json out;
  out["result"] = std::move(value);
  return out;
}

// Keeps one exchange between calls. `run` and `reply` both answer with a step, while `cancel` only
// notifies the exchange and returns null, so the page gets its next step from one of the other
// two.
class AccessExchangeInstance final : public Instance {
 public:
  AccessExchangeInstance(ax::AccessExchangeRecord record, ax::AccessExchangeAction action)
      : exchange_(std::move(record), action) {}

  Outcome call(std::string_view method, const Json& arg) override {
    if (method == "run") return step_value(exchange_.run());
    if (method == "reply") return step_value(exchange_.reply(read_reply(arg)));
    if (method == "cancel") {
      exchange_.cancel();
      return Json(nullptr);
    }
    return unknown_method(method);
  }

 private:
  ax::AccessExchange exchange_;
};

}  // namespace

// Checks the record before the action, so when both are bad the refusal is about the record. The
// new instance takes over the parsed record.
support::Result<std::unique_ptr<Instance>> make_access_exchange(const Json& args) {
  if (!args.is_object()) return refuse("AccessExchange takes a record and an action");
  const Json* record_json = args.find("record");
  if (!record_json) return refuse("AccessExchange takes a record and an action");
  auto record = read_record(*record_json);
  if (!record) return refuse(record.error().message);
  auto action = read_action(args.find("action"));
  if (!action) return refuse(action.error().message);
  return std::unique_ptr<Instance>(new AccessExchangeInstance(std::move(*record), *action));
}

}  // namespace libclient
