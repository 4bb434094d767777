/*
 * Registers the synchronous window commands that a page may call on its own window. Each handler
 * looks the window up by the label in the call, answers with a failure if it no longer exists, and
 * otherwise runs the operation and turns its outcome into a Result. State queries end in
 * window_state_text, which writes the JSON by hand; the title command goes on to the shared window
 * records in windows.cpp.
 */
#include "main/window_operations.hpp"

#include <string>
#include <utility>

#include "main/parts.hpp"
#include "main/windows.hpp"
#include "support/json/write.hpp"

namespace orbivel_desktop::main {

namespace {

using WindowOperation = support::Result<void> (shell::Window::*)();

// Builds a handler from a pointer to a Window method that takes no arguments. The window is looked
// up at each call and not kept, since it may close between registration and use.
SyncBody on_window(WindowOperation operation) {
  return [operation](Call& call) -> Result {
    shell::Window* window = call.app->window(call.window);
    if (!window) return failure("The window is gone");
    auto done = (window->*operation)();
    if (!done) return failure(done.error().message);
    return ok_null();
  };
}

}  // namespace

// Reads the three properties in turn and stops at the first that can't be read, so the page gets a
// complete state or an error, never a partial one.
Result window_state(shell::Window& window) {
  auto maximized = window.maximized();
  if (!maximized) return failure(maximized.error().message);
  auto fullscreen = window.fullscreen();
  if (!fullscreen) return failure(fullscreen.error().message);
  auto focused = window.focused();
  if (!focused) return failure(focused.error().message);
  return window_state_text(*maximized, *fullscreen, *focused);
}

std::string window_state_text(bool maximized, bool fullscreen, bool focused) {
  std::string text;
  // The writer appends to text, so text must outlive it and is complete only after end_object.
  support::json::TextWriter out(text);
  out.begin_object();
  out.key("platform");
  out.string("linux");
  out.key("maximized");
  out.boolean(maximized);
  out.key("fullscreen");
  out.boolean(fullscreen);
  out.key("focused");
  out.boolean(focused);
  out.end_object();
  return text;
}

void register_window_commands(const Parts& parts) {
  Dispatcher& dispatcher = *parts.dispatcher;
  dispatcher.set_sync("desktop_window_state", [](Call& call) -> Result {
    shell::Window* window = call.app->window(call.window);
    if (!window) return failure("The window is gone");
    return window_state(*window);
  });
  // Captures the shared window records by value, because the handler runs after the parts
  // reference of this function has ended.
  dispatcher.set_sync("desktop_window_title", [windows = parts.windows](Call& call) -> Result {
    shell::Window* window = call.app->window(call.window);
    if (!window) return failure("The window is gone");
    auto done = windows::desktop_window_title(*windows, *window, call.args.string("name"),
                                              call.args.string("computerId"));
    if (!done) return failure(done.error().message);
    return ok_null();
  });
  dispatcher.set_sync("plugin:window|minimize", [](Call& call) -> Result {
    shell::Window* window = call.app->window(call.window);
    if (!window) return failure("The window is gone");
    // No outcome is examined here, so a missing window is the one case this handler reports as a
    // failure.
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
    if (!scale) return failure(scale.error().message);
    return std::to_string(*scale);
  });
}

}  // namespace orbivel_desktop::main
