// The account worker: enrollment, polling, syncing, rotation and the end of the link.
#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "access/forms.hpp"
#include "account/account.hpp"
#include "account/enrollment.hpp"
#include "support/async/timeout.hpp"
#include "support/crypto/random.hpp"

namespace orbivel_agent::account {
namespace {

namespace asio = boost::asio;
namespace json = support::json;
using Result = support::Expected<void, Failure>;

// Keeps the account link going by repeating passes until the worker is marked terminal. `run`
// calls `tick`, then pauses through a `Pacer` for a time that grows with consecutive failures.
// Each `tick` holds the operation lock and changes a copy of the saved state: it enrolls a worker
// that has no account, then either finishes a pending rotation or syncs, and saves the copy. Steps
// that must survive a later failure are saved along the way.
class SteadyPacer final : public Pacer {
 public:
  asio::awaitable<void> pause(Duration fixed, Duration more,
                              support::async::WatchReceiver<std::uint64_t>& wake) override {
    if (fixed > Duration::zero()) {
      asio::steady_timer timer(co_await asio::this_coro::executor, fixed);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_await support::async::with_timeout(wake.changed(), more);
  }
};

std::chrono::milliseconds jitter(std::uint32_t max_ms) {
  std::uint32_t random = 0;
  auto bytes = std::span(reinterpret_cast<std::uint8_t*>(&random), sizeof random);
  // Without randomness the jitter is simply 0. Otherwise the result runs from 0 to `max_ms`
  // inclusive, so 500 gives 0 to 500 ms.
  if (!support::crypto::fill_random(bytes)) random = 0;
  return std::chrono::milliseconds(random % (max_ms + 1));
}

// The text under `key` of a reply object; empty when missing or not text.
std::string reply_text(const json::Value& reply, std::string_view key) {
  const json::Value* v = reply.find(key);
  return v && v->if_string() ? *v->if_string() : std::string();
}

}  // namespace

Duration base_pause(const AccountSettings& settings, std::uint32_t failures, bool linked) {
  if (failures == 0) return linked ? settings.linked_pause : settings.waiting_pause;
  // The first failure already doubles the base. With a base of 5 s the pauses are 10, 20, 40 and
  // then 80 s, as the shift stops at 4, and the cap applies on top.
  const Duration doubled = settings.failure_base * (1 << std::min<std::uint32_t>(failures, 4));
  return std::min(doubled, settings.failure_cap);
}

// The pointer is taken by value, so the account lives as long as the loop does.
asio::awaitable<void> Account::run(std::shared_ptr<Account> account) {
  const std::shared_ptr<Pacer> pacer =
      account->settings_.pacer ? account->settings_.pacer : std::make_shared<SteadyPacer>();
  // Subscribed before the first pass, so that a wake-up sent while a pass is running still cuts
  // the next pause short.
  auto wake = account->wake_.subscribe();
  std::uint32_t failures = 0;
  for (;;) {
    auto pass = co_await account->tick();
    if (pass) {
      failures = 0;
    } else if (failures < UINT32_MAX) {
      // The count stops at its maximum; wrapping to 0 would make `base_pause` treat a failure as a
      // success.
      ++failures;
    }
    account->set_last_error(!pass);

    bool linked = false;
    {
      // The pass worked on its own copy, so the outcome is read from the shared state under its
      // lock.
      support::ReaderLock lock(account->saved_mutex_);
      const auto& worker = account->saved_.worker;
      if (worker && worker->terminal_complete) co_return;
      linked = worker && worker->account_id;
    }
    const Duration base = base_pause(account->settings_, failures, linked);
    // A wake-up means the owner just changed something the next pass acts on (a link asked
    // for, an approval given), so it is answered at once. Only after a failed pass does the
    // uninterruptible part hold, so a control plane in trouble is not called faster on demand.
    const Duration fixed = pass ? Duration::zero() : account->settings_.uninterruptible;
    // If the fixed part is longer than the base, nothing but jitter is added: fixed 30 s and base
    // 10 s give 30 s plus jitter. After a good pass the whole pause can be interrupted.
    const Duration more =
        std::max(base - fixed, Duration::zero()) + jitter(account->settings_.max_jitter_ms);
    co_await pacer->pause(fixed, more, wake);
  }
}

asio::awaitable<Result> Account::tick() {
  auto guard = co_await operation_lock_.lock();
  if (!guard) co_return support::unexpected(Error("Account unavailable"));
  Saved working = saved();
  // Having nothing to do is a success, so an unlinked agent does not build up failure pauses.
  if (!working.worker || working.worker->terminal_complete) co_return Result{};

  // The exchange clears the flag, so the recovery is tried once for each time it is set. If it
  // fails, the error is dropped and the normal steps follow.
  if (pending_enrollment_.exchange(false)) {
    // An enrollment may have completed while the agent was down.
    auto recovered = co_await sync(working);
    if (recovered) {
      auto saved = co_await save(working);
      SUPPORT_CO_RETURN_IF_ERROR(saved);
    }
  }
  if (!working.worker->account_id) {
    auto linked = co_await enroll(working);
    SUPPORT_CO_RETURN_IF_ERROR(linked);
    // Either the owner has not approved yet, or `enroll` has already synced and saved; both end
    // the pass.
    if (!*linked) co_return Result{};
  }
  // (Each co_await on a line of its own: g++ 12 mishandles temporaries of awaited conditions.)
  Result synced;
  if (working.worker->rotation) {
    synced = co_await rotate_pending(working);
  } else {
    synced = co_await sync(working);
  }
  SUPPORT_CO_RETURN_IF_ERROR(synced);
  // A failed sync returns above, so changes not yet saved vanish with the copy.
  co_return co_await save(working);
}

// The enrollment steps of a pass, for a worker without an account: true when the poll found the
// enrollment approved and the pass goes on to its first sync.
asio::awaitable<support::Expected<bool, Failure>> Account::enroll(Saved& working) {
  Worker& worker = *working.worker;
  // A challenge kept from an earlier pass is polled again instead of starting a new enrollment.
  if (!worker.challenge) {
    auto reply = co_await remote(working, "/api/v1/computers/enrollments", std::nullopt,
                                 request(working, worker));
    SUPPORT_CO_RETURN_IF_ERROR(reply);
    auto valid = validate_challenge(working, worker, *reply, true);
    SUPPORT_CO_RETURN_IF_ERROR(valid);
    worker.challenge = saved_challenge(*reply);
    // Saved before the first poll, so a restart resumes this enrollment.
    auto saved = co_await save(working);
    SUPPORT_CO_RETURN_IF_ERROR(saved);
  }

  auto poll =
      co_await remote(working, "/api/v1/computers/enrollments/" + worker.enrollment_id + "/poll",
                      worker.device_proof, json::Object{});
  if (!poll) {
    // The enrollment may have completed without the poll seeing it.
    auto recovered = co_await sync(working);
    if (recovered) {
      auto saved = co_await save(working);
      SUPPORT_CO_RETURN_IF_ERROR(saved);
      // That sync has already done the work of this pass, so `tick` is told not to go on to
      // another.
      co_return false;
    }
    // The poll's own error is reported, not that of the recovery attempt.
    co_return support::unexpected(std::move(poll).error());
  }
  const std::string state = reply_text(*poll, "state");
  if (state == "pending") co_return false;
  if (state != "linked") co_return support::unexpected(Error("Invalid enrollment state"));
  const std::string account_id = reply_text(*poll, "account_id");
  if (!access::valid_id(account_id))
    co_return support::unexpected(Error("Invalid account identity"));
  const std::string epoch = reply_text(*poll, "registration_epoch");
  if (!access::valid_id(epoch)) co_return support::unexpected(Error("Invalid registration epoch"));
  // Both ids have been checked by now, so the worker never gets an account without a valid epoch
  // here.
  worker.account_id = account_id;
  worker.registration_epoch = epoch;
  auto saved = co_await save(working);
  SUPPORT_CO_RETURN_IF_ERROR(saved);
  co_return true;
}

asio::awaitable<Result> Account::rotate_pending(Saved& working) {
  if (!working.worker) co_return support::unexpected(Error("Agent is not linked"));
  if (!working.worker->rotation) co_return support::unexpected(Error("No rotation pending"));
  // A copy is needed because a successful `sync_as` resets the worker's rotation.
  const Rotation rotation = *working.worker->rotation;

  // The new credential goes first, since an earlier announcement may have been accepted without
  // its answer arriving. Success here commits the rotation inside `sync_as`.
  auto first = co_await sync_as(working, rotation.credential, true);
  if (first) co_return Result{};
  // Only a 401 suggests that the new credential is not known yet. Other errors leave the rotation
  // pending for a later pass.
  if (!is_status(first.error(), 401)) co_return first;

  // Only the hash of the new credential is announced, and the old credential authenticates the
  // request.
  const json::Value announcement =
      json::Object{{"new_credential_hash", hash(rotation.credential)},
                   {"registration_epoch", working.worker->registration_epoch
                                              ? json::Value(*working.worker->registration_epoch)
                                              : json::Value()},
                   {"rotation_id", rotation.id}};
  auto answer = co_await remote(working, "/api/v1/agent/credential-rotations",
                                working.worker->credential, announcement);
  if (answer) {
    const std::string state = reply_text(*answer, "state");
    if (reply_text(*answer, "rotation_id") != rotation.id ||
        (state != "committed" && state != "pending")) {
      co_return support::unexpected(Error("Invalid rotation acknowledgement"));
    }
    // Even "committed" is not taken on its word: the local switch happens when a sync with the new
    // credential succeeds.
    co_return co_await sync_as(working, rotation.credential, true);
  }

  // Closes the rotation without touching the current credential, which stays in use.
  const auto settle = [&](std::string_view how) -> asio::awaitable<Result> {
    working.worker->last_rotation_id = rotation.id;
    working.worker->last_rotation_state = std::string(how);
    working.worker->rotation.reset();
    co_return co_await save(working);
  };
  if (is_status(answer.error(), 410)) co_return co_await settle("expired");
  if (is_status(answer.error(), 409)) {
    // A conflict may mean that the computer was unlinked. The old credential fetches the current
    // snapshot, and only a removal found there cancels the rotation; otherwise the 409 is returned
    // and the rotation stays pending.
    auto synced = co_await sync_as(working, working.worker->credential, true);
    SUPPORT_CO_RETURN_IF_ERROR(synced);
    auto hosted = access_->hosted_revision(working.worker->registration_epoch.value_or(""));
    SUPPORT_CO_RETURN_IF_ERROR(hosted);
    if (hosted->unlinked) co_return co_await settle("cancelled");
  }
  co_return support::unexpected(std::move(answer).error());
}

}  // namespace orbivel_agent::account
