// `orbivel` as the relay tests run it: the same program, linked to the control plane named by
// its first two arguments ("--control-plane <url>") instead of the one it was built for, since
// the stand-ins of the control plane and its relay gateway listen on ports chosen at run time.
#include <string>
#include <vector>

#include "main/run.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  if (arguments.size() < 3 || arguments[1] != "--control-plane") return 2;
  std::string url = arguments[2];
  arguments.erase(arguments.begin() + 1, arguments.begin() + 3);
  return orbivel_agent::run_program(arguments, std::move(url));
}
