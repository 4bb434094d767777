#include "harness/runtime_key.hpp"

#include <bit>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "harness/siphash.hpp"

namespace orbivel_agent::harness {
namespace {

void write_text(SipHasher& h, std::string_view text) {
  h.write(text);
  h.write_u8(0xff);
}

// A path is fed piece by piece, so that separators and "." pieces do not change the hash:
// pieces between "/" are fed without them, a "." right after a "/" is skipped, and a running
// length sum (rotated after each piece) closes it.
void write_path(SipHasher& h, std::string_view path) {
  std::uint64_t fed = 0;
  auto feed = [&](std::string_view piece) {
    h.write(piece);
    fed += piece.size();
    fed = std::rotr(fed, 2);
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    if (i > start) feed(path.substr(start, i - start));
    start = i + 1;
    const std::string_view tail = path.substr(start);
    if (tail == "." || (tail.size() >= 2 && tail[0] == '.' && tail[1] == '/')) start += 1;
  }
  if (start < path.size()) feed(path.substr(start));
  h.write_u64_le(fed);
}

}  // namespace

RuntimeKey RuntimeKey::with_environment(const HarnessConfig& config,
                                        const Environment& environment) {
  SipHasher h(1, 3);
  write_text(h, config.program);
  for (const auto& arg : config.args) write_text(h, arg);
  write_path(h, config.working_directory);
  h.write_u64_le(environment.size());
  for (const auto& [key, value] : environment) {
    write_text(h, key);
    write_text(h, value);
  }
  return RuntimeKey{config.harness, fmt::format("{:016x}", h.finish())};
}

}  // namespace orbivel_agent::harness
