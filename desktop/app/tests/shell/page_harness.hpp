// Test helpers for pages in a shell window: run a script, wait for the test page.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shell/app.hpp"

namespace orbivel_desktop::shell::testing {

// Loaded machines make WebKit's first page slow; nothing waits this long when it works.
inline constexpr double page_seconds = 60;

// Runs `body` in the page and answers its result's JSON text. A script sent to a page that is
// being replaced never answers, so the wait is bounded and the answer may come too late.
inline std::string js(Window& window, const std::string& body, double seconds = page_seconds) {
  using Answer = std::optional<support::Result<std::string>>;
  auto result = std::make_shared<Answer>();
  window.evaluate(body, [result](support::Result<std::string> r) { *result = r; });
  if (!pump_until([&] { return result->has_value(); }, seconds)) return "<no answer>";
  return **result ? ***result : "error: " + (*result)->error().message;
}

// Waits until the window shows the test page (tests/shell/pages/index.html) ready for calls.
inline bool wait_for_page(Window& window) {
  return pump_until(
      [&] {
        return window.uri().rfind("orbivel://app/", 0) == 0 &&
               js(window,
                  "return document.readyState === 'complete' && "
                  "typeof window.invoke === 'function';",
                  2) == "true";
      },
      page_seconds);
}

}  // namespace orbivel_desktop::shell::testing
