/*
 * Looks through the folder's direct entries, by name alone, until one marks a GPU.
 */
#include "shell/rendering.hpp"

#include <string_view>
#include <system_error>

namespace orbivel_desktop::shell {

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  // A missing or unreadable folder sets `ec` instead of throwing, which gives false.
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (std::string_view(it->path().filename().native()).starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace orbivel_desktop::shell
