// What the owner does to the link through the owner API: link the computer, rotate the worker
// credential, decide a relayed access request. Each runs under the operation lock, so none of
// them overlaps another or a pass of the worker.
#include "access/forms.hpp"
#include "account/account.hpp"
#include "account/enrollment.hpp"
#include "support/async/timeout.hpp"
#include "support/crypto/random.hpp"
#include "support/json/record.hpp"

namespace orbivel_agent::account {
namespace {

namespace asio = boost::asio;
namespace json = support::json;
using Result = support::Expected<void, Failure>;

support::Expected<std::string, Error> new_id() {
  auto id = support::crypto::random_uuid();
  if (!id) return support::unexpected(Error(id.error().message));
  return id->to_string();
}

// An approval may be answered with any of these four states; decide_access accepts only one for a
// rejection.
bool approving_state(std::string_view state) {
  return state == "ready" || state == "revoked" || state == "approved" ||
         state == "revocation_pending";
}

}  // namespace

// Replaces working.worker with a fresh pending enrollment, so an earlier account, challenge or
// rotation is not carried over. The caller must already hold the operation lock. The id is written
// into device_proof as well, which check_worker verifies at the next start.
asio::awaitable<Result> Account::start_enrollment(Saved& working, bool keep_credential) {
  auto id = new_id();
  SUPPORT_CO_RETURN_IF_ERROR(id);
  Worker worker;
  worker.enrollment_id = *id;
  worker.started_at = now();
  worker.device_proof = "qze1." + *id + "." + secret();
  // Reads the old worker, so it must run before working.worker is overwritten below.
  worker.credential = keep_credential && working.worker
                          ? working.worker->credential
                          : "qzw1." + working.computer_id + "." + secret();
  worker.enrollment_name = name_;
  working.worker = std::move(worker);
  auto saved = co_await save(working);
  SUPPORT_CO_RETURN_IF_ERROR(saved);
  // Wakes the worker only after the save, so that it finds the new enrollment in the record.
  refresh();
  co_return Result{};
}

// Can be called repeatedly: a linked computer succeeds with nothing done, a pending enrollment
// only wakes the worker, and a lapsed one is synced once before it is replaced. A removed computer
// is refused.
asio::awaitable<Result> Account::link() {
  auto guard = co_await operation_lock_.lock();
  if (!guard) co_return support::unexpected(Error("Account unavailable"));
  Saved working = saved();
  if (!working.worker) co_return co_await start_enrollment(working, false);
  const Worker& worker = *working.worker;
  // Tested before account_id, since a removed record may still hold its account and would
  // otherwise pass as linked.
  if (worker.terminal_complete) {
    co_return support::unexpected(
        Error("Removed computer requires an explicit local identity reset"));
  }
  if (worker.account_id) co_return Result{};

  if (now() < enrollment_expiry(worker, settings_.enrollment_window.count())) {
    refresh();
    co_return Result{};
  }
  // The lapsed enrollment may have been approved while nobody was polling.
  auto synced = co_await sync(working);
  if (synced) co_return co_await save(working);
  // When the sync fails, the new enrollment gets a new id and device proof but keeps the
  // credential.
  co_return co_await start_enrollment(working, true);
}

// Only records the replacement credential and wakes the worker; the current credential stays in
// use when this returns.
asio::awaitable<Result> Account::rotate_credential() {
  auto guard = co_await operation_lock_.lock();
  if (!guard) co_return support::unexpected(Error("Account unavailable"));
  Saved working = saved();
  if (!working.worker || !working.worker->registration_epoch || working.worker->terminal_complete) {
    co_return support::unexpected(Failure::owner_conflict());
  }
  auto hosted = access_->hosted_revision(*working.worker->registration_epoch);
  SUPPORT_CO_RETURN_IF_ERROR(hosted);
  if (hosted->unlinked) co_return support::unexpected(Failure::owner_conflict());

  // A rotation already under way is kept, so a second call does not replace its id or credential.
  // The new one is saved before the wake, so a restart cannot lose it.
  if (!working.worker->rotation) {
    auto id = new_id();
    SUPPORT_CO_RETURN_IF_ERROR(id);
    working.worker->rotation = Rotation{*id, "qzw1." + working.computer_id + "." + secret()};
    auto saved = co_await save(working);
    SUPPORT_CO_RETURN_IF_ERROR(saved);
  }
  refresh();
  co_return Result{};
}

// Sends the owner's decision only if the request is still cached, unexpired and has the digest the
// caller passed in, so a decision cannot land on bindings that changed in the meantime.
asio::awaitable<support::Expected<std::string, Failure>> Account::decide_access(
    std::string request_id, bool approve, std::string binding_digest) {
  using Decided = support::Expected<std::string, Failure>;
  if (!access::valid_id(request_id) || !access::valid_hash(binding_digest)) {
    co_return support::unexpected(Failure::owner_conflict());
  }
  // Unlike link() and rotate_credential(), this waits for the lock only for a limited time. The
  // outer result tells of the timeout, the inner one of the lock itself.
  auto locked =
      co_await support::async::with_timeout(operation_lock_.lock(), settings_.decision_lock_wait);
  if (!locked || !*locked) {
    co_return support::unexpected(Error("Another account operation is busy; try again"));
  }
  const support::async::AsyncLock::Guard guard = std::move(**locked);

  CachedRequest cached;
  {
    support::MutexLock lock(cache_mutex_);
    const auto entry = cache_.find(request_id);
    if (entry == cache_.end() || !(std::chrono::steady_clock::now() < entry->second.deadline) ||
        entry->second.view.binding_digest != binding_digest) {
      co_return support::unexpected(Failure::owner_conflict());
    }
    // Copied so that cache_mutex_ is released before the first co_await below.
    cached = entry->second;
  }

  Saved working = saved();
  // A request cached under an earlier registration is refused after the computer has been linked
  // anew.
  if (!working.worker || !working.worker->registration_epoch ||
      *working.worker->registration_epoch != cached.view.bindings.registration_epoch) {
    co_return support::unexpected(Failure::owner_conflict());
  }
  const json::Value body =
      json::Object{{"approve", approve},
                   {"binding_digest", binding_digest},
                   {"registration_epoch", *working.worker->registration_epoch}};
  auto reply = co_await remote(working, "/api/v1/agent/access-requests/" + request_id + "/decision",
                               working.worker->credential, body);
  SUPPORT_CO_RETURN_IF_ERROR(reply);
  auto view = json::read<RequestView>(*reply);
  if (!view) co_return support::unexpected(Error(view.error().message()));
  // Checks both the digest computed from the returned bindings and the one the reply states, so a
  // change in either is caught.
  if (view->bindings.digest() != binding_digest || view->binding_digest != binding_digest) {
    co_return support::unexpected(Error("Decision bindings changed"));
  }
  if (approve ? !approving_state(view->state) : view->state != "rejected") {
    co_return support::unexpected(Error("Unexpected access decision result"));
  }
  // The second sync reports to the control plane what the first one applied.
  for (int i = 0; i < 2; ++i) {
    auto synced = co_await sync(working);
    SUPPORT_CO_RETURN_IF_ERROR(synced);
  }
  auto saved = co_await save(working);
  SUPPORT_CO_RETURN_IF_ERROR(saved);
  refresh();
  co_return Decided(view->state);
}

}  // namespace orbivel_agent::account
