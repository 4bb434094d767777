// Adapter debug endpoint announcements.
//
// An adapter that runs a diagnostics endpoint of its own tells the agent where it is with one
// line on its standard error:
//
//   ORBIVEL_DEBUG_ENDPOINT_V1
//   {"component":"adapter-codex","base_url":"http://127.0.0.1:43210/debug/v1"}
//
// The adapter bridge client hands every standard-error line of every adapter here (only when a
// recorder exists). Only a well-formed announcement of a loopback endpoint in canonical form is
// accepted; every other line is silently not an announcement.
#pragma once

#include <cstdint>
#include <string_view>

#include "diagnostics/recorder.hpp"
#include "diagnostics/socket_address.hpp"

namespace diagnostics {

inline constexpr std::string_view kAnnouncementPrefix = "ORBIVEL_DEBUG_ENDPOINT_V1 ";
inline constexpr std::size_t kMaxAnnouncementBytes = 1024;

// True when the line was accepted and reported to the recorder as target "adapter-<pid>" with
// an "adapter_ready" event; false when it was ignored. Never logs anything.
bool record_endpoint_announcement(const Recorder& recorder, std::string_view line,
                                  std::uint32_t process_id);

// True when the text is exactly the standard text form of the address.
bool is_canonical_authority(std::string_view authority, const SocketAddress& address);

}  // namespace diagnostics
