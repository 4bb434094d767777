// The page packed into the program, as the shell's asset source: served with its headers and
// policy from the application context.
#pragma once

#include <memory>

#include "context/app_configuration.hpp"
#include "shell/assets.hpp"

namespace orbivel_desktop::main {

std::shared_ptr<shell::AssetSource> page_assets(
    std::shared_ptr<const context::ApplicationContext> context);

}  // namespace orbivel_desktop::main
