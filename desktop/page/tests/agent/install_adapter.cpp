// Installs the fake coding-agent adapter into an agent's adapter store before the agent starts,
// for the page's tests against the real agent:
//
//   frontend_install_adapter <adapters dir> <fake adapter program> <script file>
//
// The adapter "fake" then runs its sessions as `<program> <script file>`.
#include <cstdio>

#include "fake_catalog/adapter_package.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: frontend_install_adapter <adapters dir> <program> <script file>\n");
    return 2;
  }
  const fake_catalog::AdapterPackage fake{.program = argv[2], .args = {argv[3]}};
  if (auto failed = fake_catalog::install_adapter(argv[1], fake)) {
    std::fprintf(stderr, "frontend_install_adapter: %s\n", failed->c_str());
    return 1;
  }
  return 0;
}
