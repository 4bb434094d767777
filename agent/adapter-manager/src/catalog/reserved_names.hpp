// DOS device names, refused as path stems so that a package stays installable everywhere.
#pragma once

#include <string_view>

namespace orbivel_adapter_manager::catalog {

// Whether the text before the first "." of `component`, in ASCII upper case, is CON, PRN, AUX,
// NUL, or COM or LPT followed by one digit.
inline bool is_reserved_device_stem(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  auto is = [&](std::string_view name) {
    if (stem.size() < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (upper(stem[i]) != name[i]) return false;
    }
    return true;
  };
  if (stem.size() == 3) return is("CON") || is("PRN") || is("AUX") || is("NUL");
  if (stem.size() == 4 && stem[3] >= '0' && stem[3] <= '9') return is("COM") || is("LPT");
  return false;
}

}  // namespace orbivel_adapter_manager::catalog
