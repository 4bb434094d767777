/*
 * Registers the title bar's commands against real windows. Each handler finds the caller's window
 * by its label on every call, because it may have closed since, and turns a failed operation into
 * the command's failure.
 */
#include "main/window_operations.hpp"

#include <string>
#include <utility>

namespace orbivel_desktop::main {

namespace {

using WindowOperation = support::Expected<void, std::string> (shell::Window::*)();

// Wraps a Window member function as a command body, for operations that take no arguments and
// report only success or an error.
SyncBody on_window(WindowOperation operation) {
  return [operation](Call& call) -> Result {
    shell::Window* window = call.app->window(call.window);
    if (!window) return failure("The window is gone");
    auto done = (window->*operation)();
    if (!done) return failure(done.error());
    return ok_null();
  };
}

}  // namespace

void register_window_operations(Dispatcher& dispatcher) {
  dispatcher.set_sync("plugin:window|minimize", [](Call& call) -> Result {
    shell::Window* window = call.app->window(call.window);
    if (!window) return failure("The window is gone");
    // No result is read from minimize, so a window that exists always gives success.
    window->minimize();
    return ok_null();
  });
  dispatcher.set_sync("plugin:window|toggle_maximize", on_window(&shell::Window::toggle_maximize));
  dispatcher.set_sync("plugin:window|close", on_window(&shell::Window::request_close));
  dispatcher.set_sync("plugin:window|start_dragging", on_window(&shell::Window::start_dragging));
  dispatcher.set_sync("plugin:window|scale_factor", [](Call& call) -> Result {
    shell::Window* window = call.app->window(call.window);
    if (!window) return failure("The window is gone");
    auto scale = window->scale_factor();
    if (!scale) return failure(scale.error());
    return std::to_string(*scale);
  });
}

}  // namespace orbivel_desktop::main
