/*
 * Keeps the stored form of a saved computer and the rules for what a user may type. encode_saved()
 * and decode_saved() share one set of JSON member names and must change together. The text checks
 * walk UTF-8 one scalar at a time through white_at() and next_scalar(). Fingerprint comparison
 * goes through certificate_identity(), which brings a full certificate and a bare fingerprint to
 * the same form.
 */
#include "computers/saved_computer.hpp"

#include "blocking.hpp"
#include "supervisor/records.hpp"
#include "support/encoding/hex.hpp"
#include "support/encoding/utf8.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace orbivel_desktop::computers {
namespace {

namespace json = support::json;
namespace encoding = support::encoding;
using support::unexpected;

// White space by Unicode's definition; a byte that is not well-formed UTF-8 is not white space.
bool white_at(std::string_view text, std::size_t& i) {
  // Works on a copy, so `i` moves only past white space. Callers use this to test and step in one
  // call.
  std::size_t next = i;
  auto scalar = encoding::next_scalar(text, next);
  if (!scalar || !encoding::is_unicode_white_space(*scalar)) return false;
  i = next;
  return true;
}

bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    if (white_at(text, at)) return true;
    // Called only to move `i`. It has to advance over a malformed byte too, or the loop would not
    // end.
    auto scalar = encoding::next_scalar(text, i);
    (void)scalar;
  }
  return false;
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto scalar = encoding::next_scalar(text, i);
    // Covers the control ranges below 0x20 and from 0x7F to 0x9F, so a tab or line break inside a
    // name counts. A malformed byte does not.
    if (scalar && (*scalar < 0x20 || (*scalar >= 0x7F && *scalar <= 0x9F))) return true;
  }
  return false;
}

// An absent value is written as null, which optional_member() reads the same as a missing member.
void optional_text(json::TextWriter& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

// False only for a member of the wrong type; a missing or null one succeeds and leaves `out` as it
// was.
bool optional_member(const json::Value& root, std::string_view key,
                     std::optional<std::string>& out) {
  const json::Value* member = root.find(key);
  if (!member || member->is_null()) return true;
  const std::string* text = member->if_string();
  if (!text) return false;
  out = *text;
  return true;
}

}  // namespace

// Leaves out the token and the certificate; this is what the list and save commands return.
json::Value SavedComputer::summary() const {
  return json::Object{{"address", address}, {"id", id}, {"name", name}};
}

std::optional<std::string> encode_saved(const SavedComputer& c) {
  std::string out;
  json::TextWriter w(out);
  w.begin_object();
  w.key("id");
  w.string(c.id);
  w.key("name");
  w.string(c.name);
  w.key("address");
  w.string(c.address);
  w.key("token");
  w.string(c.token);
  w.key("certPem");
  w.string(c.cert_pem);
  w.key("computerId");
  optional_text(w, c.computer_id);
  w.key("registrationEpoch");
  optional_text(w, c.registration_epoch);
  w.end_object();
  if (!w.ok()) return std::nullopt;
  return out;
}

std::optional<SavedComputer> decode_saved(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& root = *parsed;
  SavedComputer c;
  const std::pair<std::string_view, std::string*> required[] = {
      {"id", &c.id},       {"name", &c.name},        {"address", &c.address},
      {"token", &c.token}, {"certPem", &c.cert_pem},
  };
  for (const auto& [key, out] : required) {
    const json::Value* member = root.find(key);
    const std::string* value = member ? member->if_string() : nullptr;
    // A missing member or one that is not a string rejects the record. An empty string passes,
    // since validate() is not run on stored records.
    if (!value) return std::nullopt;
    *out = *value;
  }
  if (!optional_member(root, "computerId", c.computer_id) ||
      !optional_member(root, "registrationEpoch", c.registration_epoch)) {
    return std::nullopt;
  }
  return c;
}

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size() && white_at(text, begin)) {
  }
  // Trailing white space: walk forward, remembering where the last non-white scalar ended.
  std::size_t end = begin;
  // `end` moves only after a scalar that is not white, so inner spaces stay. For two spaces, "my
  // pc" and one space, `begin` is 2 and `end` stops at 7, which gives "my pc". Text of white space
  // alone gives an empty string.
  for (std::size_t i = begin; i < text.size();) {
    if (white_at(text, i)) continue;
    auto scalar = encoding::next_scalar(text, i);
    (void)scalar;
    end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

// Sizes are in bytes, not characters: 50 two-byte letters fit a name, 51 do not. Nothing is
// trimmed here, so callers trim first.
support::Result<void> validate(std::string_view name, std::string_view address,
                               std::string_view token) {
  if (name.empty() || name.size() > 100 || has_control(name))
    return fail("computers.invalid_name", kNameInvalid);
  // The refused characters keep a path, query, fragment or user part out of the address.
  if (address.empty() || address.size() > 256 || has_white_space(address) ||
      address.find_first_of("/?#@") != std::string_view::npos) {
    return fail("computers.invalid_address", kAddressInvalid);
  }
  if (token.empty() || token.size() > 1024) return fail("computers.invalid_token", kTokenInvalid);
  return {};
}

support::Result<std::string> certificate_identity(std::string_view certificate) {
  // 64 lower-case hex digits are taken as a fingerprint already and returned unchanged.
  if (certificate.size() == 64 && encoding::is_lower_hex(certificate)) {
    return std::string(certificate);
  }
  return supervisor::certificate_fingerprint(certificate);
}

support::Result<void> verify_fingerprint(std::string_view certificate,
                                         const std::optional<std::string>& fingerprint) {
  // A blank field means no comparison was asked for, and so succeeds.
  if (!fingerprint || trim(*fingerprint).empty()) return {};
  std::string typed;
  const std::string& text = *fingerprint;
  // Brings the usual ways of writing a fingerprint to one form: "AB:cd 0F" becomes "abcd0f". Other
  // characters are kept, so the hex test below refuses them.
  for (std::size_t i = 0; i < text.size();) {
    if (white_at(text, i)) continue;
    char c = text[i++];
    if (c == ':') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    typed.push_back(c);
  }
  // Tested before the comparison, so a mistyped length is reported as invalid and not as a
  // mismatch.
  if (typed.size() != 64 || !encoding::is_lower_hex(typed))
    return fail("computers.invalid_fingerprint", kFingerprintInvalid);
  auto actual = certificate_identity(certificate);
  if (!actual) return unexpected(std::move(actual).error());
  if (*actual != typed) return fail("computers.fingerprint_mismatch", kFingerprintMismatch);
  return {};
}

}  // namespace orbivel_desktop::computers
