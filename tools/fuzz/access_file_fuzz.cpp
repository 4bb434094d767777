// The access table's reader: whatever "agent.access.json" holds, opening it either fails with a
// message or gives a table that writes itself back to a file the same reader opens again.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "access/access.hpp"
#include "scratch_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orbivel_agent::access::Access;
  static const orbivel_fuzz::ScratchDir scratch("access-fuzz");
  const auto path = scratch.path() / "agent.access.json";
  std::filesystem::remove_all(path);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  auto opened = Access::open(path);
  if (!opened) {
    if (opened.error().message.empty()) std::abort();
    return 0;
  }
  const auto summary = (*opened)->summary();
  // A change rewrites the file; the table read back is the same table.
  auto grants = summary.find("devices")->if_array();
  if (grants && !grants->empty()) {
    const std::string id = *(*grants)[0].find("id")->if_string();
    if ((*opened)->revoke(id)) {
      auto again = Access::open(path);
      if (!again || (*again)->summary() != (*opened)->summary()) std::abort();
    }
  }
  return 0;
}
