// Replaces a file with one content, then the other, over and over, until it is killed: the
// replace test kills it at random moments.
#include <fstream>
#include <string>
#include <vector>

#include "updates/replace.hpp"

namespace {

std::vector<std::uint8_t> read_all(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::vector<std::uint8_t> contents[] = {read_all(argv[2]), read_all(argv[3])};
  for (std::size_t round = 0;; ++round) {
    if (!orbivel_desktop::updates::replace_executable(argv[1], contents[round % 2])) return 1;
  }
}
