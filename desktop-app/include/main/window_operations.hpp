// The window operations of the page's own title bar ("plugin:window|minimize", "|toggle_maximize",
// "|close", "|start_dragging", "|scale_factor"), each on the window whose page called it. Close is
// the window manager's close request, so it takes the lifecycle's close path.
#pragma once

#include "main/dispatcher.hpp"

namespace orbivel_desktop::main {

void register_window_operations(Dispatcher& dispatcher);

}  // namespace orbivel_desktop::main
