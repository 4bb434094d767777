// The directory-listing request: any payload gives a listing within the limit or one of the
// listing's own errors, never anything else.
#include <cstdlib>
#include <string_view>

#include "coordinator/filesystem.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbivel_agent::coordinator::filesystem;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto listing = list_directory(payload);
  if (listing) {
    if (listing->size() > kListingLimit || listing->front() != '{') std::abort();
  } else if (!listing.error().code.starts_with("filesystem.") || listing.error().message.empty()) {
    std::abort();
  }
  return 0;
}
