// The relay functions at the module's boundary: records as JSON objects, frames as lowercase
// hexadecimal text, and JSON null where a function yields nothing.
#include "libclient/relay_functions.hpp"

#include "libclient/relay.hpp"
#include "support/encoding/hex.hpp"

namespace libclient {
namespace {

using support::unexpected;

// A missing member and one that is not a string give the same error, and the text comes back as a
// copy. An empty string passes this check.
support::Result<std::string> text(const Json& arg, std::string_view key) {
  const Json* member = arg.find(key);
  const std::string* value = member ? member->if_string() : nullptr;
  if (!value) return support::fail("invalid_argument", "missing string `" + std::string(key) + "`");
  return *value;
}

// Declares a local Result called name and returns its error from the enclosing function when the
// read fails. It expands to several statements, so it cannot be the unbraced body of an if, and
// later uses dereference the local to reach the text.
#define LIBCLIENT_TAKE(name, arg, key) \
  auto name = text(arg, key);          \
  if (!name) return support::unexpected(std::move(name).error())

// The members are filled by position, and only after all four reads succeed, so a failed read
// leaves out untouched. The JSON null returned on success carries no data; the caller only tests
// for an error.
Outcome candidate_from(const Json& arg, relay::RelayCandidate& out) {
  LIBCLIENT_TAKE(computer, arg, "computerId");
  LIBCLIENT_TAKE(epoch, arg, "registrationEpoch");
  LIBCLIENT_TAKE(grant, arg, "grantId");
  LIBCLIENT_TAKE(fingerprint, arg, "fingerprint");
  out = {*computer, *epoch, *grant, *fingerprint};
  return Json(nullptr);
}

}  // namespace

Outcome relay_candidate_function(const Json& arg) {
  LIBCLIENT_TAKE(computer, arg, "computerId");
  LIBCLIENT_TAKE(epoch, arg, "registrationEpoch");
  LIBCLIENT_TAKE(fingerprint, arg, "fingerprint");
  LIBCLIENT_TAKE(credential, arg, "credential");
  auto c = relay::relay_candidate(*computer, *epoch, *fingerprint, *credential);
  // Malformed arguments are errors, while a candidate that relay_candidate does not yield is a
  // successful null.
  if (!c) return Json(nullptr);
  return Json(support::json::Object{{"computerId", c->computer_id},
                                    {"fingerprint", c->fingerprint},
                                    {"grantId", c->grant_id},
                                    {"registrationEpoch", c->registration_epoch}});
}

Outcome accept_relay_function(const Json& arg) {
  const Json* candidate_value = arg.find("candidate");
  if (!candidate_value || !candidate_value->is_object()) {
    return support::fail("invalid_argument", "missing object `candidate`");
  }
  relay::RelayCandidate candidate;
  // An error inside the candidate is returned before credential, reply or now is looked at.
  if (auto read = candidate_from(*candidate_value, candidate); !read) return read;
  LIBCLIENT_TAKE(credential, arg, "credential");
  LIBCLIENT_TAKE(reply, arg, "reply");
  const Json* now = arg.find("now");
  std::int64_t now_ms = 0;
  // An integer may be held as signed or unsigned, so both accessors are tried; a value that
  // neither yields is refused like an absent one.
  if (const std::int64_t* n = now ? now->if_i64() : nullptr) {
    now_ms = *n;
  } else if (const std::uint64_t* u = now ? now->if_u64() : nullptr) {
    now_ms = static_cast<std::int64_t>(*u);  // the boundary already refused anything past 2^53
  } else {
    return support::fail("invalid_argument", "missing integer `now`");
  }
  auto a = relay::accept_relay(candidate, *credential, *reply, now_ms);
  if (!a) return Json(nullptr);
  return Json(support::json::Object{
      {"expiry", a->expiry}, {"grantId", a->grant_id}, {"proof", a->proof}, {"ticket", a->ticket}});
}

Outcome relay_hello_frame_function(const Json& arg) {
  LIBCLIENT_TAKE(frame_hex, arg, "frame");
  const Json* authorization = arg.find("authorization");
  if (!authorization || !authorization->is_object()) {
    return support::fail("invalid_argument", "missing object `authorization`");
  }
  LIBCLIENT_TAKE(ticket, *authorization, "ticket");
  LIBCLIENT_TAKE(proof, *authorization, "proof");
  LIBCLIENT_TAKE(grant, *authorization, "grantId");
  auto frame = support::encoding::hex_decode(*frame_hex);
  if (!frame) return support::fail("invalid_argument", "`frame` is not hexadecimal");
  // The authorization's last member is set to 0 because this function takes only ticket, proof and
  // grantId from its caller.
  auto out = relay::relay_hello_frame(*frame, {*ticket, *proof, *grant, 0});
  if (!out) return Json(nullptr);
  return Json(support::encoding::hex_encode(*out));
}

#undef LIBCLIENT_TAKE

}  // namespace libclient
