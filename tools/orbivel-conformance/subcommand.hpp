// The conformance driver exposes the system's contracts to scripts: each subcommand reads one
// case per line on standard input and prints one line per case, "ok <result>" or
// "error <message>".
//
// A subcommand lives in its own source file and registers itself at start-up:
//
//   namespace {
//   std::string run_case(std::string_view line) { ... return "ok " + text; }
//   const orbivel_conformance::Registration registration{
//       {"bridge-line", "hex of one received bridge line", run_case}};
//   }  // namespace
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orbivel_conformance {

struct Subcommand {
  std::string_view name;
  std::string_view summary;
  // One case (the input line without its LF) to one output line (without LF).
  std::string (*run_case)(std::string_view line);
};

std::vector<Subcommand>& registry();
// The registered subcommand of that name, or null.
const Subcommand* find_subcommand(std::string_view name);

struct Registration {
  explicit Registration(Subcommand s) { registry().push_back(s); }
};

}  // namespace orbivel_conformance
