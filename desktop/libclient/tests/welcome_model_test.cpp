/*
 * Drives WelcomeModel through its phases, first by direct calls and then through the JSON call
 * registry. A begin call hands out a token, and an outcome changes the model only when it carries
 * the current one, so every case runs as begin first, outcome second. reach builds the starting
 * phase and answers its token; the table tests pass that token, sometimes shifted, to the call
 * under test and compare the resulting state. The last two tests keep one model over several
 * calls, so there each step depends on the ones before it.
 */
#include "libclient/welcome_model.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace libclient {
namespace welcome_model_test {

using Phase = WelcomeModel::Phase;
using Text = std::optional<std::string>;

// Brings a fresh model into the phase a case starts from; answers the current token.
std::uint32_t reach(WelcomeModel& model, Phase phase) {
  // A new model is already restoring with this token current, so no call is needed.
  if (phase == Phase::restoring) return WelcomeModel::kRestoreToken;
  if (phase == Phase::signed_in || phase == Phase::signing_out) {
    // Both phases need an account, because sign-out begins only from signed_in.
    model.restored(WelcomeModel::kRestoreToken, "acc-1", "a@example.com", std::nullopt);
    if (phase == Phase::signed_in) return WelcomeModel::kRestoreToken;
    // The restore above has just reached signed_in, so the optional holds a token, which is
    // kRestoreToken + 1.
    return *model.begin_sign_out();
  }
  // A restore with no fields means there was no saved account: the model goes to signed_out with
  // no error, the one phase from which a sign-in can begin.
  model.restored(WelcomeModel::kRestoreToken, std::nullopt, std::nullopt, std::nullopt);
  if (phase == Phase::signed_out) return WelcomeModel::kRestoreToken;
  const std::uint32_t token = *model.begin_sign_in();
  // The expectation also makes the call that moves the model to cancelling, so it cannot be
  // dropped. Since the token stays the same, the one returned below fits both sign_in_finished and
  // cancel_finished.
  if (phase == Phase::cancelling) {
    EXPECT_EQ(model.begin_cancel(), token);
  }
  return token;
}

struct Case {
  const char* name;
  Phase from;
  // Called with the model and the current token (a case adds an offset for a stale token).
  std::function<void(WelcomeModel&, std::uint32_t)> act;
  // The state expected after act. An empty email stands for no account and an empty error for no
  // message, so each row also checks that nothing was left behind.
  Phase phase;
  Text email;
  Text error;
};

TEST(WelcomeModel, Transitions) {
  const Text none;
  const Text unreadable = "Could not read your saved account. Please try again.";
  // Stale tokens are taken from both sides. After kRestoreToken, t + 1 is a number not handed out
  // yet; in signing_in or signing_out, t - 1 is kRestoreToken again, whose operation has already
  // ended.
  const std::vector<Case> cases = {
      {"restore with an account", Phase::restoring,
       [](auto& m, auto t) { m.restored(t, "acc-1", "a@example.com", std::nullopt); },
       Phase::signed_in, "a@example.com", none},
      {"restore of nothing", Phase::restoring,
       [](auto& m, auto t) { m.restored(t, std::nullopt, std::nullopt, std::nullopt); },
       Phase::signed_out, none, none},
      {"restore with only an id", Phase::restoring,
       [](auto& m, auto t) { m.restored(t, "acc-1", std::nullopt, std::nullopt); },
       Phase::signed_out, none, unreadable},
      {"restore with only an address", Phase::restoring,
       [](auto& m, auto t) { m.restored(t, std::nullopt, "a@example.com", std::nullopt); },
       Phase::signed_out, none, unreadable},
      {"restore that failed, its error wins over the fields", Phase::restoring,
       [](auto& m, auto t) { m.restored(t, "acc-1", "a@example.com", "Broken."); },
       Phase::signed_out, none, "Broken."},
      {"stale restore", Phase::restoring,
       [](auto& m, auto t) { m.restored(t + 1, "acc-1", "a@example.com", std::nullopt); },
       Phase::restoring, none, none},
      {"restore after the restore", Phase::signed_out,
       [](auto& m, auto t) { m.restored(t, "acc-1", "a@example.com", std::nullopt); },
       Phase::signed_out, none, none},
      {"sign-in done", Phase::signing_in,
       [](auto& m, auto t) { m.sign_in_finished(t, "acc-2", "b@example.com", std::nullopt); },
       Phase::signed_in, "b@example.com", none},
      {"sign-in failed", Phase::signing_in,
       [](auto& m, auto t) { m.sign_in_finished(t, "", "", "Sign-in timed out."); },
       Phase::signed_out, none, "Sign-in timed out."},
      {"stale sign-in", Phase::signing_in,
       [](auto& m, auto t) { m.sign_in_finished(t - 1, "acc-2", "b@example.com", std::nullopt); },
       Phase::signing_in, none, none},
      {"sign-in done while cancelling wins", Phase::cancelling,
       [](auto& m, auto t) {
         // The account arrives before the cancel's outcome, so the successful cancel that follows
         // must not sign it out again.
         m.sign_in_finished(t, "acc-2", "b@example.com", std::nullopt);
         m.cancel_finished(t, std::nullopt);
       },
       Phase::signed_in, "b@example.com", none},
      {"cancel won before the cancelled sign-in reports", Phase::cancelling,
       [](auto& m, auto t) {
         // The cancel has already ended the operation, so the late report's text must not appear
         // as an error.
         m.cancel_finished(t, std::nullopt);
         m.sign_in_finished(t, "", "", "Sign-in was cancelled.");
       },
       Phase::signed_out, none, none},
      {"cancelled sign-in reports during the cancel, which then succeeds", Phase::cancelling,
       [](auto& m, auto t) {
         // The report's text is not kept as an error once the cancel succeeds, since the sign-in
         // ended as requested.
         m.sign_in_finished(t, "", "", "Sign-in was cancelled.");
         m.cancel_finished(t, std::nullopt);
       },
       Phase::signed_out, none, none},
      {"cancel failed with the sign-in still open", Phase::cancelling,
       [](auto& m, auto t) { m.cancel_finished(t, "Could not cancel."); }, Phase::signing_in, none,
       "Could not cancel."},
      {"cancel failed after the sign-in failed", Phase::cancelling,
       [](auto& m, auto t) {
         // With the sign-in already over there is nothing to return to, so the failed cancel ends
         // in signed_out instead of signing_in, and its text is the one shown in place of "Timed
         // out."
         m.sign_in_finished(t, "", "", "Timed out.");
         m.cancel_finished(t, "Could not cancel.");
       },
       Phase::signed_out, none, "Could not cancel."},
      {"stale cancel", Phase::cancelling,
       [](auto& m, auto t) { m.cancel_finished(t + 1, std::nullopt); }, Phase::cancelling, none,
       none},
      {"sign-out done", Phase::signing_out,
       [](auto& m, auto t) { m.sign_out_finished(t, std::nullopt); }, Phase::signed_out, none,
       none},
      {"sign-out failed keeps the account", Phase::signing_out,
       [](auto& m, auto t) { m.sign_out_finished(t, "Could not sign out."); }, Phase::signed_in,
       "a@example.com", "Could not sign out."},
      {"stale sign-out", Phase::signing_out,
       [](auto& m, auto t) { m.sign_out_finished(t - 1, std::nullopt); }, Phase::signing_out,
       "a@example.com", none},
      {"sign-out outcome while signed in", Phase::signed_in,
       [](auto& m, auto t) { m.sign_out_finished(t, std::nullopt); }, Phase::signed_in,
       "a@example.com", none},
  };
  for (const auto& c : cases) {
    // All rows share the expectations below, so the row's name is needed to tell which one failed.
    SCOPED_TRACE(c.name);
    // A new model for each row starts the tokens over and keeps one row's account or error out of
    // the next.
    WelcomeModel model;
    const std::uint32_t token = reach(model, c.from);
    c.act(model, token);
    // Comparing names instead of enumerators makes a failure print readable phases.
    EXPECT_EQ(phase_name(model.phase()), phase_name(c.phase));
    // The account may be absent, so it is turned into an optional text first; absent and present
    // then compare in one expectation.
    EXPECT_EQ(model.account() ? Text(model.account()->email) : Text(), c.email);
    EXPECT_EQ(model.error(), c.error);
  }
}

// Tries each of the four begin calls from each of the six phases, 24 pairs in all. A call must
// answer a token from its one allowed phase and, from the other five, answer nothing and leave the
// phase alone.
TEST(WelcomeModel, BeginsOnlyFromTheirPhase) {
  struct Begin {
    const char* name;
    std::function<std::optional<std::uint32_t>(WelcomeModel&)> call;
    Phase allowed;
  };
  const std::vector<Begin> begins = {
      {"sign-in", [](auto& m) { return m.begin_sign_in(); }, Phase::signed_out},
      {"cancel", [](auto& m) { return m.begin_cancel(); }, Phase::signing_in},
      {"sign-out", [](auto& m) { return m.begin_sign_out(); }, Phase::signed_in},
      {"pending restore", [](auto& m) { return m.restored_pending(WelcomeModel::kRestoreToken); },
       Phase::restoring},
  };
  for (const auto& begin : begins) {
    for (Phase from : {Phase::restoring, Phase::signed_out, Phase::signing_in, Phase::cancelling,
                       Phase::signed_in, Phase::signing_out}) {
      SCOPED_TRACE(std::string(begin.name) + " from " + std::string(phase_name(from)));
      WelcomeModel model;
      const std::uint32_t token = reach(model, from);
      const auto answer = begin.call(model);
      EXPECT_EQ(answer.has_value(), from == begin.allowed);
      if (!answer) {
        EXPECT_EQ(model.phase(), from);
      }
      // Cancelling keeps the sign-in's token; every other operation takes a new one.
      if (answer && begin.allowed == Phase::signing_in) {
        EXPECT_EQ(*answer, token);
      }
      // A sign-out from signed_in, for example, starts with kRestoreToken current and must answer
      // kRestoreToken + 1.
      if (answer && begin.allowed != Phase::signing_in) {
        EXPECT_EQ(*answer, token + 1);
      }
    }
  }
}

TEST(WelcomeModel, ASecondSignInIsRefusedAndAnErrorIsClearedByTheNext) {
  WelcomeModel model;
  reach(model, Phase::signed_out);
  const auto first = model.begin_sign_in();
  // An assertion rather than an expectation, because the optional is dereferenced below.
  ASSERT_TRUE(first);
  // The refused call must not use up a token either; the check for *first + 1 below would fail if
  // it did.
  EXPECT_FALSE(model.begin_sign_in());
  model.sign_in_finished(*first, "", "", "Sign-in timed out.");
  ASSERT_TRUE(model.error());
  const auto second = model.begin_sign_in();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first + 1);
  EXPECT_FALSE(model.error());
  // The first sign-in's late outcome belongs to an operation that is over.
  model.sign_in_finished(*first, "acc-1", "a@example.com", std::nullopt);
  EXPECT_EQ(model.phase(), Phase::signing_in);
}

