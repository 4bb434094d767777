/*
 * Links the local Agent to the saved account. Starting a registration spawns a run that repeats
 * one attempt until the Agent reports the link, the time is up or the account generation changes.
 * An attempt reads the Agent's status, asks it to enroll if needed, has the hosted service approve
 * the enrollment and tells the Agent to refresh. The generation taken at the start is compared
 * again after waits, so that a run begun for an earlier account state stops. The registration lock
 * is held for the whole run, the account lock for short steps. A separate check confirms the saved
 * account with the hosted service.
 */
#include "account/linking.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "account/owner_request.hpp"
#include "support/async/offload.hpp"
#include "support/async/timeout.hpp"
#include "support/encoding/hex.hpp"
#include "support/encoding/uuid.hpp"
#include "support/json/parse.hpp"

namespace orbivel_desktop::account {

namespace asio = boost::asio;
namespace json = support::json;
using support::unexpected;
using Duration = std::chrono::steady_clock::duration;

namespace {

constexpr std::uint64_t kMaxLinkingBody = 16'384;
constexpr std::string_view kUserCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

support::Unexpected<support::Error> fail(std::string_view code, std::string_view sentence) {
  return support::fail(std::string(code), std::string(sentence));
}

support::Unexpected<support::Error> fail(const hosted::Error& error) {
  return support::fail(error.to_error());
}

const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  return member ? member->if_string() : nullptr;
}

std::string_view state_of(const json::Value& status) {
  const std::string* state = text_member(status, "state");
  if (!state) return "other";
  // Returns the literal and not a view of the JSON text, so the result stays valid when attempt
  // replaces the status value. A missing or unknown state becomes "other".
  for (std::string_view known : {"linked", "unlinked", "expired", "pending"}) {
    if (*state == known) return known;
  }
  return "other";
}

// Accepts two groups of four joined by a dash, so "ABCD-2345" passes. "ABCD-2340" fails, because
// the alphabet leaves out I, O, 0 and 1, and lower case fails as well.
bool valid_user_code(std::string_view code) {
  if (code.size() != 9 || code[4] != '-') return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i == 4) continue;
    if (kUserCodeAlphabet.find(code[i]) == std::string_view::npos) return false;
  }
  return true;
}

