// What the start-up needs of the application context: the identifier and the one configured
// window. The generated context fills it; until then the program's own defaults do.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/window.hpp"

namespace orbivel_desktop::main {

struct DesktopContext {
  // Reverse-domain name; ".local" at the end marks a local build (own data, " (Local)" titles).
  std::string application_id;
  // The configured window entry; every window is built from a copy of it.
  std::optional<shell::WindowConfig> window;

  bool local() const {
    constexpr std::string_view suffix = ".local";
    return application_id.size() >= suffix.size() &&
           std::string_view(application_id).substr(application_id.size() - suffix.size()) == suffix;
  }
};

}  // namespace orbivel_desktop::main
