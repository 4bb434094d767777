// The page's control of the local agent: desktop_agent_start, _restart, _stop and _status.
//
// Start, restart and stop hold the update-operation lock for their whole run, so they never
// overlap one another, an update installation, a window request, pairing start or the quit; once
// the quit has begun they refuse with "Orbivel is closing.". Status takes no lock but the
// supervisor's, so it answers while those run.
#pragma once

#include <memory>

#include "main/dispatcher.hpp"
#include "main/update_state.hpp"
#include "shell/app.hpp"
#include "supervisor/supervisor.hpp"

namespace orbivel_desktop::main {

void register_agent_commands(Dispatcher& dispatcher,
                             std::shared_ptr<supervisor::AgentSupervisor> agent,
                             std::shared_ptr<UpdateState> updates);

// The application's supervisor with these settings, statuses sent to every window as
// "desktop-agent-state". It is registered as the application's managed AgentSupervisor and its
// commands with the dispatcher, under the application's UpdateState.
std::shared_ptr<supervisor::AgentSupervisor> register_agent_commands(
    Dispatcher& dispatcher, shell::App& app, supervisor::SupervisorSettings settings);

// Where the program's files are: its own folder serves as the resource directory, so the agent
// it was shipped with lies beside it.
supervisor::ApplicationDirectories application_directories();

// The program's supervisor: the agent found beside the program (or through its override
// variable).
std::shared_ptr<supervisor::AgentSupervisor> register_agent_commands(Dispatcher& dispatcher,
                                                                     shell::App& app);

}  // namespace orbivel_desktop::main
