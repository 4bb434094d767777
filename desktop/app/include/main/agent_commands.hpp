// The page's control of the local agent: desktop_agent_start, _restart, _stop and _status.
//
// Start, restart and stop hold the update-operation lock for their whole run, so they never
// overlap one another, an update installation, a window request, pairing start or the quit; once
// the quit has begun they refuse with "Orbivel is closing.". Status takes no lock but the
// supervisor's, so it answers while those run.
#pragma once

#include <memory>

#include "account/account.hpp"
#include "account/linking.hpp"
#include "main/dispatcher.hpp"
#include "main/update_state.hpp"
#include "shell/app.hpp"
#include "supervisor/supervisor.hpp"

namespace orbivel_desktop::main {

void register_agent_commands(Dispatcher& dispatcher,
                             std::shared_ptr<supervisor::AgentSupervisor> agent,
                             std::shared_ptr<UpdateState> updates);

// The application's supervisor with these settings, statuses sent to every window as
// "desktop-agent-state". Every agent it hands out is linked to the signed-in account of
// `accounts` in the background (nothing is linked when either is null).
std::shared_ptr<supervisor::AgentSupervisor> make_agent(
    shell::App& app, supervisor::SupervisorSettings settings,
    std::shared_ptr<account::AccountState> accounts, std::shared_ptr<account::LinkingHost> linking);

// Where the program's files are: its own folder serves as the resource directory, so the agent
// it was shipped with lies beside it.
supervisor::ApplicationDirectories application_directories();

// The program's supervision: the agent found beside the program (or through its override
// variable).
supervisor::SupervisorSettings program_agent();

}  // namespace orbivel_desktop::main
