/*
 * Decides whether a slash-separated name may be used as a relative runtime path, by splitting it
 * at each slash and testing the components one at a time; the first bad one ends the check.
 * Lengths are counted in bytes, not characters.
 */
#include "orbivel_adapter_manager/payload/path.hpp"

#include "../catalog/reserved_names.hpp"
#include "support/encoding/utf8.hpp"

namespace orbivel_adapter_manager::payload {
namespace {

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// A lone byte 0x85 is refused as a control character, while a lone 0xE9 passes.
bool safe_characters(std::string_view component) {
  for (std::size_t i = 0; i < component.size();) {
    auto c = support::encoding::next_scalar(component, i);
    // A byte that is not UTF-8 is judged by its value, as a Latin-1 reader would see it.
    char32_t scalar = c ? *c : static_cast<unsigned char>(component[i - 1]);
    if (is_control(scalar)) return false;
    switch (scalar) {
      case U'\\':
      case U':':
      case U'<':
      case U'>':
      case U'"':
      case U'|':
      case U'?':
      case U'*':
        return false;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

Expected<void> safe_runtime_path(std::string_view path) {
  if (path.empty() || path.size() > 1024) return fail("invalid runtime path");
  for (;;) {
    auto slash = path.find('/');
    std::string_view component = path.substr(0, slash);
    // An empty component covers a leading, doubled or trailing slash: "/a", "a//b" and "a/" all
    // fail here.
    if (component.empty() || component.size() > 180 || component == "." || component == ".." ||
        component.back() == ' ' || component.back() == '.' || !safe_characters(component)) {
      return fail("unsafe runtime path");
    }
    if (catalog::is_reserved_device_stem(component)) return fail("reserved runtime path");
    if (slash == std::string_view::npos) return {};
    path.remove_prefix(slash + 1);
  }
}

}  // namespace orbivel_adapter_manager::payload