// Runs one model behind handle 1 from restore to signed in. State carries over from call to call,
// so the order of the lines matters.
TEST(WelcomeModel, TheBoundaryReadsTokensAndOptionalTexts) {
  Registry registry(module_classes(), module_functions());
  ASSERT_EQ(registry.create("WelcomeModel", ""), R"({"handle":1})");
  // Even an empty JSON object counts as an argument; only the empty text used above creates a
  // model.
  EXPECT_EQ(registry.create("WelcomeModel", "{}"),
            R"({"code":"invalid_argument","error":"WelcomeModel takes no arguments"})");
  EXPECT_EQ(registry.call(1, "restore_token", ""), "1");
  EXPECT_EQ(registry.call(1, "phase", ""), R"("restoring")");
  // A call refused for its arguments leaves the model as it was: token 1 is still accepted by the
  // valid restore further down.
  EXPECT_EQ(registry.call(1, "restored", R"({"token":1,"error":7})"),
            R"({"code":"invalid_argument","error":"restored: error must be a text"})");
  // 4294967296 is 2^32, one past the largest 32-bit value. It has to be refused, not wrapped to 0.
  EXPECT_EQ(
      registry.call(1, "restored", R"({"token":4294967296})"),
      R"({"code":"invalid_argument","error":"restored: token must be an unsigned 32-bit integer"})");
  // A null email and a missing error both read as no text. The call itself succeeds with null,
  // while the id without an address becomes the model's error, read on the next line.
  EXPECT_EQ(registry.call(1, "restored", R"({"token":1,"account_id":"acc","email":null})"), "null");
  EXPECT_EQ(registry.call(1, "error", ""),
            R"("Could not read your saved account. Please try again.")");
  EXPECT_EQ(registry.call(1, "email", ""), "null");
  // The restore used token 1, so the first sign-in gets 2. A refused begin crosses as null, as the
  // repeated call shows.
  EXPECT_EQ(registry.call(1, "begin_sign_in", ""), "2");
  EXPECT_EQ(registry.call(1, "begin_sign_in", ""), "null");
  EXPECT_EQ(registry.call(1, "sign_in_finished",
                          R"({"token":2,"account_id":"acc","email":"a@example.com"})"),
            "null");
  // The phase crosses with a hyphen, unlike the enumerator signed_in.
  EXPECT_EQ(registry.call(1, "phase", ""), R"("signed-in")");
  EXPECT_EQ(registry.call(1, "account_id", ""), R"("acc")");
  EXPECT_EQ(registry.call(1, "email", ""), R"("a@example.com")");
  EXPECT_EQ(registry.call(1, "view", ""),
            R"({"code":"unknown_method","error":"unknown method \"view\""})");
}

}  // namespace welcome_model_test
}  // namespace libclient
