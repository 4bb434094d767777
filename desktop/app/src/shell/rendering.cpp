/*
 * Looks under a device directory for an nvidiactl node or a dri entry named renderD*, and answers
 * false when neither can be found or read.
 */
#include "shell/rendering.hpp"

#include <string_view>
#include <system_error>

namespace orbivel_desktop::shell {

bool has_gpu_device(const std::filesystem::path& dev) {
  std::error_code ec;
  if (std::filesystem::exists(dev / "nvidiactl", ec)) return true;
  for (std::filesystem::directory_iterator it(dev / "dri", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (std::string_view(it->path().filename().native()).starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace orbivel_desktop::shell
