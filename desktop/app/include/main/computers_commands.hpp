// The saved-computer commands of the page, over the shared account state.
#pragma once

#include <memory>

#include "account/account.hpp"
#include "computers/commands.hpp"
#include "computers/route.hpp"
#include "main/dispatcher.hpp"

namespace orbivel_desktop::main {

// What the bodies need that other parts of the program provide. Without a certificate
// inspection the commands that connect stay unregistered (the dispatcher then says so).
struct ComputersServices {
  std::shared_ptr<account::AccountState> accounts;
  computers::InspectCertificate inspect;
  computers::RouteSettings routes;
};

void register_computers_commands(Dispatcher& dispatcher, ComputersServices services);

}  // namespace orbivel_desktop::main
