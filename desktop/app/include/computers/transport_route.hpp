// How a saved computer's route becomes what the transport dials, and the relay's hello rewrite
// the transport applies to a relayed socket's first message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "computers/route.hpp"
#include "transport/transport.hpp"

namespace orbivel_desktop::computers {

// The transport's route for `endpoint`, pinned to `pin` (also for a relayed socket's probe of a
// direct path).
transport::Route transport_route(Endpoint endpoint, std::optional<std::string> pin);

// The first message of a relayed socket with the device's credential replaced by the relay
// proof; nothing when the message is not a hello.
std::optional<std::string> relay_hello(std::string_view frame,
                                       const transport::RelayAuthorization& relay);

}  // namespace orbivel_desktop::computers
