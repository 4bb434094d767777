// The page's device access request commands, over the shared account state.
#pragma once

#include <memory>

#include "account/account.hpp"
#include "main/dispatcher.hpp"

namespace orbivel_desktop::main {

void register_access_commands(Dispatcher& dispatcher,
                              std::shared_ptr<account::AccountState> accounts);

}  // namespace orbivel_desktop::main
