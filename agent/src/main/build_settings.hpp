// Settings fixed when this agent is built. The catalog address comes from the build
// (ORBIVEL_CATALOG_BASE_URL in agent/CMakeLists.txt).
#pragma once

#include <string_view>

#include "runtime/build.hpp"

namespace orbivel_agent::build {

inline constexpr std::string_view kCatalogBaseUrl = ORBIVEL_CATALOG_BASE_URL;
inline constexpr std::string_view kCatalogPath = "/catalog/v2/catalog";

}  // namespace orbivel_agent::build
