// The update commands: the check, the readiness, the preparation of a signed AppImage, the
// manual download of other installers and the guarded installation with its restart.
#pragma once

#include "main/dispatcher.hpp"
#include "shell/app.hpp"
#include "updates/updates.hpp"

namespace orbivel_desktop::main {

// The update-operation lock, the agent and the pairing invitations come in `hooks` (an empty
// lock: one of the commands' own). Other hooks left empty get the program's own: its windows,
// its blocking pool and the shell's restart request.
void register_update_commands(Dispatcher& dispatcher, shell::App& app,
                              updates::UpdateSettings settings, updates::UpdateHooks hooks = {});

}  // namespace orbivel_desktop::main
