// The registry of subcommands, apart from main() so that the fuzz targets that run a
// subcommand's cases (tools/fuzz) can link the subcommands without the driver's main.
#include "subcommand.hpp"

namespace orbivel_conformance {

std::vector<Subcommand>& registry() {
  static std::vector<Subcommand> subcommands;
  return subcommands;
}

const Subcommand* find_subcommand(std::string_view name) {
  for (const Subcommand& s : registry()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace orbivel_conformance
