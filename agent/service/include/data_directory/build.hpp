// What this agent was built as. A running agent's record names its build, and an agent of
// another build is never reused.
#pragma once

#include <string_view>

namespace orbivel_agent::build {

inline constexpr std::string_view kConfiguration = "production";
inline constexpr std::string_view kEnvironment = "production";

}  // namespace orbivel_agent::build
