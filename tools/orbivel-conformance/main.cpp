// orbivel-conformance <subcommand>: runs one case per standard-input line.
#include <cstdio>
#include <iostream>
#include <string>

#include "subcommand.hpp"

namespace {

// Returns 2 as the exit status, so a script can tell a wrong call from a completed run.
int usage() {
  std::fprintf(stderr, "usage: orbivel-conformance <subcommand> < cases\nsubcommands:\n");
  for (const auto& s : orbivel_conformance::registry()) {
    // A string_view need not end in a NUL, so each length is passed as the precision.
    std::fprintf(stderr, "  %-24.*s %.*s\n", static_cast<int>(s.name.size()), s.name.data(),
                 static_cast<int>(s.summary.size()), s.summary.data());
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return usage();
  const orbivel_conformance::Subcommand* chosen = orbivel_conformance::find_subcommand(argv[1]);
  if (!chosen) return usage();

  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string out = chosen->run_case(line);
    // getline dropped the LF, so one is added back here, giving one output line per case.
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  std::fflush(stdout);
  return 0;
}
