// The desktop's own commands and hooks: dropped files, the workspace folder picker, the
// clipboard, attachment presentation, and the lifecycle (tray, close to the background, the
// orderly quit).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "context/asset_table.hpp"
#include "main/dispatcher.hpp"
#include "shell/app.hpp"
#include "shell/clipboard.hpp"
#include "shell/lifecycle.hpp"
#include "support/error.hpp"
#include "support/expected.hpp"

namespace orbivel_desktop::main {

struct Parts;

struct DesktopCommandsSettings {
  // The default window icon; the tray shows it too.
  std::optional<context::WindowIcon> icon;
  // The quit's steps that other parts own: the pending sign-in, pairing invitations, the local
  // agent and the sockets and transfers; those left empty are the parts' own. The
  // update-operation lock is taken here.
  shell::QuitSteps quit;
  // Opens a file in the system's application for it; the system openers when unset.
  std::function<support::Result<void>(const std::filesystem::path&)> open_path;
  shell::clipboard::ReadLimits clipboard;
  // The application's cache directory; $XDG_CACHE_HOME (else ~/.cache) + the application id
  // when unset.
  std::optional<std::filesystem::path> cache_directory;
  shell::LifecycleSettings lifecycle;
};

// The tray, the close to the background and the orderly quit, over `parts`' windows and under
// their update-operation lock. Installed by the setup hook that register_desktop_commands adds.
std::shared_ptr<shell::Lifecycle> make_lifecycle(const Parts& parts,
                                                 const DesktopCommandsSettings& settings);

// Registers the bodies of desktop_pick_workspace_folder, desktop_read_dropped_files,
// desktop_read_clipboard, desktop_present_attachment and desktop_cancel_attachment_presentation
// on `parts`' dropped files and presentations, the drop hook, and - when `parts` has one - the
// lifecycle's installation after the primary window exists.
void register_desktop_commands(const Parts& parts, DesktopCommandsSettings settings);

}  // namespace orbivel_desktop::main
