/*
 * Tracks whether the user is signed in, signed out or somewhere between, and offers that state to
 * callers as JSON methods picked by name. Starting an operation moves the phase and returns a
 * token; the caller later hands the token back with the outcome, and a completion whose token or
 * phase does not fit changes nothing. Cancelling shares the token of the sign-in it cancels, so
 * both outcomes may arrive and the phase decides how they combine. WelcomeInstance checks the JSON
 * fields before the model sees them.
 */
#include "libclient/welcome_model.hpp"
#include "workflow_fields.hpp"

#include <limits>
#include <utility>

namespace libclient {

namespace {

// Used when a restore reports only one of account id and email, which is not enough to be signed
// in.
constexpr std::string_view kUnreadableAccount =
    "Could not read your saved account. Please try again.";

}  // namespace

std::string_view phase_name(WelcomeModel::Phase phase) {
  switch (phase) {
    case WelcomeModel::Phase::restoring:
      return "restoring";
    case WelcomeModel::Phase::signed_out:
      return "signed-out";
    case WelcomeModel::Phase::signing_in:
      return "signing-in";
    case WelcomeModel::Phase::cancelling:
      return "cancelling";
    case WelcomeModel::Phase::signed_in:
      return "signed-in";
    case WelcomeModel::Phase::signing_out:
      return "signing-out";
  }
  // Reached only if no case matched, for example with a number cast to Phase. Each return here is
  // a literal, so the view never dangles.
  return "restoring";
}

// Tokens 0 and 1 never name a later operation: 1 is the restore's, and 0 is what a page that
// lost track would send.
std::uint32_t WelcomeModel::issue_token() {
  token_ += 1;
  if (token_ <= kRestoreToken) token_ = kRestoreToken;
  return token_;
}

void WelcomeModel::restored(std::uint32_t token, const std::optional<std::string>& account_id,
                            const std::optional<std::string>& email,
                            const std::optional<std::string>& error) {
  if (!current(token, Phase::restoring)) return;
  // Signed out is the outcome unless both id and email came, so the error branches need only set
  // the message. An error wins even if an account came with it.
  phase_ = Phase::signed_out;
  if (error) {
    error_ = *error;
  } else if (account_id && email) {
    phase_ = Phase::signed_in;
    account_ = Account{*account_id, *email};
  } else if (account_id || email) {
    error_ = std::string(kUnreadableAccount);
  }
}

std::optional<std::uint32_t> WelcomeModel::restored_pending(std::uint32_t token) {
  if (!current(token, Phase::restoring)) return std::nullopt;
  // The model joins a sign-in midway: the phase skips signed_out, and sign_in_finished must then
  // be called with the token returned here, not the restore's.
  phase_ = Phase::signing_in;
  return issue_token();
}

std::optional<std::uint32_t> WelcomeModel::begin_sign_in() {
  // Refused unless signed out, so a second call during a sign-in gets nothing and cannot replace
  // the token the first one waits with.
  if (phase_ != Phase::signed_out) return std::nullopt;
  phase_ = Phase::signing_in;
  error_.reset();
  pending_sign_in_error_.reset();
  return issue_token();
}

void WelcomeModel::sign_in_finished(std::uint32_t token, std::string account_id, std::string email,
                                    const std::optional<std::string>& error) {
  // Cancelling is accepted too, because the sign-in may still end while its cancellation runs.
  if (token != token_ || (phase_ != Phase::signing_in && phase_ != Phase::cancelling)) return;
  if (!error) {
    // A sign-in that completed wins over a cancellation still running.
    phase_ = Phase::signed_in;
    account_ = Account{std::move(account_id), std::move(email)};
    error_.reset();
    pending_sign_in_error_.reset();
  } else if (phase_ == Phase::signing_in) {
    phase_ = Phase::signed_out;
    error_ = *error;
  } else {
    // Kept until the cancellation ends: cancel_finished uses its presence to tell a sign-in that
    // has already failed from one still running.
    pending_sign_in_error_ = *error;
  }
}

std::optional<std::uint32_t> WelcomeModel::begin_cancel() {
  if (phase_ != Phase::signing_in) return std::nullopt;
  phase_ = Phase::cancelling;
  // No new token, so the sign-in can still report. With token 5, sign_in_finished(5) and
  // cancel_finished(5) are both accepted while cancelling; a successful cancel moves on to 6, and
  // a later sign_in_finished(5) is dropped.
  return token_;
}

void WelcomeModel::cancel_finished(std::uint32_t token, const std::optional<std::string>& error) {
  if (!current(token, Phase::cancelling)) return;
  if (!error) {
    phase_ = Phase::signed_out;
    // The cancelled sign-in's own outcome, still on its way, must not count.
    issue_token();
    error_.reset();
  } else if (!pending_sign_in_error_) {
    // The cancellation failed and the sign-in has not reported yet, so going back with the
    // unchanged token lets its outcome land.
    phase_ = Phase::signing_in;
    error_ = *error;
  } else {
    // The sign-in has already failed, so a return to signing_in would wait for an outcome that has
    // come and gone.
    phase_ = Phase::signed_out;
    error_ = *error;
  }
  pending_sign_in_error_.reset();
}

std::optional<std::uint32_t> WelcomeModel::begin_sign_out() {
  if (phase_ != Phase::signed_in) return std::nullopt;
  phase_ = Phase::signing_out;
  error_.reset();
  return issue_token();
}

void WelcomeModel::sign_out_finished(std::uint32_t token, const std::optional<std::string>& error) {
  if (!current(token, Phase::signing_out)) return;
  if (!error) {
    phase_ = Phase::signed_out;
    account_.reset();
  } else {
    // account_ was not cleared when the sign-out began, so the user is back where they were.
    phase_ = Phase::signed_in;
    error_ = *error;
  }
}

namespace {

using Text = std::optional<std::string>;

Outcome failure(std::string message) {
  return support::fail("invalid_argument", std::move(message));
}

support::Result<std::uint32_t> required_token(const Json& arg) {
  // An argument that is not an object is treated like one without a token. The limit is tested
  // before the cast, so 4294967295 passes and 4294967296 is refused instead of being cut to 0.
  const Json* token = arg.is_object() ? arg.find("token") : nullptr;
  if (!token || !token->if_u64() || *token->if_u64() > std::numeric_limits<std::uint32_t>::max()) {
    return support::fail("invalid_argument", "token must be an unsigned 32-bit integer");
  }
  return static_cast<std::uint32_t>(*token->if_u64());
}

using fields::optional_text;

Json optional_json(const std::optional<std::uint32_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json optional_json(const Text& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Each instance owns its model, so two of them never share a phase or a token.
class WelcomeInstance final : public Instance {
 public:
  Outcome call(std::string_view method, const Json& arg) override {
    if (method == "restore_token") return Json(WelcomeModel::kRestoreToken);
    if (method == "begin_sign_in") return optional_json(model_.begin_sign_in());
    if (method == "begin_cancel") return optional_json(model_.begin_cancel());
    if (method == "begin_sign_out") return optional_json(model_.begin_sign_out());
    if (method == "phase") return Json(phase_name(model_.phase()));
    if (method == "error") return optional_json(model_.error());
    if (method == "account_id" || method == "email") {
      // Still answers during signing_out, because only a successful sign-out clears the account.
      const auto& account = model_.account();
      if (!account) return Json(nullptr);
      return Json(method == "email" ? account->email : account->account_id);
    }
    // A name listed here needs its own branch in completion, whose last else treats whatever
    // remains as sign_out_finished.
    if (method == "restored" || method == "restored_pending" || method == "sign_in_finished" ||
        method == "cancel_finished" || method == "sign_out_finished") {
      return completion(method, arg);
    }
    return unknown_method(method);
  }

 private:
  Outcome completion(std::string_view method, const Json& arg) {
    auto token = required_token(arg);
    if (!token) return failure(method_error(method, token.error().message));
    // All three are read before the model is touched, so a mistyped one refuses the call and
    // leaves the phase as it was, even for a method that does not use that field.
    auto error = optional_text(arg, "error");
    auto account_id = optional_text(arg, "account_id");
    auto email = optional_text(arg, "email");
    for (const auto* field : {&error, &account_id, &email}) {
      // Tests whether the read succeeded; an absent or null field is a success that holds nothing.
      if (!*field) return failure(method_error(method, field->error().message));
    }
    if (method == "restored") {
      model_.restored(*token, *account_id, *email, *error);
    } else if (method == "restored_pending") {
      return optional_json(model_.restored_pending(*token));
    } else if (method == "sign_in_finished") {
      model_.sign_in_finished(*token, account_id->value_or(""), email->value_or(""), *error);
    } else if (method == "cancel_finished") {
      model_.cancel_finished(*token, *error);
    } else {
      model_.sign_out_finished(*token, *error);
    }
    // Null comes back whether the model took the completion or dropped it, so a caller asks for
    // the phase to learn the result.
    return Json(nullptr);
  }

  static std::string method_error(std::string_view method, const std::string& message) {
    return std::string(method) + ": " + message;
  }

  WelcomeModel model_;
};

}  // namespace

support::Result<std::unique_ptr<Instance>> make_welcome_model(const Json& args) {
  // Anything but null is refused, an empty object included.
  if (!args.is_null()) return support::fail("invalid_argument", "WelcomeModel takes no arguments");
  return std::unique_ptr<Instance>(new WelcomeInstance());
}

}  // namespace libclient
