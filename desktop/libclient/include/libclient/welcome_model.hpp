// The welcome gate's account state: restoring the saved account, signing in, cancelling a sign-in
// and signing out. It performs nothing itself: the page runs each account command and reports
// the outcome, tagged with the token the model handed out when the operation began.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libclient/boundary.hpp"

namespace libclient {

class WelcomeModel {
 public:
  enum class Phase { restoring, signed_out, signing_in, cancelling, signed_in, signing_out };

  struct Account {
    std::string account_id;
    std::string email;
  };

  // The restore starts with the model and always holds this token.
  static constexpr std::uint32_t kRestoreToken = 1;

  void restored(std::uint32_t token, const std::optional<std::string>& account_id,
                const std::optional<std::string>& email, const std::optional<std::string>& error);
  std::optional<std::uint32_t> restored_pending(std::uint32_t token);
  std::optional<std::uint32_t> begin_sign_in();
  void sign_in_finished(std::uint32_t token, std::string account_id, std::string email,
                        const std::optional<std::string>& error);
  std::optional<std::uint32_t> begin_cancel();
  void cancel_finished(std::uint32_t token, const std::optional<std::string>& error);
  std::optional<std::uint32_t> begin_sign_out();
  void sign_out_finished(std::uint32_t token, const std::optional<std::string>& error);

  Phase phase() const { return phase_; }
  const std::optional<Account>& account() const { return account_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  bool current(std::uint32_t token, Phase phase) const {
    return token == token_ && phase == phase_;
  }
  std::uint32_t issue_token();

  Phase phase_ = Phase::restoring;
  std::optional<Account> account_;
  std::optional<std::string> error_;
  std::optional<std::string> pending_sign_in_error_;
  std::uint32_t token_ = kRestoreToken;
};

std::string_view phase_name(WelcomeModel::Phase phase);

// The page's view of the class through the module boundary.
support::Result<std::unique_ptr<Instance>> make_welcome_model(const Json& args);

}  // namespace libclient
