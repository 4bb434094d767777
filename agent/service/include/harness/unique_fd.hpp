// The harness's name for the one file-descriptor owner of support/files.
#pragma once

#include "support/files/unique_fd.hpp"

namespace orbivel_agent::harness {

using UniqueFd = support::files::UniqueFd;

}  // namespace orbivel_agent::harness
