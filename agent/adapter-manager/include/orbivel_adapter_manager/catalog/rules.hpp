// The small rules packages and the store are built from: portable path components, relative
// package paths, platforms and download addresses. Pure functions: no file or network access.
#pragma once

#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "orbivel_adapter_manager/error.hpp"

namespace orbivel_adapter_manager::catalog {

// 1 to 180 bytes of [A-Za-z0-9+-._], not "." or "..", not ending in "." ("unsafe path
// component"); a stem that is a DOS device name fails with "reserved path component".
Expected<void> safe_component(std::string_view text);

// At most 1024 bytes ("package path too long"), then every "/"-separated piece by
// safe_component, so "", "/a", "a/", "a//b", "./a" and "a/../b" all fail.
Expected<void> safe_relative(std::string_view text);

// "linux", "macos" or "windows", a hyphen, "x64" or "arm64".
Expected<std::string> platform(std::string_view os, std::string_view arch);
Expected<void> validate_platform(std::string_view text);

// https, or http to a loopback host (localhost, 127.0.0.0/8, [::1]); a host, no user name, no
// password, no fragment (not even an empty one). The returned URL is the one to connect with:
// its scheme and host are in lower case.
Expected<boost::urls::url> validate_download_url(std::string_view text);

// Exactly `digits` characters of 0-9, a-f or A-F.
bool is_hex_of_length(std::string_view text, std::size_t digits);

}  // namespace orbivel_adapter_manager::catalog
