// The hosted account's commands: restore, browser sign-in and its cancel, sign-out.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "account/account.hpp"
#include "account/sign_in.hpp"
#include "main/dispatcher.hpp"
#include "shell/app.hpp"

namespace orbivel_desktop::main {

// What the account commands take from the parts around them. An empty hook has nothing to do
// yet; an empty opener means the host's system opener.
struct AccountCommandHooks {
  // Cancels every pairing invitation (deleting it on the agent) and waits for it.
  std::function<boost::asio::awaitable<void>()> cancel_pairing;
  // Closes every socket and attachment transfer of every window and waits for it.
  std::function<boost::asio::awaitable<void>()> close_sockets;
  account::Opener open_url;
  account::SignInSettings sign_in;
};

void register_account_commands(Dispatcher& dispatcher, shell::App& app,
                               std::shared_ptr<account::AccountState> accounts,
                               AccountCommandHooks hooks = {});

}  // namespace orbivel_desktop::main
