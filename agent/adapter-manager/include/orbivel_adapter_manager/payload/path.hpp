// The rule every path inside a prepared runtime follows. Wider than the package path rule:
// runtimes ship files with spaces and non-ASCII names, but nothing that is a device name,
// unrepresentable on common file systems, or able to leave the runtime's root.
#pragma once

#include <string_view>

#include "orbivel_adapter_manager/error.hpp"

namespace orbivel_adapter_manager::payload {

// 1 to 1024 bytes ("invalid runtime path"); components of 1 to 180 bytes, not "." or "..", not
// ending in a space or a dot, without control characters or any of \ : < > " | ? * ("unsafe
// runtime path"), and no DOS device stem ("reserved runtime path"). Each component is tested
// fully before the next.
Expected<void> safe_runtime_path(std::string_view path);

}  // namespace orbivel_adapter_manager::payload
