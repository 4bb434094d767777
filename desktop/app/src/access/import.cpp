// An approved grant becomes a saved computer: the one already standing for the target computer
// (by its id, else by its certificate) gets the new credential, or a new one is added.
#include "access/access.hpp"
#include "computers/route.hpp"
#include "support/crypto/random.hpp"

namespace orbivel_desktop::computers::access {

using support::unexpected;

// Returns the id of the saved computer, which perform hands to the machine as the imported
// profile. The endpoints are checked first, so a malformed request fails before any vault work
// starts.
boost::asio::awaitable<Result<std::string>> import_profile(account::AccountState& state,
                                                           std::string account_id,
                                                           const Pending& request) {
  auto fingerprint = string(request.computer, "fingerprint");
  if (!fingerprint) co_return unexpected(std::move(fingerprint).error());
  const json::Value* endpoints_value = request.computer.find("endpoints");
  if (!endpoints_value || !endpoints_value->if_array())
    co_return fail("access.invalid_response", kInvalidEndpoints);
  std::vector<std::string> endpoints;
  for (const json::Value& e : *endpoints_value->if_array()) {
    if (!e.if_string()) co_return fail("access.invalid_response", kInvalidEndpoint);
    endpoints.push_back(*e.if_string());
  }
  auto work = [store = state.environment().store, token = request.token,
               endpoints = std::move(endpoints), fingerprint = *fingerprint,
               c = request.computer]() -> Result<std::string> {
    auto v = Vault::current(*store);
    if (!v) return unexpected(std::move(v).error());
    auto saved = v->all();
    if (!saved) return unexpected(std::move(saved).error());
    const json::Value* computer_id = c.find("computer_id");
    // Points into the saved list, which must stay unchanged while match is in use; the record is
    // copied from it before being edited.
    const SavedComputer* match = nullptr;
    for (const SavedComputer& s : *saved) {
      const bool same_id = computer_id && computer_id->if_string() && s.computer_id &&
                           *s.computer_id == *computer_id->if_string();
      // A certificate whose identity can't be read doesn't stop the search, since that entry may
      // still match by id.
      auto identity = certificate_identity(s.cert_pem);
      if (same_id || (identity && *identity == fingerprint)) {
        match = &s;
        break;
      }
    }
    SavedComputer record;
    if (match) {
      // A match by id alone isn't enough: the new token must not be attached to a computer saved
      // with a different certificate, so that case fails before anything is written.
      if (auto same = verify_fingerprint(match->cert_pem, fingerprint); !same) {
        return unexpected(std::move(same).error());
      }
      record = *match;
    } else {
      // The limit applies to new computers only. With 24 saved, an existing one can still receive
      // a new credential.
      if (saved->size() >= kMaxSavedComputers)
        return fail("computers.limit_reached", "You can save up to 24 computers.");
      auto fresh = support::crypto::random_uuid();
      if (!fresh) return fail("access.invalid_saved_computer", kInvalidSaved);
      record.id = fresh->to_string();
      const json::Value* name = c.find("name");
      record.name = name && name->if_string() ? *name->if_string() : "Computer";
      record.address = endpoints.empty() ? "" : endpoints.front();
      // A new entry has only the fingerprint, no certificate text, so the fingerprint itself fills
      // this field.
      record.cert_pem = fingerprint;
    }
    // From here both cases are alike. A matched computer keeps its id, name and address, and only
    // its credential and link to the account change.
    record.token = token;
    auto linked = string(c, "computer_id");
    auto epoch = string(c, "registration_epoch");
    if (!linked || !epoch) return fail("access.invalid_response", kInvalidResponse);
    record.computer_id = *linked;
    record.registration_epoch = *epoch;
    auto encoded = encode_saved(record);
    if (!encoded) return fail("access.invalid_saved_computer", kInvalidSaved);
    // The size is checked before the first write, so an oversized record leaves the vault as it
    // was.
    if (encoded->size() > kMaxRecordBytes) return fail("computers.too_large", kImportTooLarge);
    if (auto w = v->write_text(record.id, *encoded); !w) return unexpected(w.error());
    if (auto w = v->write(routes_key(record.id), RouteHints{fingerprint, endpoints}); !w) {
      return unexpected(w.error());
    }
    // The index comes last, so a failed earlier write can't leave it naming a computer that was
    // never stored. With a and b saved it becomes [a, b, new]. A match keeps its id and needs no
    // index change.
    if (!match) {
      std::vector<std::string> index;
      for (const SavedComputer& s : *saved) index.push_back(s.id);
      index.push_back(record.id);
      if (auto w = v->write(computers::kIndexKey, index); !w) return unexpected(w.error());
    }
    return record.id;
  };
  co_return co_await vault<std::string>(state, std::move(account_id), std::move(work));
}

}  // namespace orbivel_desktop::computers::access
