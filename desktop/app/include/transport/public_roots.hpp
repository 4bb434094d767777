// The public web roots compiled into the program: the relay gateway's only trust anchors. The
// system's certificate store is not consulted, so a root added to it (by an administrator, a
// proxy's installer or malware) cannot vouch for a gateway that relays the user's sessions.
#pragma once

#include <cstddef>
#include <string_view>

namespace orbivel_desktop::transport {

// The roots as concatenated PEM certificates.
std::string_view public_roots_pem();
std::size_t public_roots_count();

}  // namespace orbivel_desktop::transport
