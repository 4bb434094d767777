// Settings fixed when this agent is built. The catalog address comes from the build
// (orbivel/build_info.hpp, generated from the ORBIVEL_CATALOG_BASE_URL setting).
#pragma once

#include <string_view>

#include "data_directory/build.hpp"
#include "orbivel/build_info.hpp"

namespace orbivel_agent::build {

inline constexpr std::string_view kCatalogBaseUrl = orbivel::build_info::kCatalogBaseUrl;
inline constexpr std::string_view kCatalogPath = "/catalog/v2/catalog";

}  // namespace orbivel_agent::build
