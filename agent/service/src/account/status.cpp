// The status document of the account link, derived from the saved record at every call.
#include <limits>

#include "account/account.hpp"
#include "account/enrollment.hpp"

namespace orbivel_agent::account {
namespace {

namespace json = support::json;

// Keys that status() copies from the challenge; one the challenge lacks is shown as null.
constexpr std::string_view kChallengeCopies[] = {
    "user_code", "verification_uri", "verification_uri_complete", "expires_at", "interval"};

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

}  // namespace

// The challenge's own expiry wins over the local window. An expires_at that is missing or not a
// usable integer gives 0, so the enrollment counts as expired at once.
std::int64_t enrollment_expiry(const Worker& worker, std::int64_t window_ms) {
  if (worker.challenge) {
    const json::Value* v = worker.challenge->find("expires_at");
    if (v && v->if_u64() && *v->if_u64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      return static_cast<std::int64_t>(*v->if_u64());
    }
    if (v && v->if_i64()) return *v->if_i64();
    return 0;
  }
  // Compares by subtraction because the sum could overflow; this needs a window that is not
  // negative. A start of 1'000 with a window of 500 gives 1'500, and a start too close to the
  // maximum gives the maximum.
  return worker.started_at > std::numeric_limits<std::int64_t>::max() - window_ms
             ? std::numeric_limits<std::int64_t>::max()
             : worker.started_at + window_ms;
}

const std::string_view kWorkerFailure =
    "Account services are unavailable or this registration needs attention. Local coding is "
    "still available.";

// Only a flag is kept, so the caller gets this fixed text and no detail of what failed.
std::optional<std::string> Account::last_error() const {
  support::MutexLock lock(error_mutex_);
  if (!failed_) return std::nullopt;
  return std::string(kWorkerFailure);
}

void Account::set_last_error(bool failed) {
  support::MutexLock lock(error_mutex_);
  failed_ = failed;
}

void Account::set_relay_connected(bool connected) {
  relay_connected_.store(connected);
}

// Sends a value different from the current one, so that it registers as a change.
void Account::refresh() {
  wake_.send(wake_.get() + 1);
}

// Begins with the unlinked state and overwrites it as the record allows. saved_mutex_ is held
// throughout, also while last_error() takes error_mutex_, so code that holds error_mutex_ must not
// take saved_mutex_.
json::Value Account::status() const {
  support::ReaderLock lock(saved_mutex_);
  const auto error = last_error();
  json::Object doc{{"state", "unlinked"},
                   {"computer_id", saved_.computer_id},
                   {"name", name_},
                   {"fingerprint", saved_.fingerprint},
                   {"authorization_version", 1},
                   {"error", error ? json::Value(*error) : json::Value()}};
  if (!saved_.worker) return doc;
  const Worker& worker = *saved_.worker;
  if (worker.terminal_complete) {
    doc["state"] = "removed";
    return doc;
  }
  if (!worker.account_id) {
    doc["state"] = "pending";
    doc["enrollment_id"] = worker.enrollment_id;
    doc["binding_digest"] = digest(request(saved_, worker));
    if (worker.challenge) {
      for (std::string_view key : kChallengeCopies) {
        const json::Value* v = worker.challenge->find(key);
        doc[key] = v ? *v : json::Value();
      }
    }
    // The same limit as in link(): from the moment this shows expired, link() syncs and may start
    // a new enrollment instead of just waking the worker.
    if (now() >= enrollment_expiry(worker, settings_.enrollment_window.count())) {
      doc["state"] = "expired";
    }
    return doc;
  }
  doc["state"] = "linked";
  doc["account_id"] = *worker.account_id;
  doc["registration_epoch"] = optional_text(worker.registration_epoch);
  doc["rotation_pending"] = worker.rotation.has_value();
  doc["rotation_id"] = worker.rotation ? json::Value(worker.rotation->id) : json::Value();
  doc["last_rotation_id"] = optional_text(worker.last_rotation_id);
  doc["last_rotation_state"] = optional_text(worker.last_rotation_state);
  // Whether a control connection to the relay is open now, on a ticket that has not expired.
  doc["relay"] = relay_connected_.load() ? "connected" : "disconnected";
  if (worker.registration_epoch) {
    auto hosted = access_->hosted_revision(*worker.registration_epoch);
    // Overrides linked only when the lookup succeeds and reports the unlinking; if the lookup
    // fails, the state stays linked.
    if (hosted && hosted->unlinked) doc["state"] = "removal_pending";
  }
  return doc;
}

}  // namespace orbivel_agent::account
