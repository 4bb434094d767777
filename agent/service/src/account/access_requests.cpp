// Relayed access requests: checked against this computer and its link, then offered to the
// owner for at most three minutes after the sync that brought them.
#include "access/forms.hpp"
#include "account/account.hpp"
#include "account/enrollment.hpp"

namespace orbivel_agent::account {
namespace {

namespace json = support::json;

constexpr std::string_view kNilId = "00000000-0000-0000-0000-000000000000";

// The nil id is ruled out by name, so an unset id cannot stand for an account, computer, grant or
// request.
bool valid_request_id(std::string_view id) {
  return access::valid_id(id) && id != kNilId;
}

// Environment, account, computer, registration epoch and fingerprint must equal this computer's
// own values, so a request meant for another link is refused. One that already has a grant
// revision is no longer pending, whatever its state says.
bool valid_pending(const Saved& saved, const Snapshot& snapshot, const RequestView& request) {
  const Bindings& b = request.bindings;
  return b.version == 1 && b.environment == trimmed_url(saved.url) &&
         b.account_id == snapshot.account_id && valid_request_id(b.account_id) &&
         b.computer_id == saved.computer_id && valid_request_id(b.computer_id) &&
         b.registration_epoch == snapshot.registration_epoch &&
         valid_request_id(b.registration_epoch) && valid_request_id(b.request_id) &&
         valid_request_id(b.installation_id) && valid_request_id(b.grant_id) &&
         access::valid_hash(b.credential_hash) && access::valid_name(b.device_name) &&
         b.fingerprint == saved.fingerprint && request.state == "pending" &&
         !request.grant_revision;
}

}  // namespace

// All or nothing: the new table is built in next and replaces cache_ only at the end, so one bad
// request leaves the earlier cache as it was.
support::Expected<void, Error> Account::cache_requests(const Saved& saved,
                                                       const Snapshot& snapshot) {
  if (snapshot.pending_requests.size() > kMaxPendingRequests) {
    return support::unexpected(Error("Too many pending requests"));
  }
  support::MutexLock lock(cache_mutex_);
  // Read once so that all requests in the snapshot count from the same instant, on a clock that
  // wall-time changes do not move.
  const auto now = std::chrono::steady_clock::now();
  std::map<std::string, CachedRequest> next;
  for (const RequestView& request : snapshot.pending_requests) {
    const Bindings& b = request.bindings;
    const std::string request_digest = b.digest();
    if (!valid_pending(saved, snapshot, request) || request_digest != request.binding_digest ||
        b.confirmation_code() != request.confirmation_code || snapshot.server_time_ms <= 0 ||
        b.expires_at <= snapshot.server_time_ms) {
      return support::unexpected(Error("Invalid access request bindings"));
    }
    // The window comes from the control plane's own clock, never from ours.
    const auto left = std::min<std::int64_t>(b.expires_at - snapshot.server_time_ms,
                                             settings_.request_window.count());
    auto deadline = now + std::chrono::milliseconds(left);
    // A request seen before keeps its earlier deadline. First seen at 0 s with a 180 s window, it
    // ends at 180 s; seen again at 60 s it would reach 240 s, but min keeps 180 s.
    if (const auto cached = cache_.find(b.request_id); cached != cache_.end()) {
      if (cached->second.view.binding_digest != request_digest) {
        return support::unexpected(Error("Pending request bindings changed"));
      }
      deadline = std::min(deadline, cached->second.deadline);
    }
    if (next.contains(b.request_id)) return support::unexpected(Error("Duplicate pending request"));
    next.emplace(b.request_id, CachedRequest{request, deadline});
  }
  // Requests that the snapshot no longer lists drop out here.
  cache_ = std::move(next);
  return {};
}

// refresh() runs before cache_mutex_ is taken. The reply is built from whatever is cached at that
// point, and sync_sequence lets the caller tell whether a later sync has come in.
json::Value Account::access_requests() {
  refresh();
  support::MutexLock lock(cache_mutex_);
  const auto now = std::chrono::steady_clock::now();
  json::Array requests;
  for (const auto& [id, cached] : cache_) {
    // An expired entry is hidden but not erased. If it were erased, the next sync that still lists
    // the request would find no earlier deadline and open a new window.
    if (!(now < cached.deadline)) continue;
    const RequestView& view = cached.view;
    requests.push_back(json::Object{{"request_id", id},
                                    {"installation_id", view.bindings.installation_id},
                                    {"device_name", view.bindings.device_name},
                                    {"confirmation_code", view.confirmation_code},
                                    {"binding_digest", view.binding_digest},
                                    {"expires_at", view.bindings.expires_at}});
  }
  return json::Object{{"requests", std::move(requests)}, {"sync_sequence", sync_counter_.load()}};
}

}  // namespace orbivel_agent::account
