// Paths compared the way the agent's records and an AppImage's variables need: component by
// component, so repeated separators, "." components and a trailing separator make no difference.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbivel_desktop::host {

// The components of a path, without empty and "." ones (".." is kept as it is).
std::vector<std::string_view> path_components(std::string_view path);
bool same_path(std::string_view a, std::string_view b);
// `path` is `directory` or lies below it; "/opt/app2" is not inside "/opt/app".
bool path_within(std::string_view path, std::string_view directory);
// The path without its last component; nothing for a path without one (the root, "").
std::optional<std::string> parent_path(std::string_view path);

}  // namespace orbivel_desktop::host
