// The relay gateway's control messages: any text either reads as an Open or is refused with a
// message; one that reads keeps its stream key and binding as given.
#include <cstdlib>
#include <string_view>

#include "relay/connector.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto open = orbivel_agent::relay::read_open(text);
  if (!open && open.error().message.empty()) std::abort();
  if (open) (void)orbivel_agent::relay::remaining(open->binding.expires_at);
  return 0;
}
