// The sign-in address rule: whatever it accepts is an http(s) address of at most 8,192 bytes
// without user information or control characters.
#include <cstdlib>
#include <string_view>

#include "authentication/endpoint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  if (!orbivel_agent::authentication::valid_authentication_url(url)) return 0;
  const auto scheme_end = url.find("://");
  if (url.size() > 8192 || scheme_end == std::string_view::npos || scheme_end > 5) std::abort();
  const auto rest = url.substr(scheme_end + 3);
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) std::abort();
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) std::abort();
  }
  return 0;
}
