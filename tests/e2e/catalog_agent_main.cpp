// `orbivel` as the catalog tests run it: the same program, reading the catalog service named by
// its first two arguments ("--catalog <base url>") instead of the one it was built for, since the
// catalog stand-in listens on a port chosen at run time.
#include <string>
#include <vector>

#include "main/run.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  if (arguments.size() < 3 || arguments[1] != "--catalog") return 2;
  std::string url = arguments[2];
  arguments.erase(arguments.begin() + 1, arguments.begin() + 3);
  return orbivel_agent::run_program(arguments, std::nullopt, std::move(url));
}