// The saved account id, read on the blocking pool; any failure is nothing.
asio::awaitable<std::optional<std::string>> read_account_id(AccountState& state) {
  // Named before the wait: a closure made inside a co_await expression is destroyed twice.
  auto work = [store = state.environment().store]() { return local_account_id(*store); };
  try {
    auto id = co_await support::async::offload(state.environment().blocking, std::move(work));
    if (!id) co_return std::nullopt;
    co_return std::move(*id);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// What one attempt comes to. A progress that asked the agent to act (link, or synchronise
// after an approval) is soon followed by its outcome.
struct Linked {};
struct Progress {
  bool asked = false;
};
using Attempt = support::Result<std::variant<Linked, Progress>>;

// One object serves the whole registration run, so last_approved survives from one attempt to the
// next; the other fields keep the values the run started with.
struct Run {
  std::shared_ptr<AccountState> state;
  std::shared_ptr<const LinkingHost> host;
  supervisor::AgentConnection connection;
  std::uint64_t generation = 0;
  std::string account_id;
  std::optional<std::string> last_approved;

  bool moved() const { return state->generation.load() != generation; }

  asio::awaitable<support::Result<json::Value>> call(std::string method, std::string path) {
    // A host that supplies its own owner function replaces the free function below, and the time
    // limit from the settings is then not passed on.
    if (host->owner) co_return co_await host->owner(connection, std::move(method), std::move(path));
    co_return co_await owner(connection, std::move(method), std::move(path),
                             host->settings.owner_time);
  }

  // Makes one pass and does not wait for the link to complete: it returns Progress, and the loop
  // in registration_run calls it again after a pause.
  asio::awaitable<Attempt> attempt() {
    bool asked = false;
    auto status = co_await call("GET", "/v1/account");
    if (!status) co_return unexpected(std::move(status).error());
    // The generation may have changed while the Agent answered; the status must then not be acted
    // on for the old account.
    if (moved()) co_return fail("account.link_needs_attention", kSetupNeedsAttention);
    json::Value s = std::move(*status);
    std::string_view state_name = state_of(s);
    if (state_name == "linked") {
      const std::string* linked_to = text_member(s, "account_id");
      // Being linked is a success for this run's account alone. A reply that names another
      // account, or none, is reported as linked elsewhere.
      if (linked_to && *linked_to == account_id) co_return Linked{};
      co_return fail("account.linked_elsewhere", kLinkedElsewhere);
    }
    if (state_name == "unlinked" || state_name == "expired") {
      // The lock is held across the request, so the generation is known to be current when the
      // link is asked for, and other holders of the account lock wait until the Agent has
      // answered.
      auto held = co_await generation_guard(*state, state->account_lock, generation);
      if (!held) co_return fail("account.link_needs_attention", kSetupNeedsAttention);
      auto linked = co_await call("POST", "/v1/account/link");
      // Released before the reply is examined, so the approval further down runs without the
      // account lock.
      held->release();
      if (!linked) co_return unexpected(std::move(linked).error());
      s = std::move(*linked);
      state_name = state_of(s);
      asked = true;
    }
    if (state_name != "pending")
      co_return fail("account.link_needs_attention", kSetupNeedsAttention);
    const json::Value* code = s.find("user_code");
    // Pending without a code is normal progress, not an error: the code may appear in a later
    // status. The flag passed on tells the loop whether this attempt has just asked for the link.
    if (!code || code->is_null()) co_return Progress{asked};
    auto approved = approval(s, connection.fingerprint);
    if (!approved) co_return unexpected(std::move(approved).error());
    // The path contains the enrollment id, so comparing paths keeps one enrollment from being
    // approved twice, while a new enrollment gives another path and is approved in turn.
    if (last_approved && *last_approved == approved->path) co_return Progress{asked};
    if (moved()) co_return fail("account.link_needs_attention", kSetupNeedsAttention);
    auto sent = co_await state->hosted_request(account_id, hosted::Method::post, approved->path,
                                               approved->body);
    if (!sent) co_return fail(sent.error());
    if (moved()) co_return fail("account.link_needs_attention", kSetupNeedsAttention);
    // Set after the hosted service has accepted and before the refresh: a refused approval is
    // tried again by the next attempt, but a failed refresh does not lead to a second approval.
    last_approved = approved->path;
    // The content of this reply is not used. Whether the link is complete shows in the status that
    // the next attempt reads.
    auto refreshed = co_await call("POST", "/v1/account/refresh");
    if (!refreshed) co_return unexpected(std::move(refreshed).error());
    co_return Progress{true};
  }

  void emit(json::Value payload) const {
    if (!host->emit) return;
    try {
      host->emit(payload);
    } catch (const std::exception&) {
      // An event that cannot be delivered changes nothing for the run.
    }
  }
};

std::chrono::steady_clock::time_point now_of(const LinkingHost& host) {
  return host.now ? host.now() : std::chrono::steady_clock::now();
}

asio::awaitable<bool> pause_of(const LinkingHost& host, Duration duration) {
  // The result decides whether the run goes on: false makes registration_run return.
  if (host.pause) co_return co_await host.pause(duration);
  co_return co_await support::async::sleep_for(duration);
}

}  // namespace

asio::awaitable<std::optional<support::async::AsyncLock::Guard>> generation_guard(
    AccountState& state, support::async::AsyncLock& lock, std::uint64_t generation) {
  auto guard = co_await lock.lock();
  if (!guard) co_return std::nullopt;
  // The comparison has to follow the wait for the lock, since the generation can change while
  // another holder has it. Callers get nothing in both failing cases and must then leave the
  // guarded step out.
  if (state.generation.load() != generation) co_return std::nullopt;
  co_return std::move(*guard);
}

// Checks what the Agent reported before it becomes part of a request made in the account's name.
// The fingerprint has to be the one of the connection in use, which ties the approval to that
// Agent.
support::Result<Approval> approval(const json::Value& status, std::string_view fingerprint) {
  const std::string* enrollment = text_member(status, "enrollment_id");
  // The id is placed in a URL path below, so it must have the canonical form; the all-zero UUID
  // has that form and is refused separately.
  if (!enrollment || !support::encoding::is_canonical_uuid(*enrollment) ||
      *enrollment == "00000000-0000-0000-0000-000000000000") {
    return fail("account.invalid_enrollment", "Invalid local enrollment.");
  }
  const std::string* digest = text_member(status, "binding_digest");
  if (!digest || digest->size() != 64 || !support::encoding::is_lower_hex(*digest)) {
    return fail("account.invalid_enrollment", "Invalid enrollment binding.");
  }
  const std::string* code = text_member(status, "user_code");
  // attempt has already returned for a missing or null code, so from there this is reached when
  // the code is not a string.
  if (!code) return fail("account.link_pending", "Waiting for account services.");
  const std::string* agent_fingerprint = text_member(status, "fingerprint");
  const json::Value* version = status.find("authorization_version");
  const std::uint64_t* version_number = version ? version->if_u64() : nullptr;
  if (!agent_fingerprint || *agent_fingerprint != fingerprint || !version_number ||
      *version_number != 1 || !valid_user_code(*code)) {
    return fail("account.invalid_enrollment", "Agent enrollment bindings changed.");
  }
  // For an enrollment id E the path is "/api/v1/computers/enrollments/E/approve"; attempt also
  // keeps this text as its mark of what was approved.
  return Approval{"/api/v1/computers/enrollments/" + *enrollment + "/approve",
                  json::Object{{"binding_digest", *digest}, {"user_code", *code}}};
}

asio::awaitable<support::Result<json::Value>> owner(const supervisor::AgentConnection& connection,
                                                    std::string method, std::string path,
                                                    Duration limit) {
  auto loopback = owner_api::loopback_address(connection.address);
  if (!loopback) co_return fail("account.owner_unavailable", "Invalid local Agent address.");
  // There are two layers to test: the outer one fails when the address is invalid, the inner one
  // when it is valid but not local. Both end the call before a request is made.
  if (!*loopback)
    co_return fail("account.owner_unavailable",
                   "Account setup requires the local Agent owner connection.");
  if (!connection.owner)
    co_return fail("account.owner_unavailable", "Update the local Agent to link this computer.");
  auto reply = co_await owner_api::exchange(
      connection, std::move(method), std::move(path), "{}",
      {limit, kMaxLinkingBody, "Local Agent account request timed out.",
       "Could not reach the local Agent."});
  if (!reply) co_return unexpected(std::move(reply).error());
  // Nothing but 200 is accepted, so even another success status such as 204 is reported as a
  // refusal.
  if (reply->status != 200) {
    co_return fail(
        "account.owner_refused",
        "Could not set up this computer's account connection. Update the Agent and try again.");
  }
  auto value = json::parse(reply->body);
  if (!value) co_return fail("account.owner_refused", "Invalid Agent account response.");
  co_return std::move(*value);
}

// Takes shared pointers and the connection by value: the run is detached, and its coroutine frame
// must keep them alive after the starter has returned.
asio::awaitable<void> registration_run(std::shared_ptr<AccountState> state,
                                       std::shared_ptr<const LinkingHost> host,
                                       supervisor::AgentConnection connection,
                                       std::uint64_t generation) {
  // Held until the run ends, so a second run on the same state waits here. Once it gets the lock
  // its generation is compared, and an outdated run ends without a message.
  auto registration = co_await generation_guard(*state, state->registration_lock, generation);
  if (!registration) co_return;
  std::optional<std::string> account_id;
  {
    // The inner block gives the account lock back before the loop begins; attempt asks for the
    // same lock when it requests a link and would otherwise wait for its own run.
    auto held = co_await generation_guard(*state, state->account_lock, generation);
    if (!held) co_return;
    account_id = co_await read_account_id(*state);
  }
  if (!account_id) co_return;

  Run run{state, host, std::move(connection), generation, std::move(*account_id), std::nullopt};
  std::uint32_t failures = 0;
  // After the agent was asked to act, the status is read again soon and then less and less
  // often, back to the steady pace: a control plane that answers at once links in well under a
  // second, a slow one is not read more than the steady pace allows for long.
  Duration next_progress = host->settings.progress_pause;
  const auto deadline = now_of(*host) + host->settings.limit;
  while (true) {
    // The limit is tested between attempts, so one already under way is not cut short by it.
    if (run.moved() || now_of(*host) >= deadline) co_return;
    Attempt outcome = co_await run.attempt();
    if (outcome && std::holds_alternative<Linked>(*outcome)) {
      // The generation may have moved during the last reply; the link is then not announced for an
      // account that is no longer current.
      if (!run.moved()) {
        run.emit(json::Object{{"accountId", run.account_id}, {"state", "linked"}});
      }
      co_return;
    }
    Duration pause = host->settings.progress_pause;
    if (outcome) {
      failures = 0;
      // The pause is taken before it is doubled. With a settle pause of 250 ms and a progress
      // pause of 2 s, the waits are 250 ms, 500 ms, 1 s and then 2 s, until an attempt asks the
      // Agent again.
      if (std::get<Progress>(*outcome).asked) next_progress = host->settings.settle_pause;
      pause = next_progress;
      next_progress = std::min<Duration>(next_progress * 2, host->settings.progress_pause);
    } else {
      next_progress = host->settings.progress_pause;
      // attempt reports a changed generation as an error too. Returning here keeps that from being
      // shown as a problem that needs attention.
      if (run.moved()) co_return;
      if (failures != std::numeric_limits<std::uint32_t>::max()) ++failures;
      run.emit(json::Object{{"accountId", run.account_id},
                            {"message", outcome.error().message},
                            {"state", "needs_attention"}});
      const auto steps = std::min<std::uint32_t>(failures, 3);
      // The first failure in a row waits 5 * 2 = 10 seconds, the second 20, and from the third on
      // 40 is cut to 30. Capping the steps at 3 also keeps the shift small however long the
      // failures last.
      pause = std::min<Duration>(std::chrono::seconds(5) * (1 << steps), std::chrono::seconds(30));
    }
    if (!co_await pause_of(*host, pause)) co_return;
  }
}

void register_local(asio::any_io_executor executor, std::shared_ptr<AccountState> state,
                    std::shared_ptr<const LinkingHost> host,
                    supervisor::AgentConnection connection) {
  if (!connection.owner) return;
  // Read here and not inside the coroutine: if the account changes before the run gets its first
  // turn, the run sees the difference and stops. It must also come before state is moved into the
  // call below.
  const std::uint64_t generation = state->generation.load();
  // A strand of its own: the run's timed waits cancel what they wait for from wherever the time
  // runs out, which is safe only while nothing else of the run is on another thread.
  asio::co_spawn(
      asio::make_strand(executor),
      registration_run(std::move(state), std::move(host), std::move(connection), generation),
      asio::detached);
}

asio::awaitable<support::Result<void>> verify(AccountState& state) {
  // Starts as an error, because the variable needs a value before the try block assigns the real
  // result.
  support::Result<std::string> id = fail("account.unreadable", "Could not read your account.");
  auto work = [store = state.environment().store]() { return local_account_id(*store); };
  try {
    id = co_await support::async::offload(state.environment().blocking, std::move(work));
  } catch (const std::exception&) {
    co_return fail("account.unreadable", "Could not read your account.");
  }
  if (!id) co_return unexpected(std::move(id).error());
  auto me = co_await state.hosted_request(*id, hosted::Method::get, "/api/v1/me");
  if (!me) co_return fail(me.error());
  const std::string* confirmed = text_member(*me, "account_id");
  // An answer from the service is not enough: it must name the same account as the local record. A
  // missing or different id is treated as a sign-in that has to be renewed.
  if (!confirmed || *confirmed != *id) {
    co_return fail(hosted::Error{hosted::ErrorKind::SignInRequired});
  }
  co_return support::Result<void>{};
}

}  // namespace orbivel_desktop::account
