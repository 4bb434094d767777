// The hub's clock: whole Unix seconds. Trash retention is judged by it, so tests inject their own.
#pragma once

#include <cstdint>
#include <functional>

namespace agent_protocol_core::multi::hub {

// Seconds since 1970-01-01 00:00:00 UTC, truncated; 0 when the wall clock reads earlier.
std::uint64_t now_unix_seconds();

using Clock = std::function<std::uint64_t()>;

}  // namespace agent_protocol_core::multi::hub
