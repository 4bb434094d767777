/*
 * Builds the request that enrols this computer and checks the challenge that answers it. request()
 * carries the worker credential and device proof only as hashes, and digest() reduces its fields
 * to one labelled SHA-256 value. validate_challenge() rebuilds both from Saved and Worker, so a
 * challenge made for other values is refused. saved_challenge() keeps just the known keys of a
 * challenge.
 */
#include "account/enrollment.hpp"

#include <chrono>

#include "support/crypto/random.hpp"
#include "support/encoding/hex.hpp"

namespace orbivel_agent::account {
namespace {

namespace json = support::json;

constexpr std::string_view kEnrollmentLabel = "orbivel.enrollment.v1";
// I, O, 0 and 1 are left out because they are easily confused when read or typed, leaving 32
// symbols.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::string_view kChallengeKeys[] = {
    "enrollment_id", "binding_digest", "user_code", "verification_uri", "verification_uri_complete",
    "expires_at",    "interval"};

// The view points into record. An absent or non-string member reads as empty.
std::string_view text_of(const json::Value& record, std::string_view key) {
  const json::Value* v = record.find(key);
  const std::string* s = v ? v->if_string() : nullptr;
  return s ? std::string_view(*s) : std::string_view();
}

// Four symbols, a hyphen, four symbols: ABCD-2345 passes, while ABCD-1234 fails on the 1 and lower
// case fails throughout.
bool valid_user_code(std::string_view code) {
  if (code.size() != 9 || code[4] != '-') return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i != 4 && kCodeAlphabet.find(code[i]) == std::string_view::npos) return false;
  }
  return true;
}

// Unlike text_of, an absent member never matches, even when the expected text is empty.
bool text_equals(const json::Value& challenge, std::string_view key, std::string_view expected) {
  const json::Value* v = challenge.find(key);
  return v && v->if_string() && *v->if_string() == expected;
}

}  // namespace

std::int64_t now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 reads as 0 rather than a negative time.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::string hash(std::string_view text) {
  return support::encoding::sha256_hex(text);
}

std::string secret() {
  // The random bytes are a temporary that lives to the end of this full expression, long enough
  // for the view passed to hex_encode.
  return support::encoding::hex_encode(
      support::encoding::ByteView(support::crypto::random_bytes(32).value()));
}

// Each field is preceded by its length in four bytes, high byte first, so moving text between
// fields changes the digest: "ab", "c" hashes 0 0 0 2 a b 0 0 0 1 c, while "a", "bc" hashes 0 0 0
// 1 a 0 0 0 2 b c.
support::encoding::Sha256Digest labelled_digest(std::string_view label,
                                                std::initializer_list<std::string_view> fields) {
  support::encoding::Sha256 sha;
  sha.update(label);
  const std::uint8_t zero = 0;
  sha.update(support::encoding::ByteView(&zero, 1));
  for (std::string_view field : fields) {
    const auto n = static_cast<std::uint32_t>(field.size());
    const std::uint8_t length[4] = {
        static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    sha.update(support::encoding::ByteView(length, 4));
    sha.update(field);
  }
  return sha.finish();
}

// Strips every trailing slash, not just one. The result is a view into the caller's text.
std::string_view trimmed_url(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

json::Value request(const Saved& saved, const Worker& worker) {
  return json::Object{{"enrollment_id", worker.enrollment_id},
                      {"computer_id", saved.computer_id},
                      {"name", worker.enrollment_name},
                      {"fingerprint", saved.fingerprint},
                      {"authorization_version", 1},
                      {"worker_credential_hash", hash(worker.credential)},
                      {"device_code_hash", hash(worker.device_proof)}};
}

// The field order is part of the digest. "1" is written out because authorization_version is a
// number, which text_of would read as empty; it must change together with the value in request().
std::string digest(const json::Value& record) {
  const auto d = labelled_digest(
      kEnrollmentLabel,
      {text_of(record, "enrollment_id"), text_of(record, "computer_id"), text_of(record, "name"),
       text_of(record, "fingerprint"), "1", text_of(record, "worker_credential_hash"),
       text_of(record, "device_code_hash")});
  return support::encoding::hex_encode(support::encoding::ByteView(d));
}

support::Expected<void, Error> validate_challenge(const Saved& saved, const Worker& worker,
                                                  const json::Value& challenge, bool check_expiry) {
  const std::string address = std::string(trimmed_url(saved.url)) + "/api/v1/computers/link";
  const json::Value* code_value = challenge.find("user_code");
  const std::string* code = code_value ? code_value->if_string() : nullptr;
  // The code is checked first because the expected complete address below is built from it.
  if (!code || !valid_user_code(*code)) {
    return support::unexpected(Error("Invalid enrollment code"));
  }
  const auto invalid = [] { return support::unexpected(Error("Invalid enrollment challenge")); };
  if (!text_equals(challenge, "enrollment_id", worker.enrollment_id) ||
      !text_equals(challenge, "binding_digest", digest(request(saved, worker))) ||
      !text_equals(challenge, "verification_uri", address) ||
      !text_equals(challenge, "verification_uri_complete", address + "?code=" + *code)) {
    return invalid();
  }
  const json::Value* expires = challenge.find("expires_at");
  std::int64_t expires_at = 0;
  // The range test comes before the cast. A larger value leaves expires_at at 0, which is refused
  // below even when check_expiry is false.
  if (expires && expires->if_u64() && *expires->if_u64() <= INT64_MAX) {
    expires_at = static_cast<std::int64_t>(*expires->if_u64());
  }
  if (expires_at <= 0 || (check_expiry && expires_at <= now())) return invalid();
  const json::Value* interval = challenge.find("interval");
  if (!interval || !interval->if_u64() || *interval->if_u64() != 5) return invalid();
  return {};
}

// Keys outside the list are dropped, and listed keys that the challenge lacks are skipped rather
// than stored as null.
json::Value saved_challenge(const json::Value& challenge) {
  json::Object kept;
  for (std::string_view key : kChallengeKeys) {
    if (const json::Value* v = challenge.find(key)) kept.insert_or_assign(key, *v);
  }
  return kept;
}

}  // namespace orbivel_agent::account
