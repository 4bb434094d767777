// The `orbivel` program.
#include <string>
#include <vector>

#include "main/run.hpp"

int main(int argc, char** argv) {
  // Element 0 stays the program name, which `Command::try_parse` expects first.
  std::vector<std::string> arguments(argv, argv + argc);
  return orbivel_agent::run_program(arguments);
}
