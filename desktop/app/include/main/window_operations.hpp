// The commands on the window whose page calls them: "desktop_window_state",
// "desktop_window_title" and the window operations of the page's own title bar
// ("plugin:window|minimize", "|toggle_maximize", "|close", "|start_dragging", "|scale_factor").
// Close is the window manager's close request, so it takes the lifecycle's close path. The same
// bodies answer a window of the window system and the test bridge's detached window.
#pragma once

#include <string>

#include "main/dispatcher.hpp"
#include "shell/window.hpp"

namespace orbivel_desktop::main {

struct Parts;

void register_window_commands(const Parts& parts);

// The "desktop_window_state" answer for one window, keys in their fixed order.
Result window_state(shell::Window& window);
// That answer from the three states.
std::string window_state_text(bool maximized, bool fullscreen, bool focused);

}  // namespace orbivel_desktop::main
